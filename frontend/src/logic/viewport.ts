// Geometry of the linked TEXT/HEX view: the widths of its two data columns and which rows of
// the 128-row window are drawn. Rows have one fixed height, so positions are computed, never
// measured per row.

export const SPLITTER_PX = 12;
export const MIN_TEXT_PX = 80;
export const MIN_HEX_PX = 180;

export interface ColumnInput {
  // Width of the data area (both columns and the splitter) the view has room for.
  dataWidth: number;
  ratio: number;
  // Widths a full row needs: 16 bytes in HEX, 16 characters in TEXT.
  hexNeed: number;
  textNeed: number;
}

export interface ColumnWidths {
  text: number;
  hex: number;
  // Width the data area takes: wider than `dataWidth` when a full row does not fit, and the
  // view then scrolls sideways.
  width: number;
}

// The width the ratio divides: the room there is, but never less than a full row of both.
function shareBase({ dataWidth, hexNeed, textNeed }: ColumnInput): number {
  return Math.max(0, dataWidth - SPLITTER_PX, hexNeed + textNeed);
}

// TEXT takes `ratio` of the data width, HEX the rest (at least 180 px), but HEX never more
// than its 16 bytes need: whatever it cannot use goes to TEXT, so TEXT sits right beside the
// bytes however wide the window. TEXT never gets less than a full row (or 80 px). When the
// room is narrower than a full row of both, the ratio divides a full row's width instead and
// the view scrolls sideways rather than cutting either column, so at the default ratio both
// columns are whole; a ratio above that gives TEXT more at HEX's expense (the splitter moved
// towards HEX), and only then is HEX cut.
export function columnWidths(input: ColumnInput): ColumnWidths {
  const { dataWidth, ratio, hexNeed, textNeed } = input;
  const base = shareBase(input);
  const hexCap = hexNeed > 0 ? Math.max(MIN_HEX_PX, hexNeed) : Infinity;
  const hex = Math.min(hexCap, Math.max(MIN_HEX_PX, Math.round(base * (1 - ratio))));
  const text = Math.max(MIN_TEXT_PX, textNeed, Math.max(0, dataWidth - SPLITTER_PX) - hex);
  return { text, hex, width: hex + SPLITTER_PX + text };
}

// The largest ratio that still leaves HEX its full 16 bytes at this width: every ratio up to
// it looks the same, so the splitter sits there and a drag starts from there.
export function fullHexRatio(input: ColumnInput): number {
  const base = shareBase(input);
  if (input.hexNeed <= 0 || base <= 0) return 0;
  return Math.max(0, Math.min(1, 1 - input.hexNeed / base));
}

// The ratio to keep after the splitter was moved from `current` to `proposed`. Moving it back
// to where HEX is whole again keeps the current ratio when that already left HEX whole, and
// otherwise takes the default (or the smaller proposal), so a drag on a wide window never
// stores a value that would cut HEX on a narrower one.
export function settleRatio(current: number, proposed: number, fullHex: number, fallback: number): number {
  if (proposed > fullHex) return proposed;
  return current <= fullHex ? current : Math.min(fallback, proposed);
}

export const OVERSCAN_ROWS = 6;
// While following the bottom, rows above come into view only by scrolling, which draws them.
export const FOLLOW_OVERSCAN_ROWS = 2;

export interface RangeInput {
  rows: number;
  rowHeight: number;
  viewportHeight: number;
  // First row at the top of the viewport, when not following the bottom.
  topRow: number;
  followBottom: boolean;
}

// Rows [lo, hi) to put in the document: the ones in the viewport and a margin either side.
export function renderRange({ rows, rowHeight, viewportHeight, topRow, followBottom }: RangeInput): { lo: number; hi: number } {
  const visible = Math.ceil(Math.max(0, viewportHeight) / Math.max(1, rowHeight)) + 1;
  // A top row past the end (rows left the window since the last scroll) shows the last rows.
  const top = followBottom ? rows - visible : Math.min(topRow, rows - visible);
  const lo = Math.max(0, Math.min(rows, top - (followBottom ? FOLLOW_OVERSCAN_ROWS : OVERSCAN_ROWS)));
  const hi = Math.max(lo, Math.min(rows, top + visible + OVERSCAN_ROWS));
  return { lo, hi };
}
