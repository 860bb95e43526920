import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import { list, type CandidatePage, type ProtocolPreference, type ProtocolState, type Summary } from '../../api/protocol';
import type { SendRequest, SessionSnapshot } from '../../api/types';
import { t } from '../../i18n/i18n';
import { encoderUsable, readPackage } from '../../logic/packageView';
import { errorText } from '../../logic/util';
import { CommandEncoder, STALE_TEXT } from './CommandEncoder';
import { newProtocolRow, type ProtocolRow } from './draft';
import { LoopCard } from './LoopCard';
import { ModeSwitch } from './ModeSwitch';
import { ReviewPane } from './ReviewPane';
import { useInspection } from './useInspection';
import type { ProtocolController } from './useProtocolState';
import { PAGE_SIZE } from './LibraryDialog';

interface Props {
  bridge: Bridge;
  session: SessionSnapshot;
  proto: ProtocolController;
  row: ProtocolRow | undefined;
  setRow(fn: (r: ProtocolRow) => ProtocolRow): void;
  catalogVersion: number;
  onFillRaw(request: SendRequest, sequence: number): void;
  onMode(mode: 'raw' | 'protocol'): void;
}

export function badgeOf(status: string): [string, string] {
  if (status === 'observing') return ['Observing', 'ok'];
  if (status === 'paused') return ['Paused', 'warn'];
  if (status === 'failed' || status === 'error') return ['Error', 'bad'];
  return ['Disabled', 'off'];
}

export const UNSAFE_PACKAGE = "This package's integer range or command definition cannot be represented safely by the frontend. Encoding preview is unavailable; passive decoding is unaffected.";

// The composer's protocol mode for one session.
export function ProtocolComposer({ bridge, session, proto, row, setRow, catalogVersion, onFillRaw, onMode }: Props) {
  const state = proto.state;
  const protoRow = row ?? newProtocolRow();
  const [candidates, setCandidates] = useState<Summary[]>([]);
  const [pref, setPref] = useState<ProtocolPreference | null>(null);
  const [error, setError] = useState('');
  const [manage, setManage] = useState(false);
  const [reviewed, setReviewed] = useState('');
  const loadSerial = useRef(0);

  // Candidates and the preference: on entering, on switching session and after the library closed.
  useEffect(() => {
    const mine = ++loadSerial.current;
    setPref(null);
    Promise.all([bridge.call<CandidatePage>('ProtocolCandidates', '', PAGE_SIZE), bridge.call<ProtocolPreference>('ProtocolPreference', session.id)]).then(
      ([page, p]) => {
        if (mine !== loadSerial.current) return;
        setCandidates(list(page?.items));
        setPref(p && p.sessionID === session.id ? p : null);
      },
      (e) => mine === loadSerial.current && setError(errorText(e)),
    );
  }, [bridge, session.id, catalogVersion]);

  const enabled = !!state?.enabled;
  const legacy = (state?.legacyProtocol ?? session.config.protocol ?? '') !== '';
  const targetID = enabled ? state!.candidateID : (pref?.candidateID ?? '');
  const targetHash = enabled ? state!.packageHash : (pref?.reviewedHash ?? '');
  const target = useInspection(bridge, targetID, targetHash, catalogVersion);
  // The session's active package (the last one enabled) is the comparison baseline.
  const activeID = state && state.candidateID && state.packageHash ? state.candidateID : '';
  const active = useInspection(bridge, activeID === targetID ? '' : activeID, state?.packageHash ?? '', catalogVersion);
  const baseline = activeID ? (activeID === targetID ? (target.inspection?.pkgJSON ?? null) : (active.inspection?.pkgJSON ?? null)) : null;
  const view = useMemo(() => readPackage(target.inspection?.pkgJSON ?? ''), [target.inspection]);

  const insp = target.inspection;
  const identKey = insp ? JSON.stringify([session.id, session.generation, state?.generation ?? 0, insp.summary.id, insp.summary.packageHash]) : '';
  useEffect(() => setReviewed(''), [identKey]);

  const choosePreference = async (id: string) => {
    setError('');
    const c = candidates.find((x) => x.id === id);
    const out = await proto.act(() => bridge.call<ProtocolPreference>('SetProtocolPreference', session.id, c?.id ?? '', c?.packageHash ?? ''));
    if (out.ok) {
      if (out.value?.sessionID === session.id) setPref(out.value);
    } else if (out.error) setError(out.error);
  };

  const lifecycle = async (method: 'DisableProtocol' | 'ResetProtocol') => {
    if (!state) return;
    setError('');
    const out = await proto.act(() => bridge.call<ProtocolState>(method, session.id, state.generation));
    if (out.ok) proto.apply(out.value);
    else if (out.error) setError(out.error);
    setManage(false);
  };

  const detach = async () => {
    setError('');
    const out = await proto.act(() => bridge.call('DetachLegacyProtocol', session.id));
    if (!out.ok && out.error) setError(out.error);
  };

  const enableBlock = (): string => {
    if (!insp || !state) return '';
    if (session.state !== 'connected') return t('Connect successfully before explicitly enabling passive decoding.');
    if (state.enabled) return t('Disable the active decoder before reviewing and enabling another package.');
    if (legacy) return t('Detach the legacy ZOLVA binding before enabling a protocol package.');
    if (insp.summary.packageHash !== insp.artifact?.packageHash) return t('The stored report belongs to another package; this candidate cannot be enabled.');
    if (insp.artifact?.report?.status !== 'passed') return t('Only a candidate whose stored report passed can be enabled.');
    if (list(insp.diagnostics).some((d) => d.severity === 'error')) return t('The candidate has error diagnostics; it cannot be enabled.');
    return '';
  };
  const blocked = enableBlock();
  const canEnable = !!insp && !!state && blocked === '' && reviewed === identKey && !proto.busy;

  const enable = useCallback(async () => {
    if (!insp || !state) return;
    if (reviewed !== identKey || state.generation !== session.generation) {
      setError(t(STALE_TEXT));
      return;
    }
    setError('');
    const out = await proto.act(() => bridge.call<ProtocolState>('EnableProtocol', session.id, insp.summary.id, session.generation, insp.summary.packageHash));
    setReviewed('');
    if (out.ok) proto.apply(out.value);
    else if (out.error) setError(out.error);
  }, [bridge, insp, state, reviewed, identKey, session.id, session.generation, proto]);

  const [badge, tone] = badgeOf(state?.status ?? '');
  const prefOptions = useMemo(() => {
    const out = [...candidates];
    if (pref?.candidateID && !out.some((c) => c.id === pref.candidateID) && pref.summary?.id) out.push(pref.summary);
    return out;
  }, [candidates, pref]);

  return (
    <div className="protocol-composer">
      <div className="composer-bar">
        <ModeSwitch mode="protocol" onMode={onMode} />
        <label className="inline-field">
          {t('Connection protocol')}
          <select value={pref?.candidateID ?? ''} disabled={enabled || proto.busy || !pref} onChange={(e) => void choosePreference(e.target.value)}>
            <option value="">{t('Select preference (do not enable)')}</option>
            {prefOptions.map((c) => (
              <option key={c.id} value={c.id}>
                {c.packageID} · {c.version}
              </option>
            ))}
          </select>
        </label>
        <span className={`proto-badge ${tone}`}>{t(badge)}</span>
        {enabled && (
          <button type="button" className={manage ? 'on' : ''} aria-expanded={manage} onClick={() => setManage((m) => !m)}>
            {t('Manage')}
          </button>
        )}
      </div>
      {manage && enabled && (
        <div className="manage-box">
          <button type="button" disabled={proto.busy} onClick={() => void lifecycle('DisableProtocol')}>
            {t('Disable passive decoding')}
          </button>
          <button type="button" disabled={proto.busy} onClick={() => void lifecycle('ResetProtocol')}>
            {t('Reset decoder instance')}
          </button>
          <span className="note">{t('Disable sends nothing. Reset changes the observer instance and stops its job. Re-enabling requires explicit confirmation.')}</span>
        </div>
      )}
      {pref && !pref.persisted && (
        <div className="note busy">
          {t('Preference has not been saved to disk:')} {pref.message}
        </div>
      )}
      {pref && pref.persisted && pref.status !== 'selected' && pref.status !== 'none' && (
        <div className="note busy">
          <span className="mono">{pref.status}</span> {pref.message}
        </div>
      )}
      {legacy && (
        <div className="notice warn guard">
          <span>{t('This connection still carries the retired ZOLVA binding. It never sends on its own; detach it before enabling a protocol package.')}</span>
          <button type="button" disabled={proto.busy} onClick={() => void detach()}>
            {t('Detach legacy ZOLVA binding')}
          </button>
        </div>
      )}
      {(error || proto.error || target.error) && (
        <div className="field-error" role="alert">
          {error || proto.error || target.error}
        </div>
      )}
      {state && state.loop && state.loop.status !== 'idle' && (
        <LoopCard
          loop={state.loop}
          busy={proto.busy}
          onStop={() =>
            void proto.act(() => bridge.call('StopProtocolLoop', state.loop.sessionID, state.loop.jobID)).then((o) => {
              if (!o.ok && o.error) setError(o.error);
            })
          }
        />
      )}
      {!enabled && insp && (
        <details className="review-enable">
          <summary>
            {t('Review and enable')} <span className="mono">{insp.summary.packageID}</span>
          </summary>
          <ReviewPane inspection={insp} baseline={baseline} context="composer">
            <label className="check review-check">
              <input type="checkbox" checked={reviewed === identKey} onChange={(e) => setReviewed(e.target.checked ? identKey : '')} />
              {t('I reviewed the content, capabilities and provenance; enable passive decoding for this session only.')}
            </label>
            {blocked && <p className="note busy">{blocked}</p>}
            <div className="row-buttons">
              <button type="button" className="primary" disabled={!canEnable} onClick={() => void enable()}>
                {t('Enable for this session')}
              </button>
            </div>
          </ReviewPane>
        </details>
      )}
      {!enabled && !insp && !legacy && <p className="note">{t('Choose a connection protocol to review it; nothing is enabled until you confirm.')}</p>}
      {enabled && insp && state && (encoderUsable(view) ? (
        <CommandEncoder
          bridge={bridge}
          state={state}
          connected={session.state === 'connected'}
          jobRunning={session.jobRunning || state.loop?.status === 'running' || state.loop?.status === 'stopping'}
          commands={view.commands}
          sequence={view.sequence}
          row={protoRow}
          setRow={setRow}
          busy={proto.busy}
          act={proto.act}
          onFillRaw={onFillRaw}
        />
      ) : (
        <p className="note busy">{t(UNSAFE_PACKAGE)}</p>
      ))}
    </div>
  );
}
