import type { LogCursor, LogRecord, SessionSnapshot } from '../api/types';
import { defaultConfig } from '../api/types';

function lastSequence(records: readonly LogRecord[]): number {
  let max = 0;
  for (const r of records) if (r.sequence > max) max = r.sequence;
  return max;
}

// The cursor to send with the next poll after receiving `snap`; the held cursor when the
// answer is older than what we already hold.
export function nextCursor(held: LogCursor | undefined, snap: SessionSnapshot): LogCursor {
  const revision = snap.recordsRevision ?? 0;
  const captured = snap.capturedSequence ?? lastSequence(snap.records ?? []);
  if (
    held === undefined ||
    revision > held.recordsRevision ||
    (revision === held.recordsRevision && captured >= held.sequence)
  ) {
    return { sequence: captured, recordsRevision: revision };
  }
  return held;
}

function isOlder(next: SessionSnapshot, held: SessionSnapshot): boolean {
  if (next.generation !== held.generation) return next.generation < held.generation;
  if (next.recordsRevision !== held.recordsRevision) return next.recordsRevision < held.recordsRevision;
  return next.capturedSequence < held.capturedSequence;
}

function sameRecord(a: LogRecord, b: LogRecord): boolean {
  return a === b || (a.sequence === b.sequence && a.generation === b.generation && a.hex === b.hex && a.time === b.time);
}

function sameList(a: readonly LogRecord[], b: readonly LogRecord[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!sameRecord(a[i], b[i])) return false;
  return true;
}

function mergeRecords(held: readonly LogRecord[], incoming: readonly LogRecord[], oldest: number): LogRecord[] {
  // Common case while streaming: every new record comes after the held ones.
  const heldLast = held.length > 0 ? held[held.length - 1].sequence : 0;
  let ascending = true;
  for (let i = 0; i < incoming.length; i++) {
    if (incoming[i].sequence <= (i === 0 ? heldLast : incoming[i - 1].sequence)) {
      ascending = false;
      break;
    }
  }
  if (ascending) {
    let start = 0;
    while (start < held.length && held[start].sequence < oldest) start++;
    const out = held.slice(start);
    for (const r of incoming) if (r.sequence >= oldest) out.push(r);
    return out;
  }
  const bySeq = new Map<number, LogRecord>();
  for (const r of held) bySeq.set(r.sequence, r);
  for (const r of incoming) bySeq.set(r.sequence, r);
  return [...bySeq.values()].filter((r) => r.sequence >= oldest).sort((a, b) => a.sequence - b.sequence);
}

// Folds one polled session into the held copy of it.
export function mergeSession(held: SessionSnapshot | undefined, next: SessionSnapshot): SessionSnapshot {
  const records = Array.isArray(next.records) ? next.records : [];
  if (held === undefined) return { ...next, records };
  if (isOlder(next, held)) return held;
  if (next.recordsFull) return { ...next, records };
  const sameRevision = next.recordsRevision === held.recordsRevision;
  if (sameRevision && records.length === 0 && next.oldestSequence === held.oldestSequence) {
    return { ...next, records: held.records };
  }
  const merged = mergeRecords(sameRevision ? held.records : [], records, next.oldestSequence);
  return { ...next, records: sameList(merged, held.records) ? held.records : merged };
}

// Applies a poll answer: sessions keep the program's order, absent ones disappear.
export function mergeSnapshot(held: readonly SessionSnapshot[], incoming: readonly SessionSnapshot[]): SessionSnapshot[] {
  const byId = new Map(held.map((s) => [s.id, s]));
  return incoming.map((s) => mergeSession(byId.get(s.id), s));
}

export function nextCursors(
  held: ReadonlyMap<string, LogCursor>,
  incoming: readonly SessionSnapshot[],
): Map<string, LogCursor> {
  const out = new Map<string, LogCursor>();
  for (const s of incoming) out.set(s.id, nextCursor(held.get(s.id), s));
  return out;
}

const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

// Fills what a polled session lacks so that no view meets a missing field.
export function normalizeSession(s: SessionSnapshot): SessionSnapshot {
  const records = Array.isArray(s.records)
    ? s.records
        .filter((r) => r && typeof r === 'object' && typeof r.sequence === 'number')
        .map((r) => ({ ...r, generation: num(r.generation), time: str(r.time), direction: str(r.direction), hex: str(r.hex), text: str(r.text), gbk: str(r.gbk), ascii: str(r.ascii) }))
    : [];
  return {
    ...s,
    recordsRevision: num(s.recordsRevision),
    capturedSequence: typeof s.capturedSequence === 'number' ? s.capturedSequence : (undefined as unknown as number),
    oldestSequence: num(s.oldestSequence, 1),
    config: { ...defaultConfig(), ...(s.config && typeof s.config === 'object' ? s.config : {}) },
    state: str(s.state) || 'disconnected',
    generation: num(s.generation),
    error: str(s.error),
    rx: num(s.rx),
    tx: num(s.tx),
    jobRunning: s.jobRunning === true,
    dropped: num(s.dropped),
    records,
  };
}
