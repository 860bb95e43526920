// The protocol screens hand evidence selections to the linked log view through here.
import type { EvidenceRequest } from './evidence';

type Listener = (req: EvidenceRequest) => void;
const listeners = new Set<Listener>();

// A request made while no linked view is mounted (the screen switches the log to Text + HEX in
// the same step) waits for the next view to mount, briefly: a view opened much later must not
// jump to an old location.
const PENDING_MS = 2000;
let pending: { req: EvidenceRequest; at: number } | null = null;

export function requestEvidence(req: EvidenceRequest): void {
  if (listeners.size === 0) {
    pending = { req, at: Date.now() };
    return;
  }
  pending = null;
  for (const l of listeners) l(req);
}

export function onEvidence(l: Listener): () => void {
  listeners.add(l);
  const waiting = pending;
  pending = null;
  if (waiting && Date.now() - waiting.at <= PENDING_MS) l(waiting.req);
  return () => listeners.delete(l);
}
