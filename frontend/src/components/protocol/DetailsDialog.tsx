import { useMemo, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import type { ProtocolState } from '../../api/protocol';
import type { SessionSnapshot } from '../../api/types';
import { t } from '../../i18n/i18n';
import { groupSeries } from '../../logic/series';
import { CurveCard } from './CurveCard';
import type { EvidenceEnv } from './Evidence';
import { DiagnosticList, MeasurementList, ResultList } from './Lists';
import { Modal } from './Modal';
import type { ProtocolController } from './useProtocolState';

const USAGE_LABELS: Record<string, string> = {
  inputBytes: 'Input bytes',
  outputBytes: 'Output bytes',
  events: 'Events',
  transitions: 'Transitions',
  peakBuffer: 'Peak buffer bytes',
  peakPending: 'Peak pending requests',
};

interface Props {
  bridge: Bridge;
  session: SessionSnapshot;
  state: ProtocolState;
  proto: ProtocolController;
  env: EvidenceEnv;
  onClose(): void;
}

export function DetailsDialog({ bridge, session, state, proto, env, onClose }: Props) {
  const [error, setError] = useState('');
  const report = state.report;
  const grouped = useMemo(() => groupSeries(report.metrics), [report]);
  const identity: [string, string][] = [
    ['Connection', `${session.config.name || session.id} (${session.id})`],
    ['Current generation', String(state.generation)],
    ['Report generation', String(state.reportGeneration)],
    ['Observer instance', state.instanceID || '—'],
    ['Package hash', state.packageHash || '—'],
    ['Candidate', state.candidateID || '—'],
    ['Engine', report.engineVersion || '—'],
    ['Status', state.status],
    ['Protocol state', report.observerState || '—'],
    ['Report status', report.status || '—'],
    ['Report package hash', report.packageHash || '—'],
    ['Oracle', report.oracle || '—'],
    ['History clear watermark', String(state.historyWatermark)],
    ['Enabled', state.enabled ? t('Yes') : t('No')],
    ['Legacy protocol', state.legacyProtocol || '—'],
  ];
  const clear = async () => {
    setError('');
    const out = await proto.act(() => bridge.call<ProtocolState>('ClearProtocolHistory', state.sessionID, state.generation, state.instanceID));
    if (out.ok) proto.apply(out.value);
    else if (out.error) setError(out.error);
  };
  return (
    <Modal title={t('Protocol details')} className="details" onClose={onClose}>
      {error && (
        <div className="notice error" role="alert">
          {error}
        </div>
      )}
      <h3>{t('Identity & state')}</h3>
      <dl className="kv">
        {identity.map(([k, v]) => (
          <div key={k}>
            <dt>{t(k)}</dt>
            <dd className="mono">{v}</dd>
          </div>
        ))}
      </dl>
      <h3>{t('Observation budgets')}</h3>
      <dl className="kv budgets">
        {Object.entries(report.usage ?? {}).map(([k, v]) => (
          <div key={k}>
            <dt>{USAGE_LABELS[k] ? t(USAGE_LABELS[k]) : k}</dt>
            <dd className="mono">{String(v)}</dd>
          </div>
        ))}
      </dl>
      <h3>{t('Diagnostics')}</h3>
      <DiagnosticList diagnostics={report.diagnostics} env={env} generation={state.reportGeneration} />
      <h3>{t('Curves')}</h3>
      {grouped.skipped > 0 && <p className="note">{t('Skipped {count} measurements with invalid time/value or unsafe integer arguments.', { count: grouped.skipped })}</p>}
      {grouped.series.length === 0 ? (
        <p className="muted small">{t('No measurements yet.')}</p>
      ) : (
        <div className="curve-grid">
          {grouped.series.map((s) => (
            <CurveCard key={s.key} series={s} />
          ))}
        </div>
      )}
      <h3>{t('Measurements')}</h3>
      <MeasurementList metrics={report.metrics} />
      <h3>{t('Transactions')}</h3>
      <ResultList results={state.history} env={env} empty={t('No transactions.')} />
      <div className="row-buttons clear-row">
        <span className="note">{t('Clears only this connection’s history view; not parser, sequence, pending requests, raw logs, charts or offline reports.')}</span>
        <button type="button" disabled={state.history.length === 0 || proto.busy} onClick={() => void clear()}>
          {t('Clear current connection transactions')}
        </button>
      </div>
    </Modal>
  );
}
