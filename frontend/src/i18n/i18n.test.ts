import { describe, expect, it } from 'vitest';
import { format, formatParts } from './i18n';

describe('formatParts', () => {
  const cases: [string, Record<string, string | number>, string[]][] = [
    ['{count} records were evicted.', { count: 1200 }, ['1200', ' records were evicted.']],
    ['Rows {start}–{end} of {total}; done', { start: 1, end: 128, total: 4000 }, ['Rows ', '1', '–', '128', ' of ', '4000', '; done']],
    ['已淘汰 {count} 条记录', { count: 7 }, ['已淘汰 ', '7', ' 条记录']],
    // A placeholder without a value stays as written, inside the text around it.
    ['a {missing} b {n}', { n: 2 }, ['a {missing} b ', '2']],
    ['{a}{b}', { a: 'x', b: '' }, ['x', '']],
    ['no placeholders', { n: 1 }, ['no placeholders']],
    ['', {}, []],
  ];
  it.each(cases)('splits %j into the text format gives', (text, params, parts) => {
    expect(formatParts(text, params)).toEqual(parts);
    expect(formatParts(text, params).join('')).toBe(format(text, params));
  });

  it('keeps the text between placeholders the same piece when only a value changes', () => {
    const a = formatParts('{count} records were evicted.', { count: 10 });
    const b = formatParts('{count} records were evicted.', { count: 12345 });
    expect(a.length).toBe(b.length);
    expect(a[1]).toBe(b[1]);
  });
});
