import type { Config, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { validBaud } from '../logic/util';
import { Icon } from './Icon';
import { stateLabel } from './Sidebar';

export function configInvalid(c: Config): boolean {
  if (c.kind === 'serial') return !validBaud(c.baud) || c.port.trim() === '';
  if (c.kind === 'ble') return c.bleAddress.trim() === '';
  return false;
}

function subtitle(s: SessionSnapshot | undefined, c: Config): string {
  const kind = String(c.kind).toUpperCase();
  let where = '';
  if (c.kind === 'ble') where = c.bleAddress;
  else if (c.kind === 'serial') where = c.port || t('No serial port selected');
  else if (c.kind === 'loopback') where = t('Local loopback');
  else where = s ? s.id : '';
  return where ? `${kind} · ${where}` : kind;
}

interface Props {
  session: SessionSnapshot | undefined;
  creating: boolean;
  editor: Config;
  busy: string | null;
  preview: boolean;
  toolsOpen: boolean;
  onToggleTools(): void;
  onConnect(): void;
  onDisconnect(): void;
  onOpenSettings(): void;
}

export function Header(p: Props) {
  const s = p.session;
  const config = s ? s.config : p.editor;
  const state = s?.state ?? 'disconnected';
  const connecting = p.busy === 'connect' || state === 'connecting';
  const connected = state === 'connected';
  const title = p.creating ? t('Ready to start debugging?') : s?.config.name || 'Tarnwick';
  let label = t('Connect device');
  if (connecting) label = t('Connecting');
  else if (connected) label = t('Disconnect');
  const disabled = p.preview || p.busy !== null || state === 'connecting' || (!connected && configInvalid(p.editor));
  return (
    <header className="header">
      <div className="header-title">
        <h1>{title}</h1>
        <div className="header-sub">
          <span>{subtitle(s, config)}</span>
          {s && (
            <span className={`state-pill ${state}`}>
              <span className={`status-dot ${state}`} aria-hidden="true" />
              {stateLabel(state)}
            </span>
          )}
        </div>
      </div>
      <div className="header-actions">
        <button
          type="button"
          className={connected ? 'secondary connect-btn' : 'primary connect-btn'}
          disabled={disabled}
          aria-busy={connecting}
          onClick={connected ? p.onDisconnect : p.onConnect}
        >
          {label}
        </button>
        <button
          type="button"
          className={`ghost icon-btn${p.toolsOpen ? ' pressed' : ''}`}
          aria-pressed={p.toolsOpen}
          aria-label={t('Tools panel')}
          title={t('Tools panel')}
          onClick={p.onToggleTools}
        >
          <Icon name="panel" />
        </button>
        <button type="button" className="ghost icon-btn" aria-label={t('Settings')} title={t('Settings')} onClick={p.onOpenSettings}>
          <Icon name="settings" />
        </button>
      </div>
    </header>
  );
}
