// Layout of the linked TEXT/HEX view: streams per generation and direction, rows of at most
// 16 bytes that never span records, a window of at most 128 rows, and the characters that
// touch the window.
import type { Encoding, LogRecord } from '../api/types';
import { decodeStream, gbkResync, type Token } from './decode';

export const ROW_BYTES = 16;
export const WINDOW_ROWS = 128;

const bytesCache = new WeakMap<LogRecord, Uint8Array>();

// Value of one hex digit's character code, or -1.
function nibble(c: number): number {
  if (c >= 48 && c <= 57) return c - 48;
  if (c >= 65 && c <= 70) return c - 55;
  if (c >= 97 && c <= 102) return c - 87;
  return -1;
}

function isSpace(c: number): boolean {
  return c === 32 || (c >= 9 && c <= 13);
}

function hexText(r: LogRecord): string {
  return typeof r.hex === 'string' ? r.hex : '';
}

// Bytes in a hex text: two digits a byte, whitespace ignored.
function hexByteCount(hex: string): number {
  let digits = 0;
  for (let i = 0; i < hex.length; i++) if (!isSpace(hex.charCodeAt(i))) digits++;
  return digits >> 1;
}

export function recordBytes(r: LogRecord): Uint8Array {
  let b = bytesCache.get(r);
  if (b) return b;
  const hex = hexText(r);
  b = new Uint8Array(hexByteCount(hex));
  // Two digits a byte, whitespace ignored; a pair that is not hex reads as 0.
  let n = 0;
  let hi = -2;
  for (let i = 0; i < hex.length && n < b.length; i++) {
    const c = hex.charCodeAt(i);
    if (isSpace(c)) continue;
    const v = nibble(c);
    if (hi === -2) hi = v;
    else {
      b[n++] = hi < 0 || v < 0 ? 0 : hi * 16 + v;
      hi = -2;
    }
  }
  bytesCache.set(r, b);
  return b;
}

// The number of bytes in the record's hex text, without decoding it.
export function recordLength(r: LogRecord): number {
  return bytesCache.get(r)?.length ?? hexByteCount(hexText(r));
}

export function byteId(generation: number, sequence: number, offset: number): string {
  return `${generation}:${sequence}:${offset}`;
}

export interface Stream {
  key: string;
  unknownOrigin: boolean;
  recs: RecInfo[];
  length: number;
}

export interface RecInfo {
  record: LogRecord;
  stream: Stream;
  streamStart: number;
  length: number;
  visible: boolean;
  // Index of the record's first row among all rows (visible records only).
  rowStart: number;
  rowCount: number;
  opensUnknown: boolean;
}

export interface Layout {
  recs: RecInfo[];
  visible: RecInfo[];
  totalRows: number;
}

// Lays out the records. `prev`, the layout of the session's previous list, is taken apart:
// records still held (the same objects) keep their RecInfo object and their byte count, and
// streams go on in the objects that held them, all updated in place; only new records are
// counted and get new objects. While data streams in, each poll drops a few hundred records at
// the head and appends as many, so this spares thousands of short-lived objects a poll. The
// result equals a fresh layout of `records`; `prev` is not valid afterwards.
export function buildLayout(records: readonly LogRecord[], showSent: boolean, prev?: Layout): Layout {
  const old = prev?.recs ?? [];
  let p = 0;
  const taken = new Set<Stream>();
  const recs: RecInfo[] = [];
  const visible: RecInfo[] = [];
  // Open streams of the current run, by direction.
  let streams = new Map<string, Stream>();
  let runUnknown = records.length > 0 && records[0].sequence > 1;
  let totalRows = 0;
  for (let i = 0; i < records.length; i++) {
    const r = records[i];
    if (i > 0) {
      const before = records[i - 1];
      if (r.generation !== before.generation) {
        streams = new Map();
        runUnknown = false;
      } else if (r.sequence !== before.sequence + 1) {
        streams = new Map();
        runUnknown = true;
      }
    }
    // Both lists ascend by sequence, so one pointer walks the earlier one alongside.
    while (p < old.length && old[p].record.sequence < r.sequence) p++;
    const reuse = p < old.length && old[p].record === r ? old[p++] : undefined;
    let stream = streams.get(r.direction);
    let opens = false;
    if (!stream) {
      const key = `${r.generation}:${r.direction}:${r.sequence}`;
      const was = reuse?.stream;
      if (was && !taken.has(was)) {
        stream = was;
        stream.key = key;
        stream.unknownOrigin = runUnknown;
        stream.recs.length = 0;
        stream.length = 0;
      } else stream = { key, unknownOrigin: runUnknown, recs: [], length: 0 };
      taken.add(stream);
      streams.set(r.direction, stream);
      opens = stream.unknownOrigin;
    }
    const length = reuse ? reuse.length : recordLength(r);
    const visibleRec = showSent || r.direction !== 'tx';
    const rowCount = visibleRec ? Math.ceil(length / ROW_BYTES) : 0;
    let info: RecInfo;
    if (reuse) {
      info = reuse;
      info.stream = stream;
      info.streamStart = stream.length;
      info.visible = visibleRec;
      info.rowStart = totalRows;
      info.rowCount = rowCount;
      info.opensUnknown = opens;
    } else {
      info = { record: r, stream, streamStart: stream.length, length, visible: visibleRec, rowStart: totalRows, rowCount, opensUnknown: opens };
    }
    stream.length += length;
    stream.recs.push(info);
    recs.push(info);
    if (rowCount > 0) visible.push(info);
    totalRows += rowCount;
  }
  return { recs, visible, totalRows };
}

export interface Focus {
  generation: number;
  sequence: number;
  offset: number;
}

function findRec(recs: readonly RecInfo[], sequence: number): RecInfo | undefined {
  let lo = 0;
  let hi = recs.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const s = recs[mid].record.sequence;
    if (s === sequence) return recs[mid];
    if (s < sequence) lo = mid + 1;
    else hi = mid - 1;
  }
  return undefined;
}

// Rows [start, end) to render: the last 128, or 128 centred on the focus row.
export function windowRange(layout: Layout, focus: Focus | null): { start: number; end: number } {
  const total = layout.totalRows;
  if (total <= WINDOW_ROWS) return { start: 0, end: total };
  if (focus) {
    const info = findRec(layout.recs, focus.sequence);
    if (info && info.record.generation === focus.generation && info.rowCount > 0) {
      const row = info.rowStart + Math.min(info.rowCount - 1, Math.floor(Math.max(0, focus.offset) / ROW_BYTES));
      const start = Math.max(0, Math.min(row - WINDOW_ROWS / 2, total - WINDOW_ROWS));
      return { start, end: start + WINDOW_ROWS };
    }
  }
  return { start: total - WINDOW_ROWS, end: total };
}

// The window's bytes, characters and tokens build their string IDs only when asked: a window
// holds about 2,000 of each and is rebuilt on every poll, while only the rows drawn with an
// element per byte (a selection or evidence) and the lookups of a selection need them.
export class ByteCell {
  token: WindowToken | null = null;
  private idText: string | undefined;
  constructor(
    readonly generation: number,
    readonly sequence: number,
    readonly value: number,
    readonly recordOffset: number,
    // Index among the window's bytes, in display order.
    readonly index: number,
  ) {}
  get id(): string {
    return (this.idText ??= byteId(this.generation, this.sequence, this.recordOffset));
  }
}

export class TextCell {
  private keyText: string | undefined;
  constructor(
    readonly rowKey: string,
    readonly token: WindowToken,
    readonly continuation: boolean,
    // Index among the window's text cells, in display order.
    readonly index: number,
  ) {}
  get key(): string {
    return (this.keyText ??= `${this.rowKey}/${this.token.firstId}`);
  }
}

export class WindowToken implements Token {
  // Window byte indices of its bytes that are visible, ascending.
  readonly visible: number[] = [];
  private firstText: string | undefined;
  private ids: string[] | undefined;
  constructor(
    public start: number,
    public length: number,
    public status: Token['status'],
    public text: string,
    readonly streamKey: string,
    readonly generation: number,
    readonly sequence: number,
    readonly recordOffset: number,
    private readonly windowBytes: readonly ByteCell[],
  ) {}
  get firstId(): string {
    return (this.firstText ??= byteId(this.generation, this.sequence, this.recordOffset));
  }
  // The byte IDs of `visible`.
  get visibleIds(): string[] {
    return (this.ids ??= this.visible.map((i) => this.windowBytes[i].id));
  }
}

export interface WindowRow {
  key: string;
  info: RecInfo;
  recordOffset: number;
  streamOffset: number;
  first: boolean;
  bytes: ByteCell[];
  cells: TextCell[];
}

export interface ViewWindow {
  start: number;
  end: number;
  total: number;
  rows: WindowRow[];
  bytes: ByteCell[];
  cells: TextCell[];
  // Byte ID → window byte index; built on first use.
  readonly byIndex: Map<string, number>;
}

// The stream's bytes from the start of the record that holds offset `from` up to `upTo`.
function streamBytes(stream: Stream, from: number, upTo: number): { base: number; bytes: Uint8Array } {
  const n = Math.min(upTo, stream.length);
  const at = from > 0 ? locateIndex(stream, from) : 0;
  const first = stream.recs[at];
  const base = first ? first.streamStart : 0;
  const out = new Uint8Array(Math.max(0, n - base));
  for (let k = at; k < stream.recs.length; k++) {
    const info = stream.recs[k];
    if (info.streamStart >= n) break;
    const b = recordBytes(info.record);
    out.set(b.subarray(0, Math.min(b.length, n - info.streamStart)), info.streamStart - base);
  }
  return { base, bytes: out };
}

function isContinuation(b: number): boolean {
  return b >= 128 && b <= 191;
}

// Decodes the tokens of a stream that touch [from, to). UTF-8 and ASCII start near the range;
// GBK starts at the last byte before it that cannot be the second byte of a pair, looked for
// in growing steps back (text has one every few bytes: digits, spaces, line ends), and walks
// from the stream's first byte only when there is none.
function decodeRange(stream: Stream, encoding: Encoding, from: number, to: number): Token[] {
  if (encoding === 'gbk') {
    for (let back = 256; from - back > 0; back *= 8) {
      const near = streamBytes(stream, from - back, to + 3);
      if (near.base === 0) break;
      const rel = from - near.base;
      if (gbkResync(near.bytes, rel) < 0) continue;
      // decodeStream starts at that byte (or at the first one, when it is the first).
      const tokens = decodeStream(near.bytes, encoding, false, rel, to - near.base);
      for (const t of tokens) t.start += near.base;
      return tokens;
    }
  } else {
    const near = streamBytes(stream, Math.max(0, from - 4), to + 3);
    const rel = from - near.base;
    // Some byte at or before `from` must start a character for the UTF-8 walk to begin there.
    let ok = encoding === 'ascii' || near.base === 0;
    for (let q = Math.min(rel, near.bytes.length - 1); !ok && q >= 0; q--) if (!isContinuation(near.bytes[q])) ok = true;
    if (ok) {
      const unknown = near.base === 0 && stream.unknownOrigin;
      const tokens = decodeStream(near.bytes, encoding, unknown, rel, to - near.base);
      for (const t of tokens) t.start += near.base;
      return tokens;
    }
  }
  const all = streamBytes(stream, 0, to + 3);
  return decodeStream(all.bytes, encoding, stream.unknownOrigin, from, to);
}

// Index of the last record of the stream starting at or before `offset`.
function locateIndex(stream: Stream, offset: number): number {
  let lo = 0;
  let hi = stream.recs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (stream.recs[mid].streamStart <= offset) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Builds the rows of the window, its bytes and the characters that touch them.
export function buildWindow(layout: Layout, encoding: Encoding, focus: Focus | null): ViewWindow {
  const { start, end } = windowRange(layout, focus);
  const rows: WindowRow[] = [];
  const bytes: ByteCell[] = [];
  // First visible record at or after row `start`.
  let lo = 0;
  let hi = layout.visible.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (layout.visible[mid].rowStart <= start) lo = mid;
    else hi = mid - 1;
  }
  const spans = new Map<Stream, { from: number; to: number }>();
  for (let v = lo; v < layout.visible.length; v++) {
    const info = layout.visible[v];
    if (info.rowStart >= end) break;
    const data = recordBytes(info.record);
    for (let r = 0; r < info.rowCount; r++) {
      const rowIndex = info.rowStart + r;
      if (rowIndex < start) continue;
      if (rowIndex >= end) break;
      const recordOffset = r * ROW_BYTES;
      const len = Math.min(ROW_BYTES, info.length - recordOffset);
      const row: WindowRow = {
        key: byteId(info.record.generation, info.record.sequence, recordOffset),
        info,
        recordOffset,
        streamOffset: info.streamStart + recordOffset,
        first: r === 0,
        bytes: [],
        cells: [],
      };
      const { generation, sequence } = info.record;
      for (let k = 0; k < len; k++) {
        const cell = new ByteCell(generation, sequence, data[recordOffset + k], recordOffset + k, bytes.length);
        bytes.push(cell);
        row.bytes.push(cell);
      }
      const span = spans.get(info.stream);
      const from = row.streamOffset;
      const to = from + len;
      if (span) {
        span.from = Math.min(span.from, from);
        span.to = Math.max(span.to, to);
      } else spans.set(info.stream, { from, to });
      rows.push(row);
    }
  }
  // Decode each stream that has visible bytes, from its first byte.
  const tokensByStream = new Map<Stream, WindowToken[]>();
  for (const [stream, span] of spans) {
    const raw = decodeRange(stream, encoding, span.from, span.to);
    // Tokens ascend through the stream, so the record holding each one is found by walking on
    // from the previous token's record.
    const recs = stream.recs;
    let at = raw.length ? locateIndex(stream, raw[0].start) : 0;
    const list: WindowToken[] = raw.map((t) => {
      if (recs[at].streamStart > t.start) at = locateIndex(stream, t.start);
      while (at + 1 < recs.length && recs[at + 1].streamStart <= t.start) at++;
      const info = recs[at];
      const recordOffset = t.start - info.streamStart;
      const wt = new WindowToken(t.start, t.length, t.status, t.text, stream.key, info.record.generation, info.record.sequence, recordOffset, bytes);
      if (t.start < span.from || t.start + t.length > span.to) {
        wt.status = 'clipped';
        wt.text = '?';
      }
      return wt;
    });
    tokensByStream.set(stream, list);
  }
  const cells: TextCell[] = [];
  for (const row of rows) {
    const list = tokensByStream.get(row.info.stream) ?? [];
    const from = row.streamOffset;
    const to = from + row.bytes.length;
    // First token ending after `from`.
    let a = 0;
    let b = list.length;
    while (a < b) {
      const mid = (a + b) >> 1;
      if (list[mid].start + list[mid].length <= from) a = mid + 1;
      else b = mid;
    }
    for (let t = a; t < list.length && list[t].start < to; t++) {
      const token = list[t];
      for (let off = Math.max(from, token.start); off < Math.min(to, token.start + token.length); off++) {
        const cell = row.bytes[off - from];
        cell.token = token;
        token.visible.push(cell.index);
      }
      const span = spans.get(row.info.stream)!;
      const continuation = token.start < from && token.start >= span.from;
      const cell = new TextCell(row.key, token, continuation, cells.length);
      cells.push(cell);
      row.cells.push(cell);
    }
  }
  let byIndex: Map<string, number> | undefined;
  return {
    start,
    end,
    total: layout.totalRows,
    rows,
    bytes,
    cells,
    get byIndex() {
      return (byIndex ??= new Map(bytes.map((b) => [b.id, b.index])));
    },
  };
}

export type Column = 'hex' | 'text';

// Window byte indices [lo, hi] selected between two elements of one column. In the TEXT
// column the range grows until it holds every visible byte of every character it touches.
export function selectRange(win: ViewWindow, column: Column, anchor: number, focus: number): [number, number] | null {
  if (column === 'hex') {
    if (anchor < 0 || focus < 0 || anchor >= win.bytes.length || focus >= win.bytes.length) return null;
    return [Math.min(anchor, focus), Math.max(anchor, focus)];
  }
  const a = win.cells[anchor];
  const f = win.cells[focus];
  if (!a || !f) return null;
  const idx = [...a.token.visible, ...f.token.visible];
  if (idx.length === 0) return null;
  let lo = Math.min(...idx);
  let hi = Math.max(...idx);
  for (;;) {
    let nlo = lo;
    let nhi = hi;
    for (let i = lo; i <= hi; i++) {
      const t = win.bytes[i].token;
      if (!t || t.visible.length === 0) continue;
      nlo = Math.min(nlo, t.visible[0]);
      nhi = Math.max(nhi, t.visible[t.visible.length - 1]);
    }
    if (nlo === lo && nhi === hi) return [lo, hi];
    lo = nlo;
    hi = nhi;
  }
}

export function selectedIds(win: ViewWindow, range: [number, number]): string[] {
  return win.bytes.slice(range[0], range[1] + 1).map((b) => b.id);
}
