import type { SessionSnapshot } from '../api/types';

export interface UnreadMark {
  generation: number;
  seen: number;
  count: number;
}

// Advances the seen mark of one session and counts RX records of the current generation
// above it. `readable` is true only while the user can actually see the bottom of its log.
export function updateUnread(prev: UnreadMark | undefined, s: SessionSnapshot, readable: boolean): UnreadMark {
  let seen = prev && prev.generation === s.generation ? prev.seen : 0;
  const records = s.records ?? [];
  if (records.length === 0) seen = Math.max(seen, (s.oldestSequence ?? 1) - 1);
  if (readable) {
    for (const r of records) if (r.generation === s.generation && r.sequence > seen) seen = r.sequence;
  }
  let count = 0;
  for (let i = records.length - 1; i >= 0; i--) {
    const r = records[i];
    if (r.sequence <= seen) break;
    if (r.generation === s.generation && r.direction === 'rx') count++;
  }
  if (prev && prev.generation === s.generation && prev.seen === seen && prev.count === count) return prev;
  return { generation: s.generation, seen, count };
}

// The marks of every session; `readableId` names the one session whose log bottom the user can
// see, or is null. Returns `prev` itself when no mark changed.
export function updateUnreadMarks(
  prev: Record<string, UnreadMark>,
  sessions: readonly SessionSnapshot[],
  readableId: string | null,
): Record<string, UnreadMark> {
  const next: Record<string, UnreadMark> = {};
  let changed = Object.keys(prev).length !== sessions.length;
  for (const s of sessions) {
    next[s.id] = updateUnread(prev[s.id], s, s.id === readableId);
    if (next[s.id] !== prev[s.id]) changed = true;
  }
  return changed ? next : prev;
}

export function badgeText(count: number): string {
  return count > 99 ? '99+' : String(count);
}
