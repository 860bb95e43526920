// The protocol part of a session's composer row: the command and loop drafts and the outcome of
// the last protocol send.

export interface ProtocolDraft {
  command: string;
  // Field texts as typed; checked before any request is made.
  args: Record<string, string>;
  seqMode: 'auto' | 'manual';
  sequence: string;
  format: 'text' | 'hex';
}

export interface LoopDraft {
  enabled: boolean;
  interval: string;
  count: string;
}

export interface LastProtocolSend {
  status: string;
  text: string;
  writtenBytes?: number;
  requestedBytes?: number;
}

export interface ProtocolRow {
  draft: ProtocolDraft;
  loop: LoopDraft;
  lastSend: LastProtocolSend | null;
}

export function newProtocolRow(): ProtocolRow {
  return {
    draft: { command: '', args: {}, seqMode: 'auto', sequence: '0', format: 'text' },
    loop: { enabled: false, interval: '500', count: '1' },
    lastSend: null,
  };
}

// A whole number within [min, max] written in decimal, or null.
export function wholeInRange(text: string, min: number, max: number): number | null {
  const s = text.trim();
  if (!/^-?\d+$/.test(s)) return null;
  const v = Number(s);
  if (!Number.isSafeInteger(v) || v < min || v > max) return null;
  return v;
}

export const LOOP_INTERVAL = [10, 60000] as const;
export const LOOP_COUNT = [0, 1000000] as const;
