// The protocol screens as the shell places them: the composer's protocol mode, the tools panel's
// protocol tab, and the library and details dialogs, all tied to the selected session.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { Bridge } from '../../api/bridge';
import type { SendRequest, SessionSnapshot } from '../../api/types';
import { t } from '../../i18n/i18n';
import type { EvidenceRequest } from '../../logic/evidence';
import { requestEvidence } from '../../logic/evidenceBus';
import type { ComposerRow, ViewOptions } from '../../state';
import { DetailsDialog } from './DetailsDialog';
import type { EvidenceEnv } from './Evidence';
import { LibraryDialog } from './LibraryDialog';
import { ProtocolComposer } from './ProtocolComposer';
import { ProtocolSummary } from './ProtocolSummary';
import { newProtocolRow } from './draft';
import { useProtocolState } from './useProtocolState';
import './protocol.css';

interface Args {
  bridge: Bridge;
  session: SessionSnapshot | undefined;
  sessions: readonly SessionSnapshot[];
  row: ComposerRow;
  update(fn: (r: ComposerRow) => ComposerRow): void;
  summaryVisible: boolean;
  setView<K extends keyof ViewOptions>(key: K, value: ViewOptions[K]): void;
  onNotice(text: string): void;
}

export interface ProtocolScreens {
  composer: ReactNode;
  summary: ReactNode;
  dialogs: ReactNode;
  // The library or details dialog covers the log.
  dialogOpen: boolean;
  openLibrary(): void;
  setMode(mode: 'raw' | 'protocol'): void;
}

export function useProtocolScreens({ bridge, session, sessions, row, update, summaryVisible, setView, onNotice }: Args): ProtocolScreens {
  const [libraryOpen, setLibraryOpen] = useState(false);
  const [details, setDetails] = useState<string | null>(null);
  const [catalogVersion, setCatalogVersion] = useState(0);
  const [pending, setPending] = useState<EvidenceRequest | null>(null);
  const preview = bridge.kind === 'none';
  const protocolMode = row.mode === 'protocol' && !!session;
  const proto = useProtocolState(bridge, session, !preview && (protocolMode || summaryVisible || details !== null));
  const state = proto.state;

  // The details dialog belongs to one identity and report generation; it closes when they change.
  const identity = state ? JSON.stringify([state.sessionID, state.generation, state.instanceID, state.packageHash, state.reportGeneration]) : '';
  useEffect(() => {
    if (details !== null && details !== identity) setDetails(null);
  }, [details, identity]);

  // Evidence goes to the linked view once it shows the switched view options.
  useEffect(() => {
    if (!pending) return;
    requestEvidence(pending);
    setPending(null);
  }, [pending]);

  const locate = useCallback(
    (req: EvidenceRequest) => {
      setDetails(null);
      setView('mode', 'both');
      setView('showSent', true);
      setView('autoScroll', false);
      setPending(req);
    },
    [setView],
  );

  const env: EvidenceEnv = useMemo(
    () => ({
      ctx: {
        records: session ? session.records : null,
        reportGeneration: state && state.reportGeneration === state.generation ? state.reportGeneration : -1,
        stored: false,
      },
      onLocate: locate,
    }),
    [session, state, locate],
  );

  const setMode = useCallback((mode: 'raw' | 'protocol') => update((r) => ({ ...r, mode })), [update]);

  const fillRaw = useCallback(
    (request: SendRequest, sequence: number) => {
      update((r) => ({ ...r, draft: request, repeat: false, mode: 'raw' }));
      onNotice(t('Filled and reserved sequence {sequence}; not sent.', { sequence }));
    },
    [update, onNotice],
  );

  const enabledCandidates = useMemo(() => new Set(state?.enabled && state.candidateID ? [state.candidateID] : []), [state]);

  const composer =
    protocolMode && session ? (
      <section className="composer" aria-label={t('Protocol commands')}>
        <ProtocolComposer
          key={session.id}
          bridge={bridge}
          session={session}
          proto={proto}
          row={row.protocol}
          setRow={(fn) => update((r) => ({ ...r, protocol: fn(r.protocol ?? newProtocolRow()) }))}
          catalogVersion={catalogVersion}
          onFillRaw={fillRaw}
          onMode={setMode}
        />
      </section>
    ) : null;

  const summary = session ? (
    <ProtocolSummary state={state} error={proto.error} env={env} onDetails={() => setDetails(identity)} />
  ) : (
    <div className="empty-panel">
      <p>{t('Protocol packages are reviewed and enabled from the protocol library.')}</p>
    </div>
  );

  const detailsOpen = details !== null && !!session && !!state;
  const dialogs = (
    <>
      {libraryOpen && (
        <LibraryDialog
          bridge={bridge}
          sessions={sessions}
          enabledCandidates={enabledCandidates}
          onClose={() => {
            setLibraryOpen(false);
            setCatalogVersion((v) => v + 1);
          }}
        />
      )}
      {detailsOpen && <DetailsDialog bridge={bridge} session={session} state={state} proto={proto} env={env} onClose={() => setDetails(null)} />}
    </>
  );

  return { composer, summary, dialogs, dialogOpen: libraryOpen || detailsOpen, openLibrary: () => setLibraryOpen(true), setMode };
}
