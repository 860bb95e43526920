// Small builders for the unit tests.
import type { LogRecord, SessionSnapshot } from '../api/types';
import { defaultConfig } from '../api/types';

export function rec(sequence: number, hex: string, opts: Partial<LogRecord> = {}): LogRecord {
  return {
    sequence,
    generation: 1,
    time: '2026-12-15T10:00:00.123+00:00',
    direction: 'rx',
    hex: hex.replace(/\s+/g, '').toUpperCase(),
    text: '',
    gbk: '',
    ascii: '',
    ...opts,
  };
}

export function textRec(sequence: number, text: string, opts: Partial<LogRecord> = {}): LogRecord {
  const hex = [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
  return rec(sequence, hex, { text, ascii: text, gbk: text, ...opts });
}

export function snap(id: string, records: LogRecord[], opts: Partial<SessionSnapshot> = {}): SessionSnapshot {
  const last = records.length ? records[records.length - 1].sequence : 0;
  return {
    recordsRevision: 1,
    capturedSequence: last,
    recordsFull: false,
    oldestSequence: records.length ? records[0].sequence : last + 1,
    id,
    config: defaultConfig(),
    state: 'connected',
    generation: 1,
    error: '',
    rx: 0,
    tx: 0,
    jobRunning: false,
    dropped: 0,
    records,
    ...opts,
  };
}

// The MCP endpoint's settings state (as the bridge answers it) while it runs on its default port.
export const MCP_RUNNING = {
  configuredEnabled: true,
  port: 8765,
  running: true,
  actualURL: 'http://127.0.0.1:8765/mcp',
  error: '',
  status: 'running',
  transport: 'streamable-http',
  tokenAvailable: true,
};
