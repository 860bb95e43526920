import { describe, expect, it } from 'vitest';
import { textRec as r, snap } from './fixtures';
import { badgeText, updateUnread, updateUnreadMarks } from './unread';

describe('updateUnread', () => {
  const rx = (n: number, g = 1) => r(n, 'x', { generation: g });
  const tx = (n: number) => r(n, 'x', { direction: 'tx' });

  it('counts RX records above the seen mark, not TX', () => {
    const m = updateUnread(undefined, snap('s', [rx(1), tx(2), rx(3)]), false);
    expect(m).toEqual({ generation: 1, seen: 0, count: 2 });
  });

  it('marks everything read while readable, then counts only later arrivals', () => {
    const m1 = updateUnread(undefined, snap('s', [rx(1), rx(2)]), true);
    expect(m1.count).toBe(0);
    const m2 = updateUnread(m1, snap('s', [rx(1), rx(2), rx(3), tx(4), rx(5)]), false);
    expect(m2).toEqual({ generation: 1, seen: 2, count: 2 });
  });

  it('resets the mark on a new generation and ignores records of older generations', () => {
    const m1 = updateUnread(undefined, snap('s', [rx(1), rx(2)]), true);
    const m2 = updateUnread(m1, snap('s', [rx(1), rx(2), rx(3, 2)], { generation: 2 }), false);
    expect(m2).toEqual({ generation: 2, seen: 0, count: 1 });
  });

  it('raises the mark to oldest − 1 when no records are held (after Clear)', () => {
    const m = updateUnread(undefined, snap('s', [], { oldestSequence: 41 }), false);
    expect(m.seen).toBe(40);
    const m2 = updateUnread(m, snap('s', [rx(41)], { oldestSequence: 41 }), false);
    expect(m2.count).toBe(1);
  });

  it('returns the same object when nothing changed', () => {
    const s = snap('s', [rx(1)]);
    const m = updateUnread(undefined, s, false);
    expect(updateUnread(m, s, false)).toBe(m);
  });

  it.each([
    [0, '0'],
    [99, '99'],
    [100, '99+'],
  ])('badge for %i is %s', (n, want) => expect(badgeText(n)).toBe(want));
});

describe('updateUnreadMarks', () => {
  const rx = (n: number) => r(n, 'x');

  it('advances only the readable session and keeps the same object when nothing changed', () => {
    const sessions = [snap('a', [rx(1), rx(2)]), snap('b', [rx(1)])];
    const m1 = updateUnreadMarks({}, sessions, 'a');
    expect(m1.a).toEqual({ generation: 1, seen: 2, count: 0 });
    expect(m1.b).toEqual({ generation: 1, seen: 0, count: 1 });
    expect(updateUnreadMarks(m1, sessions, 'a')).toBe(m1);
    expect(updateUnreadMarks(m1, sessions, null)).toBe(m1);
  });

  it('drops the marks of sessions that are gone', () => {
    const m1 = updateUnreadMarks({}, [snap('a', [rx(1)]), snap('b', [rx(1)])], null);
    const m2 = updateUnreadMarks(m1, [snap('b', [rx(1)])], null);
    expect(Object.keys(m2)).toEqual(['b']);
    expect(m2.b).toBe(m1.b);
  });
});
