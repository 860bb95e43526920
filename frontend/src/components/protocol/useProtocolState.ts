// The selected session's protocol state: read every 500 ms while a protocol view is open (each
// read scheduled after the previous one settled, none while an action runs), merged by the
// history rule, and kept only for the session and generation it was asked for.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Bridge } from '../../api/bridge';
import type { ProtocolState } from '../../api/protocol';
import type { SessionSnapshot } from '../../api/types';
import { mergeProtocolState, normalizeProtocolState } from '../../logic/protocolHistory';
import { errorText } from '../../logic/util';

export const PROTOCOL_POLL_MS = 500;

export type ActionOutcome<T> = { ok: true; value: T } | { ok: false; error: string };

export interface ProtocolController {
  sessionID: string;
  state: ProtocolState | null;
  error: string;
  busy: boolean;
  refresh(): Promise<void>;
  // Applies a state returned by an action, under the same rules as a read.
  apply(state: ProtocolState): void;
  // Runs one action at a time; polling pauses meanwhile and the state is read again afterwards.
  act<T>(fn: () => Promise<T>): Promise<ActionOutcome<T>>;
}

export function useProtocolState(bridge: Bridge, session: SessionSnapshot | undefined, active: boolean): ProtocolController {
  const sessionID = session?.id ?? '';
  const generation = session?.generation ?? 0;
  const [state, setState] = useState<ProtocolState | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const ident = useRef({ sessionID, generation });
  ident.current = { sessionID, generation };
  const held = useRef<ProtocolState | null>(null);
  const serial = useRef(0);
  const acting = useRef(false);
  const timer = useRef<number | undefined>(undefined);

  // A new session starts empty; nothing of the previous one is shown.
  useEffect(() => {
    held.current = null;
    setState(null);
    setError('');
  }, [sessionID]);

  const apply = useCallback((raw: ProtocolState) => {
    if (!raw || typeof raw !== 'object') return;
    const next = normalizeProtocolState(raw);
    const cur = ident.current;
    if (next.sessionID !== cur.sessionID || next.generation < cur.generation) return;
    const merged = mergeProtocolState(held.current, next);
    held.current = merged;
    setState(merged);
  }, []);

  const read = useCallback(async () => {
    const id = ident.current.sessionID;
    if (!id || bridge.kind === 'none') return;
    const mine = ++serial.current;
    try {
      const s = await bridge.call<ProtocolState>('ProtocolState', id);
      if (mine !== serial.current || id !== ident.current.sessionID) return;
      apply(s);
      setError('');
    } catch (e) {
      if (mine !== serial.current || id !== ident.current.sessionID) return;
      setError(errorText(e));
    }
  }, [bridge, apply]);

  useEffect(() => {
    if (!active || !sessionID || bridge.kind === 'none') return;
    let stopped = false;
    const loop = async () => {
      if (stopped) return;
      if (!acting.current) await read();
      if (!stopped) timer.current = window.setTimeout(() => void loop(), PROTOCOL_POLL_MS);
    };
    void loop();
    return () => {
      stopped = true;
      window.clearTimeout(timer.current);
    };
  }, [active, sessionID, bridge, read]);

  const act = useCallback(
    async <T,>(fn: () => Promise<T>): Promise<ActionOutcome<T>> => {
      if (acting.current) return { ok: false, error: '' };
      acting.current = true;
      setBusy(true);
      let out: ActionOutcome<T>;
      try {
        out = { ok: true, value: await fn() };
      } catch (e) {
        out = { ok: false, error: errorText(e) };
      } finally {
        acting.current = false;
        setBusy(false);
      }
      await read();
      return out;
    },
    [read],
  );

  return { sessionID, state: state && state.sessionID === sessionID ? state : null, error, busy, refresh: read, apply, act };
}
