import { useMemo, type ReactNode } from 'react';
import { list, type ProtocolInspection } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import { changedTopLevel, readPackage } from '../../logic/packageView';
import { groupSeries } from '../../logic/series';
import { CurveChart } from './CurveChart';
import { seriesTitle } from './CurveCard';
import { DiagnosticLines, ResultList } from './Lists';

export type ReviewContext = 'library' | 'composer';

interface Props {
  inspection: ProtocolInspection;
  // The package text compared against, or null when there is none.
  baseline: string | null;
  context: ReviewContext;
  trash?: boolean;
  busy?: boolean;
  onRevalidate?(): void;
  children?: ReactNode;
}

const STORED_ENV = { ctx: { records: null, reportGeneration: 0, stored: true } };

function Comparison({ baseline, text, context }: { baseline: string | null; text: string; context: ReviewContext }) {
  if (baseline === null) return <p className="note">{context === 'composer' ? t('No active package for comparison.') : t('Select another candidate to compare')}</p>;
  const changed = changedTopLevel(baseline, text);
  if (changed === null) return <p className="note">{t('Cannot read package definition; revalidate the candidate.')}</p>;
  if (changed.length === 0) return <p className="note">{t('Identical package content')}</p>;
  return (
    <p className="note">
      {context === 'composer' ? t('Top-level fields changed from active package') : t('Compared with previously reviewed candidate')}: <span className="mono">{changed.join(', ')}</span>
    </p>
  );
}

// Everything a reviewer needs to judge a stored candidate before enabling it.
export function ReviewPane({ inspection, baseline, context, trash, busy, onRevalidate, children }: Props) {
  const s = inspection.summary ?? ({} as ProtocolInspection['summary']);
  const artifact = inspection.artifact ?? ({} as ProtocolInspection['artifact']);
  const report = artifact.report;
  const view = useMemo(() => readPackage(inspection.pkgJSON ?? ''), [inspection.pkgJSON]);
  const curves = useMemo(() => groupSeries(list(report?.metrics)).series, [report]);
  const rows: [string, string][] = [
    ['Package hash', s.packageHash],
    ['Report hash', s.reportHash],
    ['Fixture hash', s.fixtureHash],
    ['Engine version', s.engineVersion],
    ['Oracle', s.oracle],
  ];
  return (
    <section className="review" aria-label={t('Candidate review')}>
      <h3>{t('Candidate review')}</h3>
      <div className="review-id">
        <strong className="mono">{s.packageID}</strong> <span className="muted">· {s.version}</span>
      </div>
      <dl className="kv">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{t(k)}</dt>
            <dd className="mono">{v || '—'}</dd>
          </div>
        ))}
        <div>
          <dt>{t('Package provenance')}</dt>
          <dd>{view?.provenance || '—'}</dd>
        </div>
        <div>
          <dt>{t('Test provenance')}</dt>
          <dd>{artifact.provenance || '—'}</dd>
        </div>
        <div>
          <dt>{t('Capabilities')}</dt>
          <dd className="mono">{view ? view.capabilities.join(' · ') || '—' : t('Cannot read package definition; revalidate the candidate.')}</dd>
        </div>
      </dl>
      <Comparison baseline={baseline} text={inspection.pkgJSON ?? ''} context={context} />
      <textarea className="package-text mono" readOnly value={inspection.pkgJSON ?? ''} aria-label={t('Package text')} rows={8} spellCheck={false} />
      <DiagnosticLines diagnostics={inspection.diagnostics} />
      {!trash && onRevalidate && (
        <div className="row-buttons">
          <button type="button" disabled={busy} onClick={onRevalidate}>
            {t('Revalidate package structure')}
          </button>
        </div>
      )}
      <details className="evidence-details">
        <summary>
          {t('Test evidence')} · <span className={`report-status ${report?.status ?? ''}`}>{report?.status || '—'}</span>
        </summary>
        <DiagnosticLines diagnostics={report?.diagnostics} />
        <ResultList results={list(report?.results)} env={STORED_ENV} empty={t('No results.')} />
        {curves.map((c) => (
          <div key={c.key} className="review-curve">
            <div className="curve-title mono">{seriesTitle(c)}</div>
            <CurveChart points={c.points} width={270} height={150} label={seriesTitle(c)} />
          </div>
        ))}
      </details>
      {children}
    </section>
  );
}
