import { useCallback, useEffect, useRef, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import { list, type CandidatePage, type ProtocolCandidateAction, type ProtocolInspection, type Summary } from '../../api/protocol';
import type { SessionSnapshot } from '../../api/types';
import { t } from '../../i18n/i18n';
import { errorText } from '../../logic/util';
import { ImportForm } from './ImportForm';
import { Modal } from './Modal';
import { ReviewPane } from './ReviewPane';

export const PAGE_SIZE = 20;

interface Props {
  bridge: Bridge;
  sessions: readonly SessionSnapshot[];
  // Candidates known to be enabled on a session.
  enabledCandidates: ReadonlySet<string>;
  onClose(): void;
}

export function shortHash(h: string): string {
  return `${(h ?? '').slice(0, 16)}…`;
}

export function LibraryDialog({ bridge, sessions, enabledCandidates, onClose }: Props) {
  const [trash, setTrash] = useState(false);
  const [items, setItems] = useState<Summary[]>([]);
  const [cursor, setCursor] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [shown, setShown] = useState<ProtocolInspection | null>(null);
  const [baseline, setBaseline] = useState<string | null>(null);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [importing, setImporting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const serial = useRef(0);
  const inspectSerial = useRef(0);
  const trashRef = useRef(trash);
  trashRef.current = trash;
  const shownRef = useRef(shown);
  shownRef.current = shown;

  // One action at a time; its failure is shown in this dialog.
  const run = useCallback(async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError('');
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);

  const load = useCallback(
    async (inTrash: boolean, after = '') => {
      const mine = ++serial.current;
      try {
        const page = await bridge.call<CandidatePage>(inTrash ? 'DeletedProtocolCandidates' : 'ProtocolCandidates', after, PAGE_SIZE);
        if (mine !== serial.current || inTrash !== trashRef.current) return;
        const got = list(page?.items);
        setItems((prev) => {
          if (!after) return got;
          const seen = new Set(prev.map((s) => s.id));
          return [...prev, ...got.filter((s) => !seen.has(s.id))];
        });
        setCursor(page?.nextCursor ?? '');
        setLoaded(true);
      } catch (e) {
        if (mine === serial.current) setError(errorText(e));
      }
    },
    [bridge],
  );

  useEffect(() => {
    setItems([]);
    setCursor('');
    setLoaded(false);
    void load(trash);
  }, [trash, load]);

  const inspect = useCallback(
    async (id: string, inTrash: boolean, method?: string) => {
      const mine = ++inspectSerial.current;
      const res = await run(() => bridge.call<ProtocolInspection>(method ?? (inTrash ? 'InspectDeletedProtocolCandidate' : 'InspectProtocolCandidate'), id));
      if (!res || mine !== inspectSerial.current || inTrash !== trashRef.current) return null;
      const prev = shownRef.current;
      if (!method && prev && prev.summary?.id !== id) setBaseline(prev.pkgJSON ?? '');
      setConfirming(false);
      setShown(res);
      return res;
    },
    [bridge, run],
  );

  const choose = (s: Summary) => {
    setNotice('');
    void inspect(s.id, trash);
  };

  const revalidate = async () => {
    if (!shown) return;
    const res = await inspect(shown.summary.id, trash, trash ? 'InspectDeletedProtocolCandidate' : 'RevalidateProtocolCandidate');
    if (res) setNotice(t('Current-engine structural validation completed; the evidence below is still the original staging report.'));
  };

  const sessionName = (id: string) => sessions.find((s) => s.id === id)?.config.name || id;

  const remove = async () => {
    if (!shown) return;
    setConfirming(false);
    const res = await run(() => bridge.call<ProtocolCandidateAction>('DeleteProtocolCandidate', shown.summary.id, shown.summary.packageHash));
    if (!res) return;
    if (res.status !== 'deleted') {
      const active = list(res.activeSessions);
      if (active.length > 0) setError(t('Candidate is used by these active sessions; disable them first: {sessions}', { sessions: active.map((s) => sessionName(s.sessionID)).join(', ') }));
      else setError(res.message || res.status);
      return;
    }
    setNotice(res.message || t('Candidate deleted.'));
    setShown(null);
    void load(false);
  };

  const restore = async () => {
    if (!shown) return;
    const res = await run(() => bridge.call<ProtocolCandidateAction>('RestoreProtocolCandidate', shown.summary.id, shown.summary.packageHash));
    if (!res) return;
    if (res.status !== 'restored') {
      setError(res.message || res.status);
      return;
    }
    setNotice(res.message || t('Candidate restored.'));
    setShown(null);
    void load(true);
  };

  const staged = (summary: Summary) => {
    setNotice(t("Candidate staged; no session's active package was changed."));
    setImporting(false);
    if (trash) setTrash(false);
    else void load(false);
    trashRef.current = false;
    void inspect(summary.id, false);
  };

  const enabledHere = shown ? enabledCandidates.has(shown.summary.id) : false;

  return (
    <Modal title={t('Protocol library')} className="library" onClose={onClose}>
      <div className="library-bar">
        <button type="button" disabled={busy} onClick={() => void load(trash)}>
          {t('Refresh candidates')}
        </button>
        <label className="check">
          <input type="checkbox" checked={trash} onChange={(e) => { setShown(null); setBaseline(null); setNotice(''); setTrash(e.target.checked); }} />
          {t('Show deleted candidates')}
        </label>
        <span className="spacer" />
        <button type="button" className={importing ? 'on' : ''} aria-expanded={importing} onClick={() => setImporting((v) => !v)}>
          {t('Import and verify')}
        </button>
      </div>
      {notice && (
        <div className="notice info" role="status">
          {notice}
        </div>
      )}
      {error && (
        <div className="notice error" role="alert">
          {error}
        </div>
      )}
      <div className="library-body">
        <div className="library-list">
          {loaded && items.length === 0 && (
            <p className="muted small">{trash ? t('No deleted candidates.') : t('No candidates. Import a package with independent tests, or stage one through an external Agent and MCP.')}</p>
          )}
          <ul role="listbox" aria-label={t('Candidates')}>
            {items.map((s) => (
              <li key={s.id}>
                <button type="button" role="option" aria-selected={shown?.summary.id === s.id} className={`candidate-item${shown?.summary.id === s.id ? ' on' : ''}`} onClick={() => choose(s)}>
                  <span className="candidate-name">
                    {s.packageID} · {s.version}
                  </span>
                  <span className="mono small muted">{shortHash(s.packageHash)}</span>
                </button>
              </li>
            ))}
          </ul>
          {cursor && (
            <button type="button" className="small-btn" disabled={busy} onClick={() => void load(trash, cursor)}>
              {t('More candidates')}
            </button>
          )}
        </div>
        <div className="library-detail">
          {importing && <ImportForm bridge={bridge} busy={busy} run={run} onStaged={staged} />}
          {shown ? (
            <ReviewPane inspection={shown} baseline={baseline} context="library" trash={trash} busy={busy} onRevalidate={() => void revalidate()}>
              <div className="row-buttons review-actions">
                {trash ? (
                  <button type="button" disabled={busy} onClick={() => void restore()}>
                    {t('Restore')}
                  </button>
                ) : confirming ? (
                  <div className="delete-confirm" role="group">
                    <span>{t('Remove {name} from the candidate list?', { name: shown.summary.packageID })}</span>
                    <button type="button" onClick={() => setConfirming(false)}>
                      {t('Cancel')}
                    </button>
                    <button type="button" className="danger" disabled={busy} onClick={() => void remove()}>
                      {t('Delete')}
                    </button>
                  </div>
                ) : (
                  <button type="button" className="danger" disabled={busy || enabledHere} onClick={() => setConfirming(true)}>
                    {t('Delete')}
                  </button>
                )}
              </div>
              {enabledHere && !trash && <p className="note">{t('This session is using the candidate. Explicitly disable its decoder first.')}</p>}
            </ReviewPane>
          ) : (
            !importing && <p className="muted small">{t('Choose a candidate to review it.')}</p>
          )}
        </div>
      </div>
    </Modal>
  );
}
