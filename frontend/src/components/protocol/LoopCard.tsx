import type { ProtocolLoopState } from '../../api/protocol';
import { t } from '../../i18n/i18n';
import { argsText } from '../../logic/series';

interface Props {
  loop: ProtocolLoopState;
  busy: boolean;
  onStop(): void;
}

// The session's protocol loop while it is not idle.
export function LoopCard({ loop, busy, onStop }: Props) {
  const args = argsText(loop.args ?? {});
  const active = loop.status === 'running' || loop.status === 'stopping';
  return (
    <div className="loop-card" role="status" aria-label={t('Protocol loop')}>
      <div className="loop-head">
        <strong>{t('Protocol loop')}</strong>
        <span className={`loop-status ${loop.status}`}>{loop.status}</span>
        <span className="mono">
          {loop.command}
          {args ? ` ${args}` : ''}
        </span>
        <span className="muted mono small">
          {String(loop.format ?? '').toUpperCase()} · {loop.intervalMS} ms · {loop.count === 0 ? '∞' : loop.count}
        </span>
        <span className="spacer" />
        {active && (
          <button type="button" className="danger" disabled={busy} onClick={onStop}>
            {t('Stop loop')}
          </button>
        )}
      </div>
      <div className="small">{t('Transport accepted {sent} / attempted {attempted} (not device ACKs)', { sent: loop.sentCount ?? 0, attempted: loop.attemptedCount ?? 0 })}</div>
      {loop.message && <div className="muted small">{loop.message}</div>}
    </div>
  );
}
