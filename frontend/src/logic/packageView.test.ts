import { describe, expect, it } from 'vitest';
import { changedTopLevel, encoderUsable, readPackage } from './packageView';
import { evidenceProblem, INVALID_SOURCE, NO_SOURCE, OTHER_GENERATION, OUTSIDE_WINDOW, STORED_EVIDENCE } from './evidenceNav';
import type { LogRecord } from '../api/types';

const pkg = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ id: 'p', version: '1', provenance: 'x', capabilities: ['a'], sequence: { min: 0, max: 255 }, commands: [{ id: 'SET', args: [{ name: 'v', min: -5, max: 5 }] }], ...over });

describe('readPackage', () => {
  it('reads the identity and the command table', () => {
    const v = readPackage(pkg());
    expect(encoderUsable(v)).toBe(true);
    expect(v?.commands?.[0]).toEqual({ id: 'SET', args: [{ name: 'v', min: -5, max: 5 }] });
  });

  it.each([
    ['a sequence beyond 2^53', { sequence: { min: 0, max: 18446744073709551615 } }],
    ['an argument bound beyond 2^53', { commands: [{ id: 'SET', args: [{ name: 'v', min: -(2 ** 63), max: 5 }] }] }],
    ['a command without args', { commands: [{ id: 'SET' }] }],
    ['no sequence', { sequence: undefined }],
  ])('disables the encoder for %s', (_n, over) => {
    const v = readPackage(pkg(over));
    expect(v).not.toBeNull();
    expect(encoderUsable(v)).toBe(false);
  });

  it('returns null for unreadable text', () => {
    expect(readPackage('{')).toBeNull();
    expect(readPackage(pkg({ capabilities: 'a' }))).toBeNull();
  });
});

describe('changedTopLevel', () => {
  it('ignores key order and lists changed keys sorted', () => {
    expect(changedTopLevel('{"a":{"x":1,"y":2},"b":1}', '{"b":1,"a":{"y":2,"x":1}}')).toEqual([]);
    expect(changedTopLevel('{"z":1,"a":[1,2],"m":1}', '{"a":[2,1],"z":1,"n":1}')).toEqual(['a', 'm', 'n']);
    expect(changedTopLevel('[]', '{}')).toBeNull();
  });
});

describe('evidenceProblem', () => {
  const rec = (sequence: number, generation = 1): LogRecord => ({ sequence, generation, time: '', direction: 'rx', hex: 'a5 5a 00 81', text: '', gbk: '', ascii: '' });
  const ctx = { records: [rec(1), rec(2)], reportGeneration: 1, stored: false };
  it.each([
    ['retained source', [{ recordID: 2, start: 0, end: 4 }], 1, ctx, ''],
    ['no source', [], 1, ctx, NO_SOURCE],
    ['evicted record', [{ recordID: 1, start: 0, end: 1 }, { recordID: 9, start: 0, end: 1 }], 1, ctx, OUTSIDE_WINDOW],
    ['range past the record', [{ recordID: 2, start: 0, end: 5 }], 1, ctx, INVALID_SOURCE],
    ['empty range', [{ recordID: 2, start: 2, end: 2 }], 1, ctx, INVALID_SOURCE],
    ['older generation', [{ recordID: 2, start: 0, end: 1 }], 0, ctx, OTHER_GENERATION],
    ['stored report', [{ recordID: 2, start: 0, end: 1 }], 1, { ...ctx, stored: true }, STORED_EVIDENCE],
    ['too many sources', Array.from({ length: 513 }, () => ({ recordID: 2, start: 0, end: 1 })), 1, ctx, INVALID_SOURCE],
  ])('%s', (_n, sources, gen, c, want) => {
    expect(evidenceProblem(sources, gen, c)).toBe(want);
  });
});
