// Evidence selections sent by the protocol screens: byte ranges of retained records, checked,
// merged and cut into pages of 1024 bytes that the linked view steps through.
import type { LogRecord } from '../api/types';
import type { Focus } from './linked';
import { recordLength } from './linked';

export const EVIDENCE_PAGE = 1024;
export const MAX_EVIDENCE_RANGES = 512;

export interface EvidenceRange {
  recordID: number;
  start: number;
  end: number;
}

export interface EvidenceRequest {
  requestID: string;
  generation: number;
  ranges: EvidenceRange[];
}

export const EVIDENCE_MISSING = 'Evidence records are missing or evicted; no location selected.';
export const EVIDENCE_GENERATION = 'Evidence generation differs; no location selected.';
export const EVIDENCE_HIDDEN = 'Evidence includes hidden TX records; no location selected.';
export const EVIDENCE_INVALID = 'Invalid evidence range; no location selected.';

export interface ResolvedRange {
  position: number;
  generation: number;
  sequence: number;
  start: number;
  end: number;
}

export interface Evidence {
  requestID: string;
  ranges: ResolvedRange[];
  pages: ResolvedRange[];
  total: number;
  ids: Set<string>;
}

export function resolveEvidence(
  records: readonly LogRecord[],
  showSent: boolean,
  req: EvidenceRequest,
): { error: string } | { evidence: Evidence } {
  const ranges = Array.isArray(req.ranges) ? req.ranges : [];
  if (ranges.length < 1 || ranges.length > MAX_EVIDENCE_RANGES) return { error: EVIDENCE_INVALID };
  const position = new Map<number, number>();
  records.forEach((r, i) => position.set(r.sequence, i));
  const resolved: ResolvedRange[] = [];
  for (const range of ranges) {
    const pos = position.get(range.recordID);
    if (pos === undefined) return { error: EVIDENCE_MISSING };
    const r = records[pos];
    if (r.generation !== req.generation) return { error: EVIDENCE_GENERATION };
    if (!showSent && r.direction === 'tx') return { error: EVIDENCE_HIDDEN };
    const length = recordLength(r);
    const { start, end } = range;
    if (!Number.isInteger(start) || !Number.isInteger(end) || start < 0 || start >= end || end > length) {
      return { error: EVIDENCE_INVALID };
    }
    resolved.push({ position: pos, generation: r.generation, sequence: r.sequence, start, end });
  }
  resolved.sort((a, b) => a.position - b.position || a.start - b.start);
  const merged: ResolvedRange[] = [];
  for (const r of resolved) {
    const last = merged[merged.length - 1];
    if (last && last.position === r.position && r.start <= last.end) last.end = Math.max(last.end, r.end);
    else merged.push({ ...r });
  }
  const pages: ResolvedRange[] = [];
  const ids = new Set<string>();
  let total = 0;
  for (const r of merged) {
    for (let s = r.start; s < r.end; s += EVIDENCE_PAGE) pages.push({ ...r, start: s, end: Math.min(r.end, s + EVIDENCE_PAGE) });
    for (let o = r.start; o < r.end; o++) ids.add(`${r.generation}:${r.sequence}:${o}`);
    total += r.end - r.start;
  }
  return { evidence: { requestID: req.requestID, ranges: merged, pages, total, ids } };
}

export function pageFocus(page: ResolvedRange): Focus {
  return { generation: page.generation, sequence: page.sequence, offset: page.start };
}
