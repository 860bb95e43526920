import { useRef, useState } from 'react';
import type { Bridge } from '../api/bridge';
import type { SendFormat, SendRequest, SessionSnapshot } from '../api/types';
import { defaultDraft } from '../api/types';
import { t } from '../i18n/i18n';
import { itemKey, type ComposerRow, type SequenceItem } from '../state';
import { Icon } from './Icon';
import { NumberField } from './NumberField';

// Sequence files hold delays of 0..3600000 ms.
const MAX_DELAY_MS = 3600000;

interface Props {
  bridge: Bridge;
  session: SessionSnapshot | undefined;
  row: ComposerRow;
  update(fn: (r: ComposerRow) => ComposerRow): void;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onNotice(text: string): void;
  legacy: boolean;
}

export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  if (from === to || from < 0 || from >= list.length || to < 0 || to >= list.length) return [...list];
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

function plain(items: SequenceItem[]): SendRequest[] {
  return items.map(({ text, format, encoding, lineEnding, delayMS }) => ({ text, format, encoding, lineEnding, delayMS }));
}

export function SequencePanel({ bridge, session, row, update, runAction, onNotice, legacy }: Props) {
  const [fill, setFill] = useState(true);
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [dragOver, setDragOver] = useState<number | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const gripRefs = useRef(new Map<number, HTMLButtonElement>());
  const items = row.items;
  const jobRunning = session?.jobRunning ?? false;
  const canRun = !!session && session.state === 'connected' && items.length > 0 && !legacy && !jobRunning;

  const setItems = (fn: (items: SequenceItem[]) => SequenceItem[]) => update((r) => ({ ...r, items: fn(r.items) }));
  const add = () =>
    setItems((list) => [
      ...list,
      { key: itemKey(), ...defaultDraft() },
    ]);
  const patch = (key: number, p: Partial<SequenceItem>) => setItems((list) => list.map((it) => (it.key === key ? { ...it, ...p } : it)));
  const replace = (list: unknown) => {
    if (!Array.isArray(list) || list.length === 0) return;
    setItems(() => (list as SendRequest[]).map((it) => ({ ...it, key: itemKey() })));
  };

  const importSequence = async () => {
    if (bridge.kind === 'http') {
      fileRef.current?.click();
      return;
    }
    const list = await runAction(() => bridge.call<SendRequest[] | null>('ImportSequence'));
    replace(list);
  };
  const importFile = async (file: File) => {
    const text = await file.text();
    const list = await runAction(() => bridge.call<SendRequest[] | null>('ImportSequenceText', text));
    replace(list);
  };
  const exportSequence = async () => {
    const path = await runAction(() => bridge.call<string>('ExportSequence', plain(items)));
    if (typeof path === 'string' && path !== '') onNotice(t('Sequence saved: {path}', { path }));
  };
  const run = () =>
    session && void runAction(() => bridge.call('StartJob', session.id, { instructions: plain(items), repeat: row.sequenceRepeat, intervalMS: 0 }));
  const stop = () => session && void runAction(() => bridge.call('StopJob', session.id));

  const move = (from: number, to: number) => {
    if (to < 0 || to >= items.length) return;
    const key = items[from].key;
    setItems((list) => moveItem(list, from, to));
    requestAnimationFrame(() => gripRefs.current.get(key)?.focus());
  };

  return (
    <div className="sequence">
      <input
        ref={fileRef}
        type="file"
        accept=".json,application/json"
        hidden
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          if (f) void importFile(f);
        }}
      />
      {items.length === 0 ? (
        <div className="empty-panel">
          <p className="empty-title">{t('Build a command sequence')}</p>
          <div className="row-buttons">
            <button type="button" className="primary" onClick={add}>
              {t('Add command')}
            </button>
            <button type="button" onClick={() => void importSequence()}>
              {t('Import')}
            </button>
          </div>
        </div>
      ) : (
        <>
          <label className="check">
            <input type="checkbox" checked={fill} onChange={(e) => setFill(e.target.checked)} />
            {t('Fill composer when selecting a command')}
          </label>
          <ol className="seq-list">
            {items.map((it, i) => (
              <li
                key={it.key}
                className={`seq-item${dragOver === i ? ' drop' : ''}${dragFrom === i ? ' dragging' : ''}`}
                onDragOver={(e) => {
                  if (dragFrom === null) return;
                  e.preventDefault();
                  setDragOver(i);
                }}
                onDrop={(e) => {
                  e.preventDefault();
                  if (dragFrom !== null) setItems((list) => moveItem(list, dragFrom, i));
                  setDragFrom(null);
                  setDragOver(null);
                }}
                onFocus={() => {
                  if (fill) update((r) => ({ ...r, draft: { ...r.draft, text: it.text, format: it.format, encoding: it.encoding, lineEnding: it.lineEnding } }));
                }}
              >
                <button
                  type="button"
                  className="ghost icon-btn grip"
                  draggable
                  ref={(el) => {
                    if (el) gripRefs.current.set(it.key, el);
                    else gripRefs.current.delete(it.key);
                  }}
                  aria-label={t('Move command {number} (arrow keys)', { number: i + 1 })}
                  onDragStart={(e) => {
                    setDragFrom(i);
                    e.dataTransfer.effectAllowed = 'move';
                    e.dataTransfer.setData('text/plain', String(i));
                  }}
                  onDragEnd={() => {
                    setDragFrom(null);
                    setDragOver(null);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === 'ArrowUp') move(i, i - 1);
                    else if (e.key === 'ArrowDown') move(i, i + 1);
                    else return;
                    e.preventDefault();
                  }}
                >
                  <Icon name="grip" />
                </button>
                <span className="seq-num">{i + 1}</span>
                <input
                  className="seq-text mono"
                  aria-label={t('Command {number}', { number: i + 1 })}
                  value={it.text}
                  onChange={(e) => patch(it.key, { text: e.target.value })}
                />
                <select aria-label={t('Format')} value={it.format} onChange={(e) => patch(it.key, { format: e.target.value as SendFormat })}>
                  <option value="text">{t('Text')}</option>
                  <option value="hex">HEX</option>
                </select>
                <label className="delay">
                  <NumberField min={0} max={MAX_DELAY_MS} aria-label={t('Delay (ms)')} value={it.delayMS} onValue={(v) => patch(it.key, { delayMS: v })} />
                  <span className="muted">ms</span>
                </label>
                <button
                  type="button"
                  className="ghost icon-btn"
                  aria-label={t('Delete command {number}', { number: i + 1 })}
                  onClick={() => setItems((list) => list.filter((x) => x.key !== it.key))}
                >
                  <Icon name="trash" />
                </button>
              </li>
            ))}
          </ol>
          <div className="row-buttons">
            <button type="button" onClick={add}>
              {t('Add command')}
            </button>
            <button type="button" onClick={() => void importSequence()}>
              {t('Import')}
            </button>
            <button type="button" onClick={() => void exportSequence()}>
              {t('Export')}
            </button>
          </div>
        </>
      )}
      <div className="run-bar">
        <label className="inline-field">
          {t('Repeat count')}
          <NumberField min={0} value={row.sequenceRepeat} onValue={(v) => update((r) => ({ ...r, sequenceRepeat: v }))} />
        </label>
        <span className="muted small">{t('0 = continuous')}</span>
        <span className="spacer" />
        {jobRunning ? (
          <button type="button" className="danger" onClick={stop}>
            {t('Stop task')}
          </button>
        ) : (
          <button type="button" className="primary" disabled={!canRun} onClick={run}>
            {t('Run sequence')}
          </button>
        )}
      </div>
    </div>
  );
}
