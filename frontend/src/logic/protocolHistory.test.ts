import { describe, expect, it } from 'vitest';
import type { ProtocolResult, ProtocolState } from '../api/protocol';
import { mergeProtocolState, normalizeProtocolState } from './protocolHistory';

function res(recordID: number): ProtocolResult {
  return { startedAtMS: 0, completedAtMS: 0, command: 'TEMP', sequence: recordID, generation: 1, state: 'done', outcome: 'success', fields: {}, requestSource: [{ recordID, start: 0, end: 7 }], responseSource: [] };
}

function st(over: Partial<ProtocolState> = {}): ProtocolState {
  return normalizeProtocolState({ sessionID: 's', generation: 1, instanceID: 'i', packageHash: 'p', historyWatermark: 0, history: [], ...over } as ProtocolState);
}

describe('mergeProtocolState', () => {
  it('keeps the held state when the answer is of an older generation', () => {
    const held = st({ generation: 3 });
    expect(mergeProtocolState(held, st({ generation: 2 }))).toBe(held);
  });

  it('keeps the larger watermark for the same identity and drops covered entries', () => {
    const held = st({ historyWatermark: 5 });
    const next = mergeProtocolState(held, st({ historyWatermark: 0, history: [res(3), res(5), res(6)] }));
    expect(next.historyWatermark).toBe(5);
    expect(next.history.map((r) => r.sequence)).toEqual([6]);
  });

  it('takes the new watermark for a new identity', () => {
    const held = st({ historyWatermark: 9 });
    const next = mergeProtocolState(held, st({ instanceID: 'j', history: [res(3)] }));
    expect(next.historyWatermark).toBe(0);
    expect(next.history).toHaveLength(1);
    const other = mergeProtocolState(held, st({ generation: 2, history: [res(3)] }));
    expect(other.history).toHaveLength(1);
  });

  it('drops entries without a request source', () => {
    const bad = { ...res(4), requestSource: [] };
    expect(mergeProtocolState(null, st({ history: [bad, res(4)] })).history).toHaveLength(1);
  });

  it('accepts a state of another session regardless of generation', () => {
    const held = st({ generation: 9 });
    const next = st({ sessionID: 't', generation: 1 });
    expect(mergeProtocolState(held, next).sessionID).toBe('t');
  });
});

describe('normalizeProtocolState', () => {
  it('fills absent lists and the loop', () => {
    const s = normalizeProtocolState({ sessionID: 's' } as ProtocolState);
    expect(s.history).toEqual([]);
    expect(s.report.metrics).toEqual([]);
    expect(s.loop.status).toBe('idle');
  });
});
