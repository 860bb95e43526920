// Geometry of the linked TEXT/HEX view: the widths of its two data columns and which rows of
// the 128-row window are drawn. Rows have one fixed height, so positions are computed, never
// measured per row.

export const SPLITTER_PX = 12;
export const MIN_TEXT_PX = 80;
export const MIN_HEX_PX = 180;

export interface ColumnInput {
  // Width of the data area (both columns and the splitter).
  dataWidth: number;
  ratio: number;
  // Widths a full row needs: 16 bytes in HEX, 16 characters in TEXT.
  hexNeed: number;
  textNeed: number;
}

// TEXT takes `ratio` of the usable width (at least 80 px, leaving HEX at least 180 px). A
// column never keeps width it cannot use while the other is cut: when one is narrower than a
// full row needs and the other has room to spare, the spare width moves over. So the ratio
// decides who gives way only when both columns cannot fit.
export function columnWidths({ dataWidth, ratio, hexNeed, textNeed }: ColumnInput): { text: number; hex: number } {
  const usable = Math.max(0, dataWidth - SPLITTER_PX);
  let text = Math.max(MIN_TEXT_PX, Math.min(usable - MIN_HEX_PX, Math.round(usable * ratio)));
  let hex = Math.max(MIN_HEX_PX, usable - text);
  if (text < textNeed && hex > hexNeed) {
    const move = Math.min(textNeed - text, hex - hexNeed);
    text += move;
    hex -= move;
  } else if (hex < hexNeed && text > textNeed) {
    const move = Math.min(hexNeed - hex, text - textNeed);
    hex += move;
    text -= move;
  }
  return { text, hex };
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
