import { describe, expect, it } from 'vitest';
import { columnWidths, renderRange } from './viewport';

describe('column widths', () => {
  // 16 bytes of HEX need about 302 px and 16 characters about 127 px at the default font.
  const needs = { hexNeed: 302, textNeed: 127 };
  it.each([
    // A wide data area: the ratio applies as stored.
    ['wide, default ratio', { dataWidth: 1012, ratio: 0.28, ...needs }, { text: 280, hex: 720 }],
    ['wide, stored ratio', { dataWidth: 1012, ratio: 0.5, ...needs }, { text: 500, hex: 500 }],
    // TEXT would be cut while HEX has width it cannot use: the spare width moves to TEXT.
    ['TEXT short, HEX spare', { dataWidth: 450, ratio: 0.28, ...needs }, { text: 127, hex: 311 }],
    // The reverse: HEX cut while TEXT is wider than a row needs.
    ['HEX short, TEXT spare', { dataWidth: 450, ratio: 0.5, ...needs }, { text: 136, hex: 302 }],
    // Neither fits: the ratio decides who gives way, within the 80 / 180 px floors.
    ['both short', { dataWidth: 312, ratio: 0.28, ...needs }, { text: 84, hex: 216 }],
    ['floors', { dataWidth: 300, ratio: 0.9, ...needs }, { text: 108, hex: 180 }],
    ['unmeasured needs', { dataWidth: 450, ratio: 0.28, hexNeed: 0, textNeed: 0 }, { text: 123, hex: 315 }],
  ])('%s', (_name, input, want) => {
    expect(columnWidths(input)).toEqual(want);
  });
});

describe('rows drawn', () => {
  const base = { rows: 128, rowHeight: 20, viewportHeight: 200, topRow: 0, followBottom: false };
  it('draws the rows in view and a margin, following the bottom or from the top row', () => {
    expect(renderRange({ ...base, followBottom: true })).toEqual({ lo: 115, hi: 128 });
    expect(renderRange({ ...base, topRow: 50 })).toEqual({ lo: 44, hi: 67 });
    expect(renderRange({ ...base, topRow: 0 })).toEqual({ lo: 0, hi: 17 });
  });
  it('keeps within the window', () => {
    expect(renderRange({ ...base, rows: 5, followBottom: true })).toEqual({ lo: 0, hi: 5 });
    expect(renderRange({ ...base, rows: 0, followBottom: true })).toEqual({ lo: 0, hi: 0 });
    expect(renderRange({ ...base, topRow: 400 })).toEqual({ lo: 111, hi: 128 });
  });
});
