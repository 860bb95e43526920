import { describe, expect, it } from 'vitest';
import { textRec as r, snap } from './fixtures';
import { mergeSession, mergeSnapshot, nextCursor } from './merge';

describe('nextCursor', () => {
  it.each([
    ['no cursor yet', undefined, { recordsRevision: 1, capturedSequence: 5 }, { sequence: 5, recordsRevision: 1 }],
    ['larger revision', { sequence: 9, recordsRevision: 1 }, { recordsRevision: 2, capturedSequence: 3 }, { sequence: 3, recordsRevision: 2 }],
    ['same revision, further', { sequence: 5, recordsRevision: 1 }, { recordsRevision: 1, capturedSequence: 7 }, { sequence: 7, recordsRevision: 1 }],
    ['same revision, equal', { sequence: 5, recordsRevision: 1 }, { recordsRevision: 1, capturedSequence: 5 }, { sequence: 5, recordsRevision: 1 }],
    ['same revision, behind', { sequence: 5, recordsRevision: 1 }, { recordsRevision: 1, capturedSequence: 4 }, { sequence: 5, recordsRevision: 1 }],
    ['older revision', { sequence: 2, recordsRevision: 3 }, { recordsRevision: 2, capturedSequence: 9 }, { sequence: 2, recordsRevision: 3 }],
  ])('%s', (_name, held, fields, want) => {
    expect(nextCursor(held, snap('s', [], fields))).toEqual(want);
  });

  it('falls back to the largest record sequence, then 0, when fields are absent', () => {
    const s = snap('s', [r(3, 'a'), r(8, 'b')]) as unknown as Record<string, unknown>;
    delete s.capturedSequence;
    delete s.recordsRevision;
    expect(nextCursor(undefined, s as never)).toEqual({ sequence: 8, recordsRevision: 0 });
    const empty = snap('s', []) as unknown as Record<string, unknown>;
    delete empty.capturedSequence;
    expect(nextCursor(undefined, empty as never)).toEqual({ sequence: 0, recordsRevision: 1 });
  });
});

describe('mergeSession', () => {
  const held = snap('s', [r(1, 'a'), r(2, 'b')], { capturedSequence: 2, oldestSequence: 1 });

  it('keeps the held copy when the answer is older', () => {
    expect(mergeSession(held, snap('s', [], { recordsRevision: 0 }))).toBe(held);
    expect(mergeSession(held, snap('s', [], { generation: 0, recordsRevision: 5 }))).toBe(held);
    expect(mergeSession(held, snap('s', [], { capturedSequence: 1, oldestSequence: 1 }))).toBe(held);
  });

  it('replaces records after Clear (larger revision, full and empty)', () => {
    const after = mergeSession(held, snap('s', [], { recordsRevision: 2, recordsFull: true, capturedSequence: 2, oldestSequence: 3 }));
    expect(after.records).toEqual([]);
    expect(after.recordsRevision).toBe(2);
  });

  it('keeps the held list when nothing new arrived, updating the rest', () => {
    const next = mergeSession(held, snap('s', [], { capturedSequence: 2, oldestSequence: 1, rx: 99 }));
    expect(next.records).toBe(held.records);
    expect(next.rx).toBe(99);
  });

  it('appends new records and drops those below the new oldest sequence', () => {
    const next = mergeSession(held, snap('s', [r(3, 'c')], { capturedSequence: 3, oldestSequence: 2 }));
    expect(next.records.map((x) => x.sequence)).toEqual([2, 3]);
  });

  it('merges out-of-order and overlapping records, the new copy winning', () => {
    const newer = r(2, 'B');
    const next = mergeSession(held, snap('s', [r(4, 'd'), newer, r(3, 'c')], { capturedSequence: 4, oldestSequence: 1 }));
    expect(next.records.map((x) => x.sequence)).toEqual([1, 2, 3, 4]);
    expect(next.records[1]).toBe(newer);
  });

  it('does not mix held records into a new revision', () => {
    const next = mergeSession(held, snap('s', [r(5, 'e')], { recordsRevision: 2, capturedSequence: 5, oldestSequence: 5 }));
    expect(next.records.map((x) => x.sequence)).toEqual([5]);
  });

  it('keeps the held list identity when the merge changes nothing', () => {
    const next = mergeSession(held, snap('s', [r(2, 'b')], { capturedSequence: 2, oldestSequence: 1 }));
    expect(next.records).toBe(held.records);
  });

  it('treats a missing records list as empty', () => {
    const bad = { ...snap('s', []), records: null } as never;
    expect(mergeSession(undefined, bad).records).toEqual([]);
  });
});

describe('mergeSnapshot', () => {
  it('follows the backend order and drops absent sessions', () => {
    const held = [snap('session-1', [r(1, 'a')]), snap('session-2', [])];
    const out = mergeSnapshot(held, [snap('session-10', []), snap('session-1', [], { capturedSequence: 1, oldestSequence: 1 })]);
    expect(out.map((s) => s.id)).toEqual(['session-10', 'session-1']);
    expect(out[1].records).toBe(held[0].records);
  });
});

describe('normalizeSession', () => {
  it('fills what a broken answer lacks', async () => {
    const { normalizeSession } = await import('./merge');
    const s = normalizeSession({ id: 'x', records: [{ sequence: 1 }, null, { hex: 'AA' }] } as never);
    expect(s.config.kind).toBe('serial');
    expect(s.state).toBe('disconnected');
    expect(s.records).toHaveLength(1);
    expect(s.records[0]).toMatchObject({ sequence: 1, hex: '', text: '', direction: '' });
    expect(normalizeSession({ id: 'y', records: null } as never).records).toEqual([]);
  });
});
