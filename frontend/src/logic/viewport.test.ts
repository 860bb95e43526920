import { describe, expect, it } from 'vitest';
import { columnWidths, fullHexRatio, renderRange, settleRatio } from './viewport';

describe('column widths', () => {
  // 16 bytes of HEX need about 302 px and 16 characters about 127 px at the default font.
  const needs = { hexNeed: 302, textNeed: 127 };
  it.each([
    // HEX never takes more than its bytes need, however wide: TEXT sits right beside them.
    ['wide, default ratio', { dataWidth: 1012, ratio: 0.28, ...needs }, { text: 698, hex: 302, width: 1012 }],
    ['4K, default ratio', { dataWidth: 3000, ratio: 0.28, ...needs }, { text: 2686, hex: 302, width: 3000 }],
    // A ratio that gives HEX less than its bytes need cuts HEX (the splitter moved towards it).
    ['wide, TEXT-heavy ratio', { dataWidth: 1012, ratio: 0.8, ...needs }, { text: 800, hex: 200, width: 1012 }],
    ['HEX floor', { dataWidth: 1012, ratio: 0.9, ...needs }, { text: 820, hex: 180, width: 1012 }],
    // A low ratio never cuts TEXT below a full row.
    ['TEXT floor', { dataWidth: 450, ratio: 0.1, ...needs }, { text: 136, hex: 302, width: 450 }],
    ['exactly a full row', { dataWidth: 441, ratio: 0.28, ...needs }, { text: 127, hex: 302, width: 441 }],
    // Narrower than a full row: nothing is cut at the default ratio; the data area keeps a full
    // row's width and the view scrolls sideways.
    ['narrow, default ratio', { dataWidth: 312, ratio: 0.28, ...needs }, { text: 127, hex: 302, width: 441 }],
    // A larger stored ratio still divides a full row's width, so TEXT stays whole and HEX gives way.
    ['narrow, stored ratio', { dataWidth: 312, ratio: 0.5, ...needs }, { text: 127, hex: 215, width: 354 }],
    ['unmeasured needs', { dataWidth: 450, ratio: 0.28, hexNeed: 0, textNeed: 0 }, { text: 123, hex: 315, width: 450 }],
  ])('%s', (_name, input, want) => {
    expect(columnWidths(input)).toEqual(want);
  });

  it('puts the splitter where HEX is whole, and a move back there stores no width-bound ratio', () => {
    const wide = { dataWidth: 3012, ratio: 0.28, ...needs };
    const full = fullHexRatio(wide);
    expect(full).toBeCloseTo(1 - 302 / 3000, 6);
    // Every ratio up to it leaves HEX whole; just above it HEX is cut by the move.
    expect(columnWidths({ ...wide, ratio: full }).hex).toBe(302);
    expect(columnWidths({ ...wide, ratio: full + 0.02 }).hex).toBeLessThan(302);
    // Dragged a little towards TEXT on a wide window and back: the stored 0.28 stays.
    expect(settleRatio(0.28, full - 0.01, full, 0.28)).toBe(0.28);
    // From a cut HEX back to whole: the default, not the wide window's threshold.
    expect(settleRatio(0.95, full - 0.01, full, 0.28)).toBe(0.28);
    expect(settleRatio(0.95, 0.15, full, 0.28)).toBe(0.15);
    // Into the cut range the proposal is taken as it is.
    expect(settleRatio(0.28, full + 0.02, full, 0.28)).toBe(full + 0.02);
    expect(fullHexRatio({ ...wide, hexNeed: 0 })).toBe(0);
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
