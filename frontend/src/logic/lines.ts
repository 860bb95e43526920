import type { Encoding, LogRecord } from '../api/types';

export type Grouping = 'none' | 'CRLF' | 'LF' | 'CR';
export const MAX_ROWS = 200;

export interface LogRow {
  key: string;
  record: LogRecord;
  // True on the row where a record begins: it carries the record number and time.
  first: boolean;
  text: string;
}

export function recordText(r: LogRecord, encoding: Encoding): string {
  if (encoding === 'ascii') return r.ascii ?? '';
  if (encoding === 'gbk') return r.gbk ?? '';
  return r.text ?? '';
}

export function spacedHex(hex: string): string {
  const clean = hex.replace(/\s+/g, '');
  let out = '';
  for (let i = 0; i < clean.length; i += 2) out += (i ? ' ' : '') + clean.slice(i, i + 2);
  return out;
}

// Splits at every CR LF, CR or LF. A line ending at the very end adds no empty row.
export function splitLines(text: string): string[] {
  const parts = text.split(/\r\n|\r|\n/);
  if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
  return parts;
}

const ENDINGS: Record<Exclude<Grouping, 'none'>, string> = { CRLF: '\r\n', LF: '\n', CR: '\r' };

function groupRows(records: readonly LogRecord[], encoding: Encoding, ending: string): LogRow[] {
  const rows: LogRow[] = [];
  let i = 0;
  while (i < records.length) {
    // One run: same generation and direction, consecutive sequences.
    let j = i + 1;
    while (
      j < records.length &&
      records[j].generation === records[i].generation &&
      records[j].direction === records[i].direction &&
      records[j].sequence === records[j - 1].sequence + 1
    ) {
      j++;
    }
    const starts: number[] = [];
    let joined = '';
    for (let k = i; k < j; k++) {
      starts.push(joined.length);
      joined += recordText(records[k], encoding);
    }
    const owner = (offset: number) => {
      let lo = 0;
      let hi = starts.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= offset) lo = mid;
        else hi = mid - 1;
      }
      // Empty records share an offset with the next one; the piece begins in the last of them.
      return i + lo;
    };
    let pos = 0;
    const used = new Set<number>();
    const push = (text: string, at: number) => {
      const idx = owner(Math.min(at, Math.max(0, joined.length - 1)));
      const record = records[idx];
      rows.push({ key: `${record.generation}:${record.sequence}:${at}`, record, first: !used.has(idx), text });
      used.add(idx);
    };
    while (pos < joined.length) {
      const cut = joined.indexOf(ending, pos);
      if (cut < 0) {
        push(joined.slice(pos), pos);
        break;
      }
      push(joined.slice(pos, cut), pos);
      pos = cut + ending.length;
    }
    if (joined.length === 0) {
      for (let k = i; k < j; k++) {
        rows.push({ key: `${records[k].generation}:${records[k].sequence}:0`, record: records[k], first: true, text: '' });
      }
    }
    i = j;
  }
  return rows;
}

export interface RowsResult {
  rows: LogRow[];
  total: number;
}

// Rows of the plain Text or HEX view: sent records dropped when hidden, each record split into
// lines (or grouped by the chosen line ending in the Text view), only the last 200 kept.
export function buildRows(
  records: readonly LogRecord[],
  opts: { mode: 'text' | 'hex'; encoding: Encoding; showSent: boolean; grouping: Grouping },
): RowsResult {
  const shown = opts.showSent ? records : records.filter((r) => r.direction !== 'tx');
  let rows: LogRow[];
  if (opts.mode === 'text' && opts.grouping !== 'none') {
    rows = groupRows(shown, opts.encoding, ENDINGS[opts.grouping]);
  } else {
    rows = [];
    for (const r of shown) {
      const pieces = opts.mode === 'hex' ? [spacedHex(r.hex)] : splitLines(recordText(r, opts.encoding));
      pieces.forEach((text, n) => rows.push({ key: `${r.generation}:${r.sequence}:${n}`, record: r, first: n === 0, text }));
    }
  }
  const total = rows.length;
  return { rows: total > MAX_ROWS ? rows.slice(total - MAX_ROWS) : rows, total };
}

// 24-hour local wall-clock time with milliseconds: "14:03:27.045".
export function clockTime(time: string): string {
  const trimmed = time.replace(/(\.\d{3})\d+/, '$1');
  const d = new Date(trimmed);
  if (Number.isNaN(d.getTime())) return '--:--:--.---';
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

export function pushHistory(history: readonly string[], text: string): string[] {
  return [text, ...history.filter((h) => h !== text)].slice(0, 50);
}
