import { useEffect, useState } from 'react';
import type { Bridge } from '../api/bridge';
import type { Encoding, LogSelection, SessionSnapshot } from '../api/types';
import { t, tParts } from '../i18n/i18n';
import type { Grouping } from '../logic/lines';
import type { ViewMode, ViewOptions } from '../state';
import { LinkedView } from './LinkedView';
import { PlainLog } from './PlainLog';
import { RecordSelect } from './RecordSelect';

interface Props {
  bridge: Bridge;
  session: SessionSnapshot | undefined;
  view: ViewOptions;
  setView<K extends keyof ViewOptions>(key: K, value: ViewOptions[K]): void;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onNotice(text: string): void;
  onDeleteRecords(selection: LogSelection): Promise<boolean>;
  onAtBottom(atBottom: boolean): void;
  onDialog(open: boolean): void;
  onRowNeed?(px: number): void;
}

const MODES: [ViewMode, string][] = [
  ['both', 'Text + HEX'],
  ['text', 'Text'],
  ['hex', 'HEX'],
];

const GROUPINGS: [Grouping, string][] = [
  ['none', 'Group by receive batch'],
  ['CRLF', 'Split on CRLF'],
  ['LF', 'Split on LF'],
  ['CR', 'Split on CR'],
];

export function LogArea(p: Props) {
  const { session, view } = p;
  const [selecting, setSelecting] = useState(false);
  const [more, setMore] = useState(false);

  useEffect(() => setSelecting(false), [session?.id]);

  const saveLog = async () => {
    if (!session) return;
    const path = await p.runAction(() => p.bridge.call<string>('SaveLog', session.id));
    if (typeof path === 'string' && path !== '') p.onNotice(t('Current retained cache saved: {path}', { path }));
  };

  const toggle = (key: 'timestamps' | 'autoScroll', label: string) => (
    <button type="button" className={`toggle${view[key] ? ' on' : ''}`} aria-pressed={view[key]} onClick={() => p.setView(key, !view[key])}>
      {t(label)}
    </button>
  );

  return (
    <section className="log-area" aria-label={t('Log')}>
      <div className="log-toolbar" role="toolbar" aria-label={t('Log view options')}>
        <div className="segmented" role="group" aria-label={t('View mode')}>
          {MODES.map(([mode, label]) => (
            <button key={mode} type="button" aria-pressed={view.mode === mode} className={view.mode === mode ? 'on' : ''} onClick={() => p.setView('mode', mode)}>
              {t(label)}
            </button>
          ))}
        </div>
        <label className="inline-field">
          <span className="visually-hidden">{t('Receive encoding')}</span>
          <select value={view.encoding} onChange={(e) => p.setView('encoding', e.target.value as Encoding)} aria-label={t('Receive encoding')}>
            <option value="utf8">UTF-8</option>
            <option value="ascii">ASCII</option>
            <option value="gbk">GBK</option>
          </select>
        </label>
        {toggle('timestamps', 'Time')}
        {toggle('autoScroll', 'Auto scroll')}
        <button type="button" className={`toggle${selecting ? ' on' : ''}`} aria-pressed={selecting} disabled={!session} onClick={() => setSelecting((s) => !s)}>
          {selecting ? t('Done') : t('Select')}
        </button>
        <label className="switch">
          <input type="checkbox" role="switch" checked={more} onChange={(e) => setMore(e.target.checked)} />
          <span>{t('More options')}</span>
        </label>
        {/* Kept together at the end of the bar, also when a narrow bar wraps. */}
        <span className="toolbar-end">
          <button type="button" disabled={!session} onClick={() => void saveLog()}>
            {t('Save log')}
          </button>
          <button type="button" disabled={!session} onClick={() => session && void p.runAction(() => p.bridge.call('Clear', session.id))}>
            {t('Clear')}
          </button>
        </span>
      </div>
      {more && (
        <div className="log-toolbar secondary-bar" role="group" aria-label={t('More options')}>
          <label className="check">
            <input type="checkbox" checked={view.rxTint} onChange={(e) => p.setView('rxTint', e.target.checked)} />
            {t('RX row background')}
          </label>
          <label className="check">
            <input type="checkbox" checked={view.showSent} onChange={(e) => p.setView('showSent', e.target.checked)} />
            {t('Show sent data')}
          </label>
          <label className="inline-field">
            <span className="visually-hidden">{t('Receive line separator')}</span>
            <select
              aria-label={t('Receive line separator')}
              value={view.grouping}
              disabled={view.mode === 'both'}
              onChange={(e) => p.setView('grouping', e.target.value as Grouping)}
            >
              {GROUPINGS.map(([g, label]) => (
                <option key={g} value={g}>
                  {t(label)}
                </option>
              ))}
            </select>
          </label>
          <div className="segmented" role="group" aria-label={t('Log font size')}>
            <button type="button" aria-label={t('Smaller log font')} disabled={view.fontSize <= 10} onClick={() => p.setView('fontSize', Math.max(10, view.fontSize - 1))}>
              A−
            </button>
            <span className="font-size" aria-live="polite">
              {view.fontSize}px
            </span>
            <button type="button" aria-label={t('Larger log font')} disabled={view.fontSize >= 32} onClick={() => p.setView('fontSize', Math.min(32, view.fontSize + 1))}>
              A＋
            </button>
          </div>
        </div>
      )}
      {session && session.dropped > 0 && (
        <div className="notice warn" role="status">
          {/* One text node for the count, which changes on every poll while records are evicted. */}
          {tParts('{count} records were evicted. Saved logs contain only the retained cache; older records cannot be recovered.', {
            count: session.dropped,
          })}
        </div>
      )}
      {session && session.error && (
        <div className="notice error" role="alert">
          {session.error}
        </div>
      )}
      {!session ? (
        <div className="log-empty">
          <p className="log-empty-title">{t('No session selected')}</p>
          <p>{t('Set up a connection in the tools panel, save it, then connect.')}</p>
        </div>
      ) : selecting ? (
        <RecordSelect session={session} view={view} bridge={p.bridge} runAction={p.runAction} onNotice={p.onNotice} onDelete={p.onDeleteRecords} onDialog={p.onDialog} />
      ) : view.mode === 'both' ? (
        <LinkedView session={session} view={view} onAtBottom={p.onAtBottom} onRowNeed={p.onRowNeed} />
      ) : (
        <PlainLog session={session} view={view} onAtBottom={p.onAtBottom} />
      )}
    </section>
  );
}
