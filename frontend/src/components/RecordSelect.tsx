import { useEffect, useMemo, useRef, useState } from 'react';
import type { Bridge } from '../api/bridge';
import type { LogSelection, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { clockTime, recordText, spacedHex } from '../logic/lines';
import type { ViewOptions } from '../state';

interface Props {
  session: SessionSnapshot;
  view: ViewOptions;
  bridge: Bridge;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onNotice(text: string): void;
  onDelete(selection: LogSelection): Promise<boolean>;
  onDialog(open: boolean): void;
}

const keyOf = (generation: number, sequence: number) => `${generation}:${sequence}`;

export function RecordSelect({ session, view, bridge, runAction, onNotice, onDelete, onDialog }: Props) {
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const deleteBtn = useRef<HTMLButtonElement>(null);

  const list = useMemo(
    () => (view.showSent ? session.records : session.records.filter((r) => r.direction !== 'tx')),
    [session.records, view.showSent],
  );

  // Keys that left the retained records leave the selection too.
  useEffect(() => {
    setChosen((prev) => {
      if (prev.size === 0) return prev;
      const present = new Set(session.records.map((r) => keyOf(r.generation, r.sequence)));
      const next = new Set([...prev].filter((k) => present.has(k)));
      return next.size === prev.size ? prev : next;
    });
  }, [session.records]);

  useEffect(() => {
    onDialog(confirming);
    if (confirming) confirmRef.current?.focus();
  }, [confirming, onDialog]);

  const selection = (): LogSelection => ({
    sessionID: session.id,
    expectedGeneration: session.generation,
    keys: [...chosen].map((k) => {
      const [generation, sequence] = k.split(':').map(Number);
      return { generation, sequence };
    }),
  });

  const exportSelected = async () => {
    const path = await runAction(() => bridge.call<string>('SaveSelectedLog', selection()));
    if (typeof path === 'string' && path !== '') onNotice(t('Current retained cache saved: {path}', { path }));
  };

  const closeConfirm = () => {
    setConfirming(false);
    deleteBtn.current?.focus();
  };

  const toggle = (k: string) =>
    setChosen((prev) => {
      const next = new Set(prev);
      if (next.has(k)) next.delete(k);
      else next.add(k);
      return next;
    });

  return (
    <div className="log-body record-select">
      <div className="select-bar">
        <button type="button" onClick={() => setChosen(new Set(list.map((r) => keyOf(r.generation, r.sequence))))} disabled={list.length === 0}>
          {t('Select all retained records')}
        </button>
        <span className="select-count" role="status" aria-live="polite">
          {t('{count} selected', { count: chosen.size })}
        </span>
        <span className="spacer" />
        <button type="button" disabled={chosen.size === 0} onClick={() => void exportSelected()}>
          {t('Export selected')}
        </button>
        <button type="button" className="danger" ref={deleteBtn} disabled={chosen.size === 0} onClick={() => setConfirming(true)}>
          {t('Delete selected')}
        </button>
      </div>
      <ul className="log-scroll select-list" aria-label={t('Retained records')}>
        {list.map((r) => {
          const k = keyOf(r.generation, r.sequence);
          const dir = r.direction === 'tx' ? 'tx' : 'rx';
          const text = recordText(r, view.encoding);
          return (
            <li key={k} className={`select-row ${dir}${chosen.has(k) ? ' sel' : ''}`}>
              <label>
                <input type="checkbox" checked={chosen.has(k)} onChange={() => toggle(k)} />
                <span className={`c-dir ${dir}`}>{dir.toUpperCase()}</span>
                <span className="c-seq wide">
                  #{r.sequence} · G{r.generation}
                </span>
                <span className="c-time">{clockTime(r.time)}</span>
                {view.mode !== 'hex' && <span className="c-data">{text}</span>}
                {view.mode !== 'text' && <span className="c-data hex">{spacedHex(r.hex)}</span>}
              </label>
            </li>
          );
        })}
      </ul>
      {confirming && (
        <div className="modal-backdrop">
          <div
            className="modal"
            role="dialog"
            aria-modal="true"
            aria-labelledby="del-title"
            onKeyDown={(e) => {
              if (e.key === 'Escape') closeConfirm();
              if (e.key === 'Tab') {
                const items = [...(e.currentTarget.querySelectorAll('button') as NodeListOf<HTMLButtonElement>)];
                const idx = items.indexOf(document.activeElement as HTMLButtonElement);
                const next = e.shiftKey ? (idx <= 0 ? items.length - 1 : idx - 1) : idx >= items.length - 1 ? 0 : idx + 1;
                items[next]?.focus();
                e.preventDefault();
              }
            }}
          >
            <h2 id="del-title">
              {t('Delete selected log records?')} ({chosen.size})
            </h2>
            <p>{t('Protocol results and byte counters remain. The deletion cannot be undone.')}</p>
            <div className="row-buttons">
              <button type="button" ref={confirmRef} onClick={closeConfirm}>
                {t('Cancel')}
              </button>
              <button
                type="button"
                className="danger"
                onClick={async () => {
                  setConfirming(false);
                  const ok = await onDelete(selection());
                  if (ok) setChosen(new Set());
                  deleteBtn.current?.focus();
                }}
              >
                {t('Delete selected')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
