import { describe, expect, it } from 'vitest';
import { textRec as r } from './fixtures';
import { buildRows, clockTime, pushHistory, splitLines } from './lines';

const opts = { mode: 'text' as const, encoding: 'utf8' as const, showSent: true, grouping: 'none' as const };
const view = (rows: { record: { sequence: number }; first: boolean; text: string }[]) =>
  rows.map((x) => `${x.first ? '#' + x.record.sequence : '  '} ${x.text}`);

describe('buildRows', () => {
  it('splits each record at CR LF, CR and LF without a trailing empty row', () => {
    expect(splitLines('a\r\nb\rc\nd')).toEqual(['a', 'b', 'c', 'd']);
    expect(splitLines('a\r\n')).toEqual(['a']);
    expect(splitLines('\r\n')).toEqual(['']);
    const { rows } = buildRows([r(1, 'ok\r\nnext'), r(2, 'x')], opts);
    expect(view(rows)).toEqual(['#1 ok', '   next', '#2 x']);
  });

  it('keeps only the last 200 rows and reports the total', () => {
    const records = Array.from({ length: 250 }, (_, i) => r(i + 1, `line ${i + 1}`));
    const { rows, total } = buildRows(records, opts);
    expect(total).toBe(250);
    expect(rows).toHaveLength(200);
    expect(rows[0].record.sequence).toBe(51);
  });

  it('hides sent records when asked', () => {
    const { rows } = buildRows([r(1, 'a'), r(2, 'b', { direction: 'tx' })], { ...opts, showSent: false });
    expect(view(rows)).toEqual(['#1 a']);
  });

  it('shows spaced hex in the HEX view', () => {
    const { rows } = buildRows([r(1, 'AB\r\n')], { ...opts, mode: 'hex' });
    expect(rows[0].text).toBe('41 42 0D 0A');
  });

  it('groups consecutive records of one direction and cuts after the line ending', () => {
    const records = [r(1, 'tem'), r(2, 'p=21\r\nhum'), r(3, '=40\r\n'), r(4, 'ok', { direction: 'tx' }), r(5, 'tail')];
    const { rows } = buildRows(records, { ...opts, grouping: 'CRLF' });
    expect(view(rows)).toEqual(['#1 temp=21', '#2 hum=40', '#4 ok', '#5 tail']);
  });

  it('breaks groups at sequence gaps and generation changes', () => {
    const records = [r(1, 'a'), r(3, 'b\n'), r(4, 'c', { generation: 2 }), r(5, 'd\n', { generation: 2 })];
    const { rows } = buildRows(records, { ...opts, grouping: 'LF' });
    expect(view(rows)).toEqual(['#1 a', '#3 b', '#4 cd']);
  });

  it('ignores grouping in the HEX view', () => {
    const { rows } = buildRows([r(1, 'a'), r(2, 'b\n')], { ...opts, mode: 'hex', grouping: 'LF' });
    expect(rows).toHaveLength(2);
  });

  it('uses the receive encoding view of each record', () => {
    const rec = r(1, 'x', { text: 'utf', ascii: 'asc', gbk: '中' });
    expect(buildRows([rec], { ...opts, encoding: 'gbk' }).rows[0].text).toBe('中');
    expect(buildRows([rec], { ...opts, encoding: 'ascii' }).rows[0].text).toBe('asc');
  });
});

describe('helpers', () => {
  it('formats local time with milliseconds and tolerates nine fraction digits', () => {
    const local = new Date(2026, 11, 15, 9, 5, 7, 45);
    const iso = local.toISOString().replace('Z', '').replace(/\.(\d{3})$/, '.$1999999') + 'Z';
    expect(clockTime(iso)).toBe('09:05:07.045');
    expect(clockTime('garbage')).toBe('--:--:--.---');
  });

  it('keeps at most 50 distinct history entries, newest first', () => {
    let h: string[] = [];
    for (let i = 0; i < 60; i++) h = pushHistory(h, `m${i}`);
    h = pushHistory(h, 'm55');
    expect(h).toHaveLength(50);
    expect(h[0]).toBe('m55');
    expect(h.filter((x) => x === 'm55')).toHaveLength(1);
  });
});
