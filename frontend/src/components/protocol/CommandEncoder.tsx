import { useEffect, useMemo, useRef, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import { list, type ProtocolCommandPrepared, type ProtocolCommandPreview, type ProtocolCommandRequest, type ProtocolCommandSendResult, type ProtocolLoopState, type ProtocolState } from '../../api/protocol';
import type { SendRequest } from '../../api/types';
import { t } from '../../i18n/i18n';
import type { CommandDef } from '../../logic/packageView';
import { errorText } from '../../logic/util';
import { LOOP_COUNT, LOOP_INTERVAL, wholeInRange, type ProtocolDraft, type ProtocolRow } from './draft';
import { DiagnosticLines } from './Lists';
import type { ActionOutcome } from './useProtocolState';

export const PREVIEW_DELAY_MS = 200;
export const STALE_TEXT = 'Session, generation or package changed. Review or generate the preview again.';
const UNKNOWN_OUTCOME = 'Write outcome cannot be confirmed; a write may have occurred. No automatic retry; inspect this connection’s log.';

interface Props {
  bridge: Bridge;
  state: ProtocolState;
  connected: boolean;
  jobRunning: boolean;
  commands: CommandDef[];
  sequence: { min: number; max: number };
  row: ProtocolRow;
  setRow(fn: (r: ProtocolRow) => ProtocolRow): void;
  busy: boolean;
  act<T>(fn: () => Promise<T>): Promise<ActionOutcome<T>>;
  onFillRaw(request: SendRequest, sequence: number): void;
}

export function resetArgs(cmd: CommandDef | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const a of cmd?.args ?? []) out[a.name] = String(a.min);
  return out;
}

// The request the draft stands for, or null while a field is not acceptable.
export function buildRequest(state: ProtocolState, draft: ProtocolDraft, cmd: CommandDef | undefined, seqRange: { min: number; max: number }): ProtocolCommandRequest | null {
  if (!cmd || !state.sessionID || !(state.generation > 0) || !state.packageHash || !state.instanceID) return null;
  const args: Record<string, number> = {};
  for (const a of cmd.args) {
    const v = wholeInRange(draft.args[a.name] ?? '', a.min, a.max);
    if (v === null) return null;
    args[a.name] = v;
  }
  let sequence = 0;
  if (draft.seqMode === 'manual') {
    const v = wholeInRange(draft.sequence, seqRange.min, seqRange.max);
    if (v === null) return null;
    sequence = v;
  }
  return {
    previewToken: '',
    sessionID: state.sessionID,
    generation: state.generation,
    packageHash: state.packageHash,
    instanceID: state.instanceID,
    command: cmd.id,
    args,
    seqMode: draft.seqMode,
    sequence,
    format: draft.format,
  };
}

export function previewMatches(p: ProtocolCommandPreview, r: ProtocolCommandRequest): boolean {
  return p.sessionID === r.sessionID && p.generation === r.generation && p.packageHash === r.packageHash && p.instanceID === r.instanceID;
}

export function previewUsable(p: ProtocolCommandPreview | null, r: ProtocolCommandRequest | null): boolean {
  if (!p || !r || !previewMatches(p, r) || !p.previewToken) return false;
  if (!/^(?:[0-9a-fA-F]{2})+$/.test(p.hex ?? '')) return false;
  return !list(p.diagnostics).some((d) => d.severity === 'error');
}

const compact = (hex: string) => hex.replace(/\s+/g, '').toLowerCase();
const spaced = (hex: string) => compact(hex).replace(/(..)(?=.)/g, '$1 ');

// Whether a prepared request is exactly what was previewed.
export function preparedMatches(prep: ProtocolCommandPrepared, preview: ProtocolCommandPreview, format: 'text' | 'hex'): boolean {
  const p = prep?.preview;
  const r = prep?.request;
  if (!p || !r) return false;
  if (p.sequence !== preview.sequence || compact(p.hex) !== compact(preview.hex) || p.text !== preview.text) return false;
  if (r.encoding !== 'utf8' || r.lineEnding !== 'none') return false;
  if (format === 'text') return r.format === 'text' && r.text === preview.text;
  return r.format === 'hex' && compact(r.text) === compact(preview.hex);
}

export function CommandEncoder(p: Props) {
  const { state, row } = p;
  const draft = row.draft;
  const cmd = p.commands.find((c) => c.id === draft.command) ?? p.commands[0];
  const observing = state.status === 'observing';
  const [preview, setPreview] = useState<ProtocolCommandPreview | null>(null);
  const [updating, setUpdating] = useState(false);
  const [message, setMessage] = useState('');
  const [fallback, setFallback] = useState('');
  const [error, setError] = useState('');
  const [nonce, setNonce] = useState(0);
  const serial = useRef(0);

  const setDraft = (patch: Partial<ProtocolDraft>) => p.setRow((r) => ({ ...r, draft: { ...r.draft, ...patch } }));

  // A command the package does not declare (or none yet) becomes its first command.
  useEffect(() => {
    if (cmd && draft.command !== cmd.id) setDraft({ command: cmd.id, args: resetArgs(cmd), format: 'text' });
  });

  const request = useMemo(() => buildRequest(state, draft, cmd, p.sequence), [state, draft, cmd, p.sequence]);
  const key = request ? JSON.stringify(request) : '';

  useEffect(() => {
    setPreview(null);
    setMessage('');
    serial.current++;
    if (!request || !observing || p.jobRunning || p.busy) {
      setUpdating(false);
      return;
    }
    const mine = serial.current;
    const asked = request;
    setUpdating(true);
    const timer = window.setTimeout(async () => {
      try {
        const got = await p.bridge.call<ProtocolCommandPreview>('PreviewProtocolCommand', asked);
        if (mine !== serial.current) return;
        if (!got || !previewMatches(got, asked)) {
          setMessage(t('No valid preview; check the arguments or decoder state.'));
          return;
        }
        setError('');
        if (asked.format === 'text' && !got.textAvailable) {
          setFallback(`${t('These bytes cannot be represented safely and losslessly as TEXT; using HEX.')}${got.textReason ? ` ${got.textReason}` : ''}`);
          setDraft({ format: 'hex' });
          return;
        }
        setPreview(got);
      } catch (e) {
        if (mine === serial.current) setError(errorText(e));
      } finally {
        if (mine === serial.current) setUpdating(false);
      }
    }, PREVIEW_DELAY_MS);
    return () => window.clearTimeout(timer);
    // The key stands for the request; the request object itself changes on every state read.
  }, [key, observing, p.jobRunning, p.busy, nonce]);

  const usable = previewUsable(preview, request);
  const manual = draft.seqMode === 'manual';
  const loopOn = row.loop.enabled && !manual;
  const interval = wholeInRange(row.loop.interval, LOOP_INTERVAL[0], LOOP_INTERVAL[1]);
  const count = wholeInRange(row.loop.count, LOOP_COUNT[0], LOOP_COUNT[1]);
  const canSend = usable && !p.busy && !p.jobRunning && p.connected && (!loopOn || (interval !== null && count !== null));

  const committed = () => {
    setPreview(null);
    setNonce((n) => n + 1);
  };

  const send = async () => {
    if (!request || !preview || !canSend) return;
    const req = { ...request, previewToken: preview.previewToken };
    setError('');
    if (loopOn) {
      const out = await p.act(() => p.bridge.call<ProtocolLoopState>('StartProtocolLoop', req, interval, count));
      if (!out.ok && out.error) setError(out.error);
      committed();
      return;
    }
    const out = await p.act(() => p.bridge.call<ProtocolCommandSendResult>('SendProtocolCommand', req));
    if (!out.ok && out.error === '') return;
    let last: ProtocolRow['lastSend'];
    if (!out.ok) last = { status: 'unknown', text: `${t(UNKNOWN_OUTCOME)} ${out.error}` };
    else if (out.value?.status === 'sent') {
      last = { status: 'sent', text: t('Sequence {sequence}: wrote {bytes} bytes; this does not imply a device ACK.', { sequence: out.value.preview?.sequence ?? preview.sequence, bytes: out.value.writtenBytes }) };
    } else {
      last = { status: out.value?.status ?? 'unknown', text: out.value?.message ?? '', writtenBytes: out.value?.writtenBytes, requestedBytes: out.value?.requestedBytes };
    }
    p.setRow((r) => ({ ...r, lastSend: last }));
    committed();
  };

  const editAsRaw = async () => {
    if (!request || !preview || !usable) return;
    const shown = preview;
    const req = { ...request, previewToken: shown.previewToken };
    setError('');
    const out = await p.act(() => p.bridge.call<ProtocolCommandPrepared>('PrepareProtocolCommand', req));
    committed();
    if (!out.ok) {
      if (out.error) setError(out.error);
      return;
    }
    if (!preparedMatches(out.value, shown, req.format)) {
      setError(t(STALE_TEXT));
      return;
    }
    if (manual) setDraft({ sequence: String(out.value.preview.sequence) });
    p.onFillRaw({ ...out.value.request, delayMS: out.value.request.delayMS ?? 0 }, out.value.preview.sequence);
  };

  const last = row.lastSend;
  return (
    <div className="encoder">
      <div className="encoder-fields">
        <label className="inline-field">
          {t('Command')}
          <select value={cmd?.id ?? ''} onChange={(e) => { const next = p.commands.find((c) => c.id === e.target.value); setFallback(''); setDraft({ command: e.target.value, args: resetArgs(next), format: 'text' }); }}>
            {p.commands.map((c) => (
              <option key={c.id} value={c.id}>
                {c.id}
              </option>
            ))}
          </select>
        </label>
        <label className="inline-field">
          {t('Sequence')}
          <select value={draft.seqMode} onChange={(e) => setDraft({ seqMode: e.target.value as 'auto' | 'manual' })}>
            <option value="auto">{t('Automatic (recommended)')}</option>
            <option value="manual">{t('Manual')}</option>
          </select>
        </label>
        {manual && (
          <label className="inline-field">
            {t('Sequence ({min}…{max})', { min: p.sequence.min, max: p.sequence.max })}
            <input className="num" inputMode="numeric" aria-invalid={wholeInRange(draft.sequence, p.sequence.min, p.sequence.max) === null} value={draft.sequence} onChange={(e) => setDraft({ sequence: e.target.value })} />
          </label>
        )}
        {cmd?.args.map((a) => (
          <label className="inline-field" key={a.name}>
            <span className="mono">
              {a.name} ({a.min}…{a.max})
            </span>
            <input
              className="num"
              inputMode="numeric"
              aria-invalid={wholeInRange(draft.args[a.name] ?? '', a.min, a.max) === null}
              value={draft.args[a.name] ?? ''}
              onChange={(e) => setDraft({ args: { ...draft.args, [a.name]: e.target.value } })}
            />
          </label>
        ))}
        <div className="segmented" role="group" aria-label={t('Format')}>
          {(['text', 'hex'] as const).map((f) => (
            <button key={f} type="button" className={draft.format === f ? 'on' : ''} aria-pressed={draft.format === f} onClick={() => { setFallback(''); setDraft({ format: f }); }}>
              {f === 'text' ? 'TEXT' : 'HEX'}
            </button>
          ))}
        </div>
      </div>
      {/* The preview beside the buttons that act on it, as the raw composer's text box beside
          Send; notes and the loop settings share one line below. */}
      <div className="encoder-body">
        <div className="preview-card" aria-live="polite">
          {!observing ? (
            <span className="muted">{t('The decoder is not observing normally. Preview and preparation are disabled; check its state and reset if appropriate.')}</span>
          ) : preview ? (
            <>
              <div className="muted small">
                {preview === null ? '' : draft.format.toUpperCase()}
                {draft.seqMode === 'auto' && ` · ${t('Preview sequence: {sequence} (not reserved)', { sequence: preview.sequence })}`}
              </div>
              <div className="mono preview-bytes">{draft.format === 'text' ? preview.text : spaced(preview.hex)}</div>
              <DiagnosticLines diagnostics={preview.diagnostics} />
            </>
          ) : (
            <span className="muted">{message || (updating ? t('Updating preview…') : t('Waiting for a valid command preview'))}</span>
          )}
        </div>
        <div className="encoder-actions">
          <button type="button" className="primary" disabled={!canSend} onClick={() => void send()}>
            {loopOn ? t('Start loop') : t('Send command once')}
          </button>
          <button type="button" disabled={!usable || p.busy || p.jobRunning} onClick={() => void editAsRaw()}>
            {t('Edit as raw (do not send)')}
          </button>
        </div>
      </div>
      <div className="composer-foot">
        <div className="encoder-notes">
          {fallback && <div className="note busy">{fallback}</div>}
          {manual && <div className="note">{t('Loops require auto sequence. Manual sequence remains single-send.')}</div>}
          {error && (
            <div className="field-error" role="alert">
              {error}
            </div>
          )}
          {last && (
            <div className={`send-outcome ${last.status}`} role="status">
              {last.status === 'sent' ? (
                last.text
              ) : (
                <>
                  <strong>{t('Protocol write outcome')}</strong> <span className="mono">{last.status}</span>
                  {last.requestedBytes !== undefined && (
                    <span className="mono">
                      {' '}
                      {last.writtenBytes ?? 0}/{last.requestedBytes} B
                    </span>
                  )}{' '}
                  {last.text}
                </>
              )}
            </div>
          )}
        </div>
        <div className="repeat">
          <label className="check">
            <input type="checkbox" checked={loopOn} disabled={manual} onChange={(e) => p.setRow((r) => ({ ...r, loop: { ...r.loop, enabled: e.target.checked } }))} />
            {t('Loop command')}
          </label>
          {loopOn && (
            <>
              <label className="inline-field">
                {t('Interval ms')}
                <input className="num" inputMode="numeric" aria-invalid={interval === null} value={row.loop.interval} onChange={(e) => p.setRow((r) => ({ ...r, loop: { ...r.loop, interval: e.target.value } }))} />
              </label>
              <label className="inline-field">
                {t('Count (0 continuous)')}
                <input className="num" inputMode="numeric" aria-invalid={count === null} value={row.loop.count} onChange={(e) => p.setRow((r) => ({ ...r, loop: { ...r.loop, count: e.target.value } }))} />
              </label>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
