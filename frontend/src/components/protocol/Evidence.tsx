import type { Span } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import type { EvidenceRequest } from '../../logic/evidence';
import { evidenceProblem, type EvidenceContext } from '../../logic/evidenceNav';

export interface EvidenceEnv {
  ctx: EvidenceContext;
  onLocate?(req: EvidenceRequest): void;
}

let requestCounter = 0;

export function sourceText(sources: readonly Span[] | null | undefined): string {
  const list = Array.isArray(sources) ? sources : [];
  const shown = list.slice(0, 20).map((s) => `#${s.recordID} [${s.start}, ${s.end})`);
  return list.length > 20 ? `${shown.join(' ')} …` : shown.join(' ');
}

// The byte sources of one result or diagnostic and, when they can be shown, "Locate raw bytes".
export function EvidenceLine({ label, sources, generation, env }: { label?: string; sources: readonly Span[] | null | undefined; generation: number; env: EvidenceEnv }) {
  const problem = env.onLocate ? evidenceProblem(sources, generation, env.ctx) : evidenceProblem(sources, generation, { ...env.ctx, records: null });
  const text = sourceText(sources);
  return (
    <div className="evidence-line">
      {label && <span className="muted">{label}</span>}
      {text && <span className="mono small">{text}</span>}
      {problem === '' ? (
        <button
          type="button"
          className="small-btn"
          onClick={() =>
            env.onLocate?.({
              requestID: `ev-${Date.now()}-${++requestCounter}`,
              generation,
              ranges: (sources ?? []).map((s) => ({ recordID: s.recordID, start: s.start, end: s.end })),
            })
          }
        >
          {t('Locate raw bytes')}
        </button>
      ) : (
        <span className="muted small">{t(problem)}</span>
      )}
    </div>
  );
}
