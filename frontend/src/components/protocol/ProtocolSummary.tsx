import { useMemo } from 'react';
import type { ProtocolState } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import { label6 } from '../../logic/chart';
import { groupSeries, recentSeries } from '../../logic/series';
import { seriesTitle } from './CurveCard';
import { CurveChart } from './CurveChart';
import { EvidenceLine, type EvidenceEnv } from './Evidence';

export function statusLabel(s: ProtocolState | null): string {
  if (!s) return t('Not enabled');
  switch (s.status) {
    case 'observing':
      return t('Observing');
    case 'paused':
      return t('Paused');
    case 'error':
      return t('Observer error');
    case 'disabled':
      return s.packageHash ? t('Stopped') : t('Not enabled');
    default:
      return s.status;
  }
}

interface Props {
  state: ProtocolState | null;
  error: string;
  env: EvidenceEnv;
  onDetails(): void;
}

// The protocol tab of the tools panel: where the session's decoding stands at a glance.
export function ProtocolSummary({ state, error, env, onDetails }: Props) {
  const report = state?.report;
  const grouped = useMemo(() => groupSeries(report?.metrics ?? []), [report]);
  const recent = useMemo(() => recentSeries(grouped.series), [grouped]);
  const diags = useMemo(() => (report?.diagnostics ?? []).filter((d) => d.severity !== 'info').slice(-3).reverse(), [report]);
  const evicted = (report?.evictedResults ?? 0) + (report?.evictedMetrics ?? 0) + (report?.evictedDiagnostics ?? 0);
  const older = !!state && state.reportGeneration !== 0 && state.reportGeneration !== state.generation;
  return (
    <div className="proto-summary">
      <div className="summary-head">
        <span className={`proto-badge ${state?.status === 'observing' ? 'ok' : state?.status === 'paused' ? 'warn' : state?.status === 'error' ? 'bad' : 'off'}`}>{statusLabel(state)}</span>
        <span className="spacer" />
        <button type="button" disabled={!state} onClick={onDetails}>
          {t('Details')}
        </button>
      </div>
      {error && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}
      <dl className="summary-counts">
        <div>
          <dt>{t('Transactions')}</dt>
          <dd>{state?.history.length ?? 0}</dd>
        </div>
        <div>
          <dt>{t('Measurements')}</dt>
          <dd>{report?.metrics.length ?? 0}</dd>
        </div>
        <div>
          <dt>{t('Diagnostics')}</dt>
          <dd>{report?.diagnostics.length ?? 0}</dd>
        </div>
      </dl>
      {recent.slice(0, 3).map((s) => {
        const last = s.points[s.points.length - 1];
        return (
          <div className="latest" key={s.key}>
            <span className="mono small muted">{seriesTitle(s)}</span>
            <span className="mono latest-value">
              {label6(last.v)} {s.unit}
            </span>
          </div>
        );
      })}
      {recent[0] && (
        <div className="summary-curve">
          <CurveChart points={recent[0].points} width={250} height={85} label={seriesTitle(recent[0])} />
        </div>
      )}
      {grouped.skipped > 0 && <p className="note">{t('Skipped {count} measurements with invalid time/value or unsafe integer arguments.', { count: grouped.skipped })}</p>}
      {diags.map((d, i) => (
        <div className="entry" key={i}>
          <div>
            <span className={`sev ${d.severity}`}>{d.severity}</span> <span className="mono">{d.code}</span> {d.message}
          </div>
          <EvidenceLine sources={d.source} generation={state?.reportGeneration ?? 0} env={env} />
        </div>
      ))}
      {older && <p className="note busy">{t('This report belongs to an older connection generation. Raw navigation is unavailable.')}</p>}
      {evicted > 0 && <p className="note">{t('{count} older entries were evicted from the retained windows.', { count: evicted })}</p>}
      {state?.message && <p className="note small">{state.message}</p>}
    </div>
  );
}
