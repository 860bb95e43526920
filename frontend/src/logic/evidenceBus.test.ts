import { afterEach, describe, expect, it, vi } from 'vitest';
import { onEvidence, requestEvidence } from './evidenceBus';

const req = (id: string) => ({ requestID: id, generation: 1, ranges: [{ recordID: 1, start: 0, end: 1 }] });

describe('evidence bus', () => {
  afterEach(() => vi.useRealTimers());

  it('delivers to the mounted view, and holds a request briefly for a view that mounts next', () => {
    const seen: string[] = [];
    const off = onEvidence((r) => seen.push(r.requestID));
    requestEvidence(req('a'));
    off();
    // The log switches to Text + HEX in the same step: no view is mounted yet.
    requestEvidence(req('b'));
    const off2 = onEvidence((r) => seen.push(r.requestID));
    off2();
    // Delivered once only.
    const off3 = onEvidence((r) => seen.push(r.requestID));
    off3();
    expect(seen).toEqual(['a', 'b']);
  });

  it('drops a held request that nobody took in time', () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    requestEvidence(req('old'));
    vi.advanceTimersByTime(5000);
    const off = onEvidence((r) => seen.push(r.requestID));
    off();
    expect(seen).toEqual([]);
  });
});
