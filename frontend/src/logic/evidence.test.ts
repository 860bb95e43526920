import { describe, expect, it } from 'vitest';
import { rec } from './fixtures';
import { buildLayout, buildWindow } from './linked';
import {
  EVIDENCE_GENERATION,
  EVIDENCE_HIDDEN,
  EVIDENCE_INVALID,
  EVIDENCE_MISSING,
  pageFocus,
  resolveEvidence,
  type EvidenceRange,
} from './evidence';

const records = [rec(5, '00'.repeat(10)), rec(6, 'AA'.repeat(4000)), rec(7, '01', { direction: 'tx' }), rec(8, '02', { generation: 2 })];
const req = (ranges: EvidenceRange[], generation = 1) => ({ requestID: 'r', generation, ranges });

describe('resolveEvidence', () => {
  it.each([
    ['no ranges', req([]), EVIDENCE_INVALID],
    ['too many ranges', req(Array.from({ length: 513 }, () => ({ recordID: 5, start: 0, end: 1 }))), EVIDENCE_INVALID],
    ['evicted record', req([{ recordID: 4, start: 0, end: 1 }]), EVIDENCE_MISSING],
    ['other generation', req([{ recordID: 8, start: 0, end: 1 }]), EVIDENCE_GENERATION],
    ['empty range', req([{ recordID: 5, start: 3, end: 3 }]), EVIDENCE_INVALID],
    ['past the end', req([{ recordID: 5, start: 0, end: 11 }]), EVIDENCE_INVALID],
    ['negative start', req([{ recordID: 5, start: -1, end: 2 }]), EVIDENCE_INVALID],
  ])('%s', (_n, request, want) => {
    expect(resolveEvidence(records, true, request)).toEqual({ error: want });
  });

  it('refuses hidden sent records only while they are hidden', () => {
    const r = req([{ recordID: 7, start: 0, end: 1 }]);
    expect(resolveEvidence(records, false, r)).toEqual({ error: EVIDENCE_HIDDEN });
    expect('evidence' in resolveEvidence(records, true, r)).toBe(true);
  });

  it('orders and merges overlapping or touching ranges of one record', () => {
    const res = resolveEvidence(records, true, req([{ recordID: 6, start: 10, end: 20 }, { recordID: 5, start: 4, end: 6 }, { recordID: 5, start: 0, end: 4 }, { recordID: 6, start: 15, end: 30 }]));
    if (!('evidence' in res)) throw new Error(res.error);
    expect(res.evidence.ranges.map((r) => [r.sequence, r.start, r.end])).toEqual([[5, 0, 6], [6, 10, 30]]);
    expect(res.evidence.total).toBe(26);
  });

  it('cuts 2500 bytes into three pages; the third page centres the window on its first byte', () => {
    const res = resolveEvidence(records, true, req([{ recordID: 6, start: 0, end: 2500 }]));
    if (!('evidence' in res)) throw new Error(res.error);
    const pages = res.evidence.pages;
    expect(pages.map((p) => [p.start, p.end])).toEqual([[0, 1024], [1024, 2048], [2048, 2500]]);
    const layout = buildLayout(records, true);
    const win = buildWindow(layout, 'utf8', pageFocus(pages[2]));
    // Record 5 has one row; the focus row is 1 + 2048/16 = 129, so rows 65..192 show
    // record 6's bytes 1024..3071, of which 1024..2499 are evidence.
    expect([win.start, win.end]).toEqual([65, 193]);
    const inWindow = win.bytes.filter((b) => res.evidence.ids.has(b.id)).length;
    expect(inWindow).toBe(2500 - 1024);
  });
});
