import { useEffect, useRef, useState } from 'react';
import type { SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { badgeText, type UnreadMark } from '../logic/unread';
import { Icon, kindIcon } from './Icon';

export function sessionSubtitle(s: { config: SessionSnapshot['config'] }): string {
  const c = s.config;
  if (c.kind === 'ble') return t('BLE');
  if (c.kind === 'loopback') return t('Loopback');
  if (c.kind === 'sim-at') return t('AT text temperature sensor');
  if (c.kind === 'sim-binary') return t('Binary temperature sensor');
  return c.port || t('No serial port selected');
}

export function stateLabel(state: string): string {
  switch (state) {
    case 'connected':
      return t('Connected');
    case 'connecting':
      return t('Connecting');
    case 'error':
      return t('Error');
    default:
      return t('Disconnected');
  }
}

interface Props {
  sessions: SessionSnapshot[];
  selected: string;
  unread: Record<string, UnreadMark>;
  collapsed: boolean;
  busy: boolean;
  onToggle(): void;
  onSelect(id: string): void;
  onNew(): void;
  onDelete(id: string): void;
  onOpenLibrary(): void;
  onOpenSettings(): void;
  onDialog(open: boolean): void;
}

export function Sidebar(p: Props) {
  const [confirm, setConfirm] = useState<string | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);

  useEffect(() => {
    p.onDialog(confirm !== null);
    if (confirm !== null) cancelRef.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [confirm]);

  const close = () => {
    setConfirm(null);
    returnFocus.current?.focus();
  };

  if (p.collapsed) {
    return (
      <nav className="rail" aria-label={t('Sessions')}>
        <button type="button" className="rail-btn" onClick={p.onToggle} aria-label={t('Expand sidebar')} title={t('Expand sidebar')}>
          <Icon name="expand" />
        </button>
        <button type="button" className="rail-btn" onClick={p.onNew} aria-label={t('New connection')} title={t('New connection')}>
          <Icon name="plus" />
        </button>
        <button type="button" className="rail-btn" onClick={p.onOpenLibrary} aria-label={t('Protocol library')} title={t('Protocol library')}>
          <Icon name="library" />
        </button>
        <div className="rail-sessions">
          {p.sessions.map((s) => {
            const count = p.unread[s.id]?.count ?? 0;
            return (
              <button
                type="button"
                key={s.id}
                className={`rail-btn session-rail${s.id === p.selected ? ' active' : ''}`}
                onClick={() => p.onSelect(s.id)}
                aria-label={`${s.config.name || s.id} · ${stateLabel(s.state)}${count ? ` · ${t('{count} unread', { count })}` : ''}`}
                aria-current={s.id === p.selected ? 'true' : undefined}
                title={s.config.name || s.id}
              >
                <Icon name={kindIcon(s.config.kind)} />
                <span className={`status-dot ${s.state}`} aria-hidden="true" />
                {count > 0 && <span className="badge">{badgeText(count)}</span>}
              </button>
            );
          })}
        </div>
        <button type="button" className="rail-btn" onClick={p.onOpenSettings} aria-label={t('Settings')} title={t('Settings')}>
          <Icon name="settings" />
        </button>
      </nav>
    );
  }

  const pending = p.sessions.find((s) => s.id === confirm);
  return (
    <nav className="sidebar" aria-label={t('Sessions')}>
      <div className="brand">
        <img src="./brand-mark.svg" alt="" width={22} height={22} />
        <span className="brand-name">Tarnwick</span>
        <button type="button" className="ghost icon-btn" onClick={p.onToggle} aria-label={t('Collapse sidebar')} title={t('Collapse sidebar')}>
          <Icon name="collapse" />
        </button>
      </div>
      <button type="button" className="primary new-conn" onClick={p.onNew}>
        <Icon name="plus" /> {t('New connection')}
      </button>
      <ul className="session-list">
        {p.sessions.length === 0 && <li className="empty-note">{t('No sessions yet.')}</li>}
        {p.sessions.map((s) => {
          const count = p.unread[s.id]?.count ?? 0;
          const name = s.config.name || s.id;
          return (
            <li key={s.id} className={`session-item${s.id === p.selected ? ' active' : ''}`}>
              <button
                type="button"
                className="session-main"
                onClick={() => p.onSelect(s.id)}
                aria-current={s.id === p.selected ? 'true' : undefined}
              >
                <span className={`status-dot ${s.state}`} role="img" aria-label={stateLabel(s.state)} />
                <span className="session-text">
                  <span className="session-name">{name}</span>
                  <span className="session-sub">{sessionSubtitle(s)}</span>
                </span>
                {count > 0 && (
                  <span className="badge" aria-label={t('{count} unread', { count })}>
                    {badgeText(count)}
                  </span>
                )}
              </button>
              <button
                type="button"
                className="ghost icon-btn session-del"
                aria-label={t('Delete session “{name}”', { name })}
                title={t('Delete session')}
                onClick={(e) => {
                  returnFocus.current = e.currentTarget;
                  setConfirm(s.id);
                }}
              >
                <Icon name="trash" />
              </button>
              {confirm === s.id && pending && (
                <div
                  className="inline-confirm"
                  role="alertdialog"
                  aria-label={t('Delete session')}
                  onKeyDown={(e) => {
                    if (e.key === 'Escape') {
                      e.stopPropagation();
                      close();
                    }
                  }}
                >
                  <p>{t('Delete session “{name}”? Its connection will close.', { name })}</p>
                  <div className="row-buttons">
                    <button type="button" ref={cancelRef} onClick={close}>
                      {t('Cancel')}
                    </button>
                    <button
                      type="button"
                      className="danger"
                      disabled={p.busy}
                      onClick={() => {
                        setConfirm(null);
                        p.onDelete(s.id);
                      }}
                    >
                      {t('Delete session')}
                    </button>
                  </div>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <div className="sidebar-foot">
        <button type="button" className="ghost side-link" onClick={p.onOpenLibrary}>
          <Icon name="library" /> {t('Protocol library')}
        </button>
        <button type="button" className="ghost side-link" onClick={p.onOpenSettings}>
          <Icon name="settings" /> {t('Settings')}
        </button>
      </div>
    </nav>
  );
}
