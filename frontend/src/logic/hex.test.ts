import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/i18n';
import { validateHex } from './hex';

const msg = (text: string) => {
  const p = validateHex(text);
  return p ? translate('en', p.key, p.params) : null;
};

describe('validateHex', () => {
  it.each([
    ['', null],
    ['  ', null],
    ['0a FF\n10\t', null],
    ['0A 1', 'HEX has 3 digits; the digit at position 4 has no pair. Each byte needs two digits.'],
    ['1', 'HEX has 1 digits; the digit at position 1 has no pair. Each byte needs two digits.'],
    ['0x01', 'Invalid HEX character “x” at position 2; use only 0–9, A–F and whitespace.'],
    ['AB G', 'Invalid HEX character “G” at position 4; use only 0–9, A–F and whitespace.'],
    ['A\u0007', 'Invalid HEX character “U+0007” at position 2; use only 0–9, A–F and whitespace.'],
    ['\u200bAA', 'Invalid HEX character “U+200B” at position 1; use only 0–9, A–F and whitespace.'],
    // The white space the program strips, no more and no less.
    ['\u00a0AA\u3000\u2028BB\u0085', null],
    ['AA\ufeffBB', 'Invalid HEX character “U+FEFF” at position 3; use only 0–9, A–F and whitespace.'],
    ['😀', 'Invalid HEX character “😀” at position 1; use only 0–9, A–F and whitespace.'],
    ['😀A', 'Invalid HEX character “😀” at position 1; use only 0–9, A–F and whitespace.'],
    ['AA😀', 'Invalid HEX character “😀” at position 3; use only 0–9, A–F and whitespace.'],
  ])('%j', (text, want) => expect(msg(text)).toBe(want));

  it('reports an invalid character before an odd count', () => {
    expect(msg('A Z')).toMatch(/^Invalid HEX character “Z” at position 3/);
  });

  it('has the message in every language', () => {
    const p = validateHex('0x')!;
    expect(translate('zh-CN', p.key, p.params)).toContain('“x”');
    expect(translate('ja', p.key, p.params)).toContain('x');
  });
});
