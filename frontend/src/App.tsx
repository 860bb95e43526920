import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { UnavailableError, type Bridge } from './api/bridge';
import type { Config, LogCursor, LogSelection, SessionSnapshot, Snapshot } from './api/types';
import { defaultConfig } from './api/types';
import type { Locale } from './i18n/detect';
import { currentLocale, setCurrentLocale, storeLocale, t, translate } from './i18n/i18n';
import { mergeSession, mergeSnapshot, nextCursor, normalizeSession } from './logic/merge';
import { readKey, RX_TINT_KEY, writeKey } from './logic/storage';
import { updateUnreadMarks, type UnreadMark } from './logic/unread';
import { errorText, validBaud } from './logic/util';
import { CREATING, newComposerRow, type ComposerRow, type ViewOptions } from './state';
import { Sidebar } from './components/Sidebar';
import { Header } from './components/Header';
import { Footer } from './components/Footer';
import { LogArea } from './components/LogArea';
import { Composer } from './components/Composer';
import { ToolsPanel, type ToolsTab } from './components/ToolsPanel';
import { SettingsDialog } from './components/settings/SettingsDialog';
import { useAppearance } from './components/settings/useAppearance';
import { ErrorBoundary } from './components/ErrorBoundary';
import { useProtocolScreens } from './components/protocol/useProtocolScreens';
import { useShellLayout } from './components/useShellLayout';

const POLL_DELAY_MS = 200;


export interface AppProps {
  bridge: Bridge;
  initialLocale: Locale;
}

export function App({ bridge, initialLocale }: AppProps) {
  const preview = bridge.kind === 'none';
  const [locale, setLocale] = useState<Locale>(initialLocale);
  const look = useAppearance();
  const [sessions, setSessions] = useState<SessionSnapshot[]>([]);
  const [selected, setSelected] = useState<string>(CREATING);
  const [editor, setEditor] = useState<Config>(() => ({ ...defaultConfig(), name: t('Connection {number}', { number: 1 }) }));
  const [rows, setRows] = useState<Record<string, ComposerRow>>({ [CREATING]: newComposerRow() });
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [storageNotice, setStorageNotice] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [viewState, setView] = useState<ViewOptions>(() => ({
    mode: 'both',
    encoding: 'utf8',
    timestamps: true,
    autoScroll: true,
    showSent: true,
    grouping: 'none',
    rxTint: readKey(RX_TINT_KEY) === 'true',
    fontSize: look.appearance.output.size,
  }));
  const [toolsOpen, setToolsOpen] = useState(true);
  const [toolsTab, setToolsTab] = useState<ToolsTab>('connection');
  const shell = useShellLayout(look.appearance.output);
  const { sidebarCollapsed, toolsWidth, resizeTools } = shell;
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [logAtBottom, setLogAtBottom] = useState(true);
  const [pageReadable, setPageReadable] = useState(true);
  const [dialogOpen, setDialogOpen] = useState(false);

  const cursors = useRef(new Map<string, LogCursor>());
  const sessionsRef = useRef<SessionSnapshot[]>([]);
  const firstPoll = useRef(true);
  const inflight = useRef<Promise<void> | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const stopped = useRef(false);
  const opRunning = useRef(false);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const defaultNumber = useRef(1);

  setCurrentLocale(locale);

  // Language: store, set the document language and tell the program (dialogs use it).
  useEffect(() => {
    document.documentElement.lang = locale;
    if (!preview) bridge.call('SetLocale', locale).catch(() => undefined);
  }, [locale, bridge, preview]);

  const changeLocale = useCallback((next: Locale) => {
    storeLocale(next);
    // A new connection's untouched default name follows the language.
    if (selectedRef.current === CREATING) {
      const number = defaultNumber.current;
      const before = translate(currentLocale(), 'Connection {number}', { number });
      setEditor((prev) => (prev.name === before ? { ...prev, name: translate(next, 'Connection {number}', { number }) } : prev));
    }
    setLocale(next);
  }, []);

  const applySessions = useCallback((incoming: SessionSnapshot[]) => {
    if ((window as { __twPerf?: boolean }).__twPerf) performance.mark('tw-poll-applied');
    const merged = mergeSnapshot(sessionsRef.current, incoming);
    const next = new Map<string, LogCursor>();
    for (const s of incoming) next.set(s.id, nextCursor(cursors.current.get(s.id), s));
    cursors.current = next;
    sessionsRef.current = merged;
    setSessions(merged);
    setRows((prev) => {
      const keep: Record<string, ComposerRow> = { [CREATING]: prev[CREATING] ?? newComposerRow() };
      let changed = false;
      for (const s of merged) {
        keep[s.id] = prev[s.id] ?? newComposerRow();
        if (!prev[s.id]) changed = true;
      }
      if (Object.keys(prev).length !== Object.keys(keep).length) changed = true;
      return changed ? keep : prev;
    });
    if (firstPoll.current) {
      firstPoll.current = false;
      if (merged.length > 0) {
        setSelected(merged[0].id);
        setEditor({ ...defaultConfig(), ...merged[0].config });
      }
    }
    return merged;
  }, []);

  const doPoll = useCallback(async () => {
    const probe = (window as { __twPolls?: { start: number; end: number }[] }).__twPolls;
    const start = performance.now();
    const cursorMap: Record<string, LogCursor> = {};
    for (const [id, c] of cursors.current) cursorMap[id] = c;
    const snap = await bridge.call<Snapshot>('SnapshotSince', cursorMap);
    const list = snap && Array.isArray(snap.sessions) ? snap.sessions : [];
    applySessions(list.filter((s) => s && typeof s.id === 'string').map(normalizeSession));
    // Performance probe for the browser tests: when each poll started and settled.
    probe?.push({ start, end: performance.now() });
  }, [bridge, applySessions]);

  // One poll in flight at a time; the next one 200 ms after the answer.
  const poll = useCallback((): Promise<void> => {
    if (preview) return Promise.resolve();
    if (inflight.current) return inflight.current.then(() => poll());
    window.clearTimeout(timer.current);
    const p = doPoll()
      .catch((e) => setError(errorText(e)))
      .finally(() => {
        inflight.current = null;
        if (!stopped.current) timer.current = window.setTimeout(() => void poll(), POLL_DELAY_MS);
      });
    inflight.current = p;
    return p;
  }, [doPoll, preview]);

  const refreshStorage = useCallback(async () => {
    if (preview) return;
    try {
      const text = await bridge.call<string>('ConnectionStorageError');
      setStorageNotice(typeof text === 'string' ? text : '');
    } catch (e) {
      setStorageNotice('');
      // A program without saved connections has nothing to report here.
      if (!(e instanceof UnavailableError)) setError(errorText(e));
    }
  }, [bridge, preview]);

  useEffect(() => {
    stopped.current = false;
    void poll();
    void refreshStorage();
    return () => {
      stopped.current = true;
      window.clearTimeout(timer.current);
    };
  }, [poll, refreshStorage]);

  // Action runner: clear the banner, run, show a failure, then poll and refresh the storage notice.
  const runAction = useCallback(
    async <T,>(fn: () => Promise<T>): Promise<T | undefined> => {
      setError('');
      let out: T | undefined;
      try {
        out = await fn();
      } catch (e) {
        setError(errorText(e));
      }
      await poll();
      await refreshStorage();
      return out;
    },
    [poll, refreshStorage],
  );

  const selectedSession = sessions.find((s) => s.id === selected);
  const rowKey = selectedSession ? selectedSession.id : CREATING;
  const row = rows[rowKey] ?? newComposerRow();
  const updateRow = useCallback(
    (key: string, fn: (r: ComposerRow) => ComposerRow) =>
      setRows((prev) => ({ ...prev, [key]: fn(prev[key] ?? newComposerRow()) })),
    [],
  );

  const newConnection = useCallback(() => {
    setSelected(CREATING);
    defaultNumber.current = sessionsRef.current.length + 1;
    setEditor({ ...defaultConfig(), name: t('Connection {number}', { number: defaultNumber.current }) });
    setToolsOpen(true);
    setToolsTab('connection');
  }, []);

  const selectSession = useCallback((id: string) => {
    const s = sessionsRef.current.find((x) => x.id === id);
    if (!s) return;
    setSelected(id);
    setEditor({ ...defaultConfig(), ...s.config });
  }, []);

  // Save: refuse a bad baud before any call; update or create (the new session shows at once).
  const saveConfig = useCallback(async (): Promise<string> => {
    const config = editor;
    if (config.kind === 'serial' && !validBaud(config.baud)) throw new Error('INVALID_BAUD_RATE');
    const existing = sessionsRef.current.find((s) => s.id === selectedRef.current);
    if (existing) {
      await bridge.call('UpdateSession', existing.id, config);
      return existing.id;
    }
    const id = await bridge.call<unknown>('CreateSession', config);
    if (typeof id !== 'string' || id === '') throw new Error('INVALID_SESSION_ID');
    const fresh: SessionSnapshot = {
      recordsRevision: 0,
      capturedSequence: 0,
      recordsFull: true,
      oldestSequence: 1,
      id,
      config: { ...config, name: config.name || id },
      state: 'disconnected',
      generation: 0,
      error: '',
      rx: 0,
      tx: 0,
      jobRunning: false,
      dropped: 0,
      records: [],
    };
    if (!sessionsRef.current.some((s) => s.id === id)) {
      sessionsRef.current = [...sessionsRef.current, fresh].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
      setSessions(sessionsRef.current);
    }
    setRows((prev) => ({ ...prev, [id]: prev[CREATING] ?? newComposerRow(), [CREATING]: newComposerRow() }));
    setSelected(id);
    selectedRef.current = id;
    return id;
  }, [bridge, editor]);

  // Single-entry gate for connection operations and the editor's device calls.
  const connectionOp = useCallback(
    async <T,>(label: string, fn: () => Promise<T>, opts: { device?: boolean; deleted?: string } = {}) => {
      if (opRunning.current) {
        setError(t('Another connection operation is still running. Please wait.'));
        return undefined;
      }
      opRunning.current = true;
      setBusy(label);
      setError('');
      let out: T | undefined;
      let failed = false;
      try {
        out = await fn();
      } catch (e) {
        failed = true;
        setError(errorText(e));
      } finally {
        opRunning.current = false;
        setBusy(null);
      }
      await poll();
      await refreshStorage();
      if (opts.deleted !== undefined) {
        if (opts.deleted === selectedRef.current || !sessionsRef.current.some((s) => s.id === selectedRef.current)) newConnection();
      } else if (!opts.device && !failed) {
        const s = sessionsRef.current.find((x) => x.id === selectedRef.current);
        if (s) setEditor({ ...defaultConfig(), ...s.config });
      }
      return out;
    },
    [poll, refreshStorage, newConnection],
  );

  const onSave = () => connectionOp('save', saveConfig);
  const onConnect = () =>
    connectionOp('connect', async () => {
      const id = await saveConfig();
      await bridge.call('Connect', id);
    });
  const onDisconnect = () =>
    connectionOp('disconnect', async () => {
      if (selectedSession) await bridge.call('Disconnect', selectedSession.id);
    });
  const onDelete = (id: string) => connectionOp('delete', () => bridge.call('RemoveSession', id), { deleted: id });

  const onDeleteRecords = useCallback(
    async (selection: LogSelection) => {
      let ok = false;
      await runAction(async () => {
        const answer = await bridge.call<SessionSnapshot>('DeleteLogRecords', selection);
        if (answer && typeof answer === 'object' && typeof answer.id === 'string') {
          const snap = normalizeSession(answer);
          const merged = sessionsRef.current.map((s) => (s.id === snap.id ? mergeSession(s, snap) : s));
          sessionsRef.current = merged;
          cursors.current.set(snap.id, nextCursor(cursors.current.get(snap.id), snap));
          setSessions(merged);
        }
        ok = true;
      });
      return ok;
    },
    [bridge, runAction],
  );

  // Unread bookkeeping.
  useEffect(() => {
    const update = () => setPageReadable(document.visibilityState === 'visible' && document.hasFocus());
    update();
    window.addEventListener('focus', update);
    window.addEventListener('blur', update);
    document.addEventListener('visibilitychange', update);
    return () => {
      window.removeEventListener('focus', update);
      window.removeEventListener('blur', update);
      document.removeEventListener('visibilitychange', update);
    };
  }, []);

  // The log font size is the appearance's output size, whichever control changes it.
  const { appearance, setAppearance } = look;
  const view = useMemo(() => ({ ...viewState, fontSize: appearance.output.size }), [viewState, appearance.output.size]);
  const setViewOption = useCallback(<K extends keyof ViewOptions>(key: K, value: ViewOptions[K]) => {
    if (key === 'fontSize') setAppearance({ ...appearance, output: { ...appearance.output, size: value as number } });
    else setView((v) => ({ ...v, [key]: value }));
    if (key === 'rxTint') writeKey(RX_TINT_KEY, value ? 'true' : 'false');
  }, [appearance, setAppearance]);

  const protocol = useProtocolScreens({
    bridge,
    session: selectedSession,
    sessions,
    row,
    update: (fn) => updateRow(rowKey, fn),
    summaryVisible: toolsOpen && toolsTab === 'protocol',
    setView: setViewOption,
    onNotice: setNotice,
  });

  // The marks are derived during render from the last committed ones, so a poll costs one
  // render; recomputing from the same committed marks gives the same result.
  const committedUnread = useRef<Record<string, UnreadMark>>({});
  const readableId = pageReadable && logAtBottom && !settingsOpen && !dialogOpen && !protocol.dialogOpen ? selected : null;
  const unread = useMemo(() => updateUnreadMarks(committedUnread.current, sessions, readableId), [sessions, readableId]);
  useLayoutEffect(() => {
    committedUnread.current = unread;
  }, [unread]);

  const connected = selectedSession?.state === 'connected';
  const legacy = selectedSession?.config.protocol === 'zolva';

  const style = useMemo(() => ({ '--log-font-size': `${view.fontSize}px`, '--tools-width': `${toolsWidth}px` }) as React.CSSProperties, [view.fontSize, toolsWidth]);

  return (
    <div className={`shell${sidebarCollapsed ? ' sidebar-collapsed' : ''}${toolsOpen ? ' tools-open' : ''}`} style={style} ref={shell.ref}>
      <Sidebar
        sessions={sessions}
        selected={selected}
        unread={unread}
        collapsed={sidebarCollapsed}
        busy={busy !== null}
        onToggle={shell.toggleSidebar}
        onSelect={selectSession}
        onNew={newConnection}
        onDelete={onDelete}
        onOpenLibrary={protocol.openLibrary}
        onOpenSettings={() => setSettingsOpen(true)}
        onDialog={setDialogOpen}
      />
      <main className="main">
        <Header
          session={selectedSession}
          creating={!selectedSession}
          editor={editor}
          busy={busy}
          preview={preview}
          toolsOpen={toolsOpen}
          onToggleTools={() => setToolsOpen((o) => !o)}
          onConnect={onConnect}
          onDisconnect={onDisconnect}
          onOpenSettings={() => setSettingsOpen(true)}
        />
        {preview && (
          <div className="banner preview" role="status">
            {t('Browser preview · Devices require the desktop app')}
          </div>
        )}
        {error && (
          <div className="banner error" role="alert">
            <span className="banner-text">{error}</span>
            <button type="button" className="ghost" onClick={() => setError('')} aria-label={t('Dismiss')}>
              ×
            </button>
          </div>
        )}
        {storageNotice && (
          <div className="banner warn" role="status">
            <strong>{t('Connection storage notice')}</strong> <span className="banner-text">{storageNotice}</span>
          </div>
        )}
        {notice && (
          <div className="banner info" role="status">
            <span className="banner-text">{notice}</span>
            <button type="button" className="ghost" onClick={() => setNotice('')} aria-label={t('Dismiss')}>
              ×
            </button>
          </div>
        )}
        <ErrorBoundary resetKey={selectedSession}>
        <LogArea
          bridge={bridge}
          session={selectedSession}
          view={view}
          setView={setViewOption}
          runAction={runAction}
          onNotice={setNotice}
          onDeleteRecords={onDeleteRecords}
          onAtBottom={setLogAtBottom}
          onDialog={setDialogOpen}
          onRowNeed={shell.reportRowNeed}
        />
        </ErrorBoundary>
        {protocol.composer ?? <Composer
          bridge={bridge}
          session={selectedSession}
          row={row}
          update={(fn) => updateRow(rowKey, fn)}
          runAction={runAction}
          onNotice={setNotice}
          connected={connected}
          legacy={legacy}
        />}
      </main>
      {toolsOpen && (
        <ToolsPanel
          bridge={bridge}
          width={toolsWidth}
          onResize={resizeTools}
          tab={toolsTab}
          onTab={setToolsTab}
          session={selectedSession}
          editor={editor}
          setEditor={setEditor}
          busy={busy}
          connectionOp={connectionOp}
          onSave={onSave}
          row={row}
          update={(fn) => updateRow(rowKey, fn)}
          runAction={runAction}
          onNotice={setNotice}
          legacy={legacy}
          protocolPanel={protocol.summary}
        />
      )}
      <Footer session={selectedSession} preview={preview} encoding={view.encoding} runAction={runAction} bridge={bridge} />
      {protocol.dialogs}
      {settingsOpen && (
        <SettingsDialog bridge={bridge} locale={locale} onLocale={changeLocale} look={look} onClose={() => setSettingsOpen(false)} />
      )}
    </div>
  );
}
