import { useState } from 'react';
import type { Diagnostic, Measurement, ProtocolResult } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import { argsText } from '../../logic/series';
import { EvidenceLine, type EvidenceEnv } from './Evidence';

const NEWEST = 20;

// The newest 20 entries, newest first, unless the whole window is asked for.
function useWindow<T>(items: readonly T[]) {
  const [all, setAll] = useState(false);
  const ordered = [...items].reverse();
  const shown = all ? ordered : ordered.slice(0, NEWEST);
  const footer =
    items.length > NEWEST ? (
      <div className="list-foot">
        <span className="muted small">{t('Showing {shown} of {total} entries', { shown: shown.length, total: items.length })}</span>
        <button type="button" className="small-btn" onClick={() => setAll((a) => !a)}>
          {all ? t('Show newest 20') : t('Show full window')}
        </button>
      </div>
    ) : null;
  return { shown, footer };
}

function json(v: unknown): string {
  try {
    return JSON.stringify(v, null, 2) ?? '';
  } catch {
    return String(v);
  }
}

export function ResultList({ results, env, empty }: { results: readonly ProtocolResult[]; env: EvidenceEnv; empty: string }) {
  const { shown, footer } = useWindow(results);
  if (results.length === 0) return <p className="muted small">{empty}</p>;
  return (
    <div className="entry-list">
      {shown.map((r, i) => (
        <div className="entry" key={`${r.generation}:${r.sequence}:${r.startedAtMS}:${i}`}>
          <div className="entry-head mono">
            <strong>{r.command}</strong> #{r.sequence} G{r.generation} <span className={`outcome ${r.outcome}`}>{r.outcome}</span> · {r.state}
          </div>
          {r.fields && Object.keys(r.fields).length > 0 && <pre className="entry-json">{json(r.fields)}</pre>}
          <EvidenceLine label={t('Request')} sources={r.requestSource} generation={r.generation} env={env} />
          <EvidenceLine label={t('Response')} sources={r.responseSource} generation={r.generation} env={env} />
        </div>
      ))}
      {footer}
    </div>
  );
}

export function MeasurementList({ metrics }: { metrics: readonly Measurement[] }) {
  const { shown, footer } = useWindow(metrics);
  if (metrics.length === 0) return <p className="muted small">{t('No measurements yet.')}</p>;
  return (
    <div className="entry-list">
      <table className="dense-table mono">
        <thead>
          <tr>
            <th>{t('Command')}</th>
            <th>{t('Value')}</th>
            <th>{t('Series')}</th>
            <th>#</th>
            <th>G</th>
            <th>{t('Time (ms)')}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((m, i) => {
            const args = argsText(m.args ?? {});
            return (
              <tr key={`${m.generation}:${m.sequence}:${m.atMS}:${i}`}>
                <td>
                  {m.command}
                  {args ? ` (${args})` : ''}
                </td>
                <td>
                  {String(m.value)} {m.unit || '—'}
                </td>
                <td>{m.series}</td>
                <td>{m.sequence}</td>
                <td>{m.generation}</td>
                <td>{m.atMS}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {footer}
    </div>
  );
}

export function DiagnosticList({ diagnostics, env, generation }: { diagnostics: readonly Diagnostic[]; env: EvidenceEnv; generation: number }) {
  const { shown, footer } = useWindow(diagnostics);
  if (diagnostics.length === 0) return <p className="muted small">{t('No diagnostics.')}</p>;
  return (
    <div className="entry-list">
      {shown.map((d, i) => (
        <div className="entry" key={i}>
          <div className="entry-head">
            <span className={`sev ${d.severity}`}>{d.severity}</span> <span className="mono">{d.code}</span> {d.path && <span className="mono muted small">{d.path}</span>}
          </div>
          <div>{d.message}</div>
          {d.expected !== undefined && (
            <div className="mono small">
              {t('Expected')}: {json(d.expected)}
            </div>
          )}
          {d.actual !== undefined && (
            <div className="mono small">
              {t('Actual')}: {json(d.actual)}
            </div>
          )}
          <EvidenceLine label={t('Evidence')} sources={d.source} generation={generation} env={env} />
        </div>
      ))}
      {footer}
    </div>
  );
}

// Diagnostics as the screens list them: plain text of each, for the import and review panes.
export function DiagnosticLines({ diagnostics }: { diagnostics: readonly Diagnostic[] | null | undefined }) {
  const list = Array.isArray(diagnostics) ? diagnostics : [];
  if (list.length === 0) return null;
  return (
    <ul className="diag-lines">
      {list.map((d, i) => (
        <li key={i} className={d.severity}>
          <span className={`sev ${d.severity}`}>{d.severity}</span> <span className="mono">{d.code}</span> {d.path && <span className="mono muted">{d.path}</span>} {d.message}
        </li>
      ))}
    </ul>
  );
}
