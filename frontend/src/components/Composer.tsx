import { useId, useMemo, useRef } from 'react';
import type { Bridge } from '../api/bridge';
import type { Encoding, LineEnding, SendRequest, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { validateHex } from '../logic/hex';
import { pushHistory } from '../logic/lines';
import type { ComposerRow } from '../state';
import { ModeSwitch } from './protocol/ModeSwitch';
import { NumberField } from './NumberField';

interface Props {
  bridge: Bridge;
  session: SessionSnapshot | undefined;
  row: ComposerRow;
  update(fn: (r: ComposerRow) => ComposerRow): void;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onNotice(text: string): void;
  connected: boolean;
  legacy: boolean;
}

export const LINE_ENDINGS: [LineEnding, string][] = [
  ['none', 'No line ending'],
  ['crlf', 'CRLF'],
  ['lf', 'LF'],
  ['cr', 'CR'],
];

export function draftProblem(d: SendRequest): string {
  if (d.format !== 'hex') return '';
  const p = validateHex(d.text);
  return p ? t(p.key, p.params) : '';
}

export function draftSendable(d: SendRequest): boolean {
  if (d.format === 'hex') return validateHex(d.text) === null && /[0-9a-fA-F]/.test(d.text);
  return d.text !== '';
}

export function Composer({ bridge, session, row, update, runAction, onNotice, connected, legacy }: Props) {
  const draft = row.draft;
  const problem = useMemo(() => draftProblem(draft), [draft]);
  const ids = useId();
  const areaRef = useRef<HTMLTextAreaElement>(null);
  const jobRunning = session?.jobRunning ?? false;
  const canSend = !!session && connected && !jobRunning && !legacy && draftSendable(draft);
  const lines = Math.max(2, Math.min(8, draft.text.split('\n').length));

  const setDraft = (patch: Partial<SendRequest>) => update((r) => ({ ...r, draft: { ...r.draft, ...patch } }));

  const send = async () => {
    if (!session || !canSend) return;
    const d = draft;
    const ok = await runAction(async () => {
      if (row.repeat) {
        await bridge.call('StartJob', session.id, {
          instructions: [{ ...d, delayMS: 0 }],
          repeat: row.repeatCount,
          intervalMS: row.repeatInterval,
        });
      } else {
        await bridge.call('Send', session.id, d);
      }
      return true;
    });
    if (ok) update((r) => ({ ...r, history: pushHistory(r.history, d.text) }));
  };

  const stop = () => session && void runAction(() => bridge.call('StopJob', session.id));

  return (
    <section className="composer" aria-label={t('Send')}>
      {legacy && session && (
        <div className="notice warn guard">
          <span>{t('This connection is held by the retired ZOLVA binding; sending is blocked until it is detached.')}</span>
          <button type="button" onClick={() => void runAction(() => bridge.call('DetachLegacyProtocol', session.id))}>
            {t('Detach legacy binding')}
          </button>
        </div>
      )}
      <div className="composer-bar">
        {session && <ModeSwitch mode="raw" onMode={(mode) => update((r) => ({ ...r, mode }))} />}
        <div className="segmented" role="group" aria-label={t('Format')}>
          {(['text', 'hex'] as const).map((f) => (
            <button key={f} type="button" className={draft.format === f ? 'on' : ''} aria-pressed={draft.format === f} onClick={() => setDraft({ format: f })}>
              {f === 'text' ? t('Text') : 'HEX'}
            </button>
          ))}
        </div>
        <select aria-label={t('Send encoding')} value={draft.encoding} disabled={draft.format === 'hex'} onChange={(e) => setDraft({ encoding: e.target.value as Encoding })}>
          <option value="utf8">UTF-8</option>
          <option value="ascii">ASCII</option>
          <option value="gbk">GBK</option>
        </select>
        <select aria-label={t('Line ending')} value={draft.lineEnding} onChange={(e) => setDraft({ lineEnding: e.target.value as LineEnding })}>
          {LINE_ENDINGS.map(([v, label]) => (
            <option key={v} value={v}>
              {t(label)}
            </option>
          ))}
        </select>
        <select
          aria-label={t('Send history')}
          value=""
          disabled={row.history.length === 0}
          onChange={(e) => {
            const i = Number(e.target.value);
            if (Number.isInteger(i) && row.history[i] !== undefined) setDraft({ text: row.history[i] });
          }}
        >
          <option value="">{row.history.length ? t('History ({count})', { count: row.history.length }) : t('No history')}</option>
          {row.history.map((h, i) => (
            <option key={`${i}:${h}`} value={i}>
              {[...h].slice(0, 50).join('')}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="ghost"
          disabled={row.history.length === 0}
          onClick={() => {
            update((r) => ({ ...r, history: [] }));
            onNotice(t('Send history cleared. The current draft is unchanged.'));
          }}
        >
          {t('Clear history')}
        </button>
      </div>
      <div className="composer-main">
        <textarea
          ref={areaRef}
          className={`draft${problem ? ' invalid' : ''}`}
          rows={lines}
          value={draft.text}
          spellCheck={false}
          aria-label={t('Message to send')}
          aria-invalid={problem !== ''}
          aria-describedby={problem ? `${ids}-problem` : undefined}
          placeholder={draft.format === 'hex' ? t('HEX bytes, for example 01 03 00 00 00 0A') : t('Text to send (Ctrl+Enter sends)')}
          onChange={(e) => setDraft({ text: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {jobRunning ? (
          <button type="button" className="danger send-btn" onClick={stop}>
            {t('Stop')}
          </button>
        ) : (
          <button type="button" className="primary send-btn" disabled={!canSend} onClick={() => void send()}>
            {t('Send')}
          </button>
        )}
      </div>
      {/* One line kept under the text box: the HEX check's message, and repeat sending beside
          the Send button it changes. */}
      <div className="composer-foot">
        <div className="composer-msg" id={`${ids}-problem`} aria-live="polite">
          {problem}
        </div>
        <div className="repeat">
          <label className="check">
            <input type="checkbox" checked={row.repeat} onChange={(e) => update((r) => ({ ...r, repeat: e.target.checked }))} />
            {t('Repeat send')}
          </label>
          {row.repeat && (
            <>
              <label className="inline-field">
                {t('Interval (ms)')}
                <NumberField min={1} value={row.repeatInterval} onValue={(v) => update((r) => ({ ...r, repeatInterval: v }))} />
              </label>
              <label className="inline-field">
                {t('Count (0 = continuous)')}
                <NumberField min={0} value={row.repeatCount} onValue={(v) => update((r) => ({ ...r, repeatCount: v }))} />
              </label>
            </>
          )}
        </div>
      </div>
    </section>
  );
}
