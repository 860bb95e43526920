// Whether a result's or diagnostic's byte sources can be shown in the live log, and why not.
import type { Span } from '../api/protocol';
import type { LogRecord } from '../api/types';
import { MAX_EVIDENCE_RANGES } from './evidence';

export const NO_SOURCE = 'No raw byte source supplied';
export const OUTSIDE_WINDOW = 'Source is outside the retained log window (partially or fully unavailable)';
export const INVALID_SOURCE = 'Source range or raw byte data is invalid';
export const OTHER_GENERATION = 'Evidence belongs to another connection generation';
export const STORED_EVIDENCE = 'Stored evidence cannot locate live logs';
export const NAVIGATION_UNAVAILABLE = 'Raw log navigation is unavailable';

export interface EvidenceContext {
  // Records of the session, or null when there is no live log to navigate.
  records: readonly LogRecord[] | null;
  reportGeneration: number;
  stored: boolean;
}

// Empty string when "Locate raw bytes" may be offered, else the reason.
export function evidenceProblem(sources: readonly Span[] | null | undefined, generation: number, ctx: EvidenceContext): string {
  if (ctx.stored) return STORED_EVIDENCE;
  const list = Array.isArray(sources) ? sources : [];
  if (list.length === 0) return NO_SOURCE;
  if (list.length > MAX_EVIDENCE_RANGES) return INVALID_SOURCE;
  if (ctx.records === null) return NAVIGATION_UNAVAILABLE;
  if (generation !== ctx.reportGeneration) return OTHER_GENERATION;
  const bySeq = new Map<number, LogRecord>();
  for (const r of ctx.records) bySeq.set(r.sequence, r);
  let missing = false;
  for (const s of list) {
    if (!s || !Number.isSafeInteger(s.recordID) || !Number.isSafeInteger(s.start) || !Number.isSafeInteger(s.end) || s.start < 0 || s.start >= s.end) {
      return INVALID_SOURCE;
    }
    const rec = bySeq.get(s.recordID);
    if (!rec) {
      missing = true;
      continue;
    }
    if (rec.generation !== generation) return OTHER_GENERATION;
    const hex = rec.hex.replace(/\s+/g, '');
    if (hex.length % 2 !== 0 || s.end > hex.length / 2) return INVALID_SOURCE;
  }
  return missing ? OUTSIDE_WINDOW : '';
}
