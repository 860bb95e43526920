// Merging a freshly read protocol state into the held one: an answer of an older generation never
// replaces a newer one, and the history watermark only moves forward for one identity.
import type { ProtocolState } from '../api/protocol';

export function sameIdentity(a: ProtocolState, b: ProtocolState): boolean {
  return a.sessionID === b.sessionID && a.generation === b.generation && a.instanceID === b.instanceID && a.packageHash === b.packageHash;
}

export function mergeProtocolState(held: ProtocolState | null, next: ProtocolState): ProtocolState {
  if (held && held.sessionID === next.sessionID && held.generation > next.generation) return held;
  const own = Number(next.historyWatermark) || 0;
  const watermark = held && sameIdentity(held, next) ? Math.max(own, Number(held.historyWatermark) || 0) : own;
  const history = (Array.isArray(next.history) ? next.history : []).filter((r) => {
    const first = Array.isArray(r?.requestSource) ? r.requestSource[0] : undefined;
    return first !== undefined && Number(first.recordID) > watermark;
  });
  return { ...next, historyWatermark: watermark, history };
}

function emptyReport(): ProtocolState['report'] {
  return { observerState: '', engineVersion: '', packageHash: '', status: '', oracle: '', results: [], metrics: [], diagnostics: [], usage: {} };
}

// Fills absent lists and records so that the screens never meet a null where they expect one.
export function normalizeProtocolState(s: ProtocolState): ProtocolState {
  const report = s.report && typeof s.report === 'object' ? s.report : emptyReport();
  return {
    ...s,
    history: Array.isArray(s.history) ? s.history : [],
    historyWatermark: Number(s.historyWatermark) || 0,
    generation: Number(s.generation) || 0,
    reportGeneration: Number(s.reportGeneration) || 0,
    instanceID: s.instanceID ?? '',
    packageHash: s.packageHash ?? '',
    candidateID: s.candidateID ?? '',
    status: s.status ?? '',
    message: s.message ?? '',
    legacyProtocol: s.legacyProtocol ?? '',
    loop: s.loop && typeof s.loop === 'object' ? { ...s.loop, args: s.loop.args ?? {} } : ({ status: 'idle', args: {} } as ProtocolState['loop']),
    report: {
      ...emptyReport(),
      ...report,
      results: Array.isArray(report.results) ? report.results : [],
      metrics: Array.isArray(report.metrics) ? report.metrics : [],
      diagnostics: Array.isArray(report.diagnostics) ? report.diagnostics : [],
      usage: report.usage && typeof report.usage === 'object' ? report.usage : {},
    },
  };
}
