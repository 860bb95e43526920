// The protocol screens hand evidence selections to the linked log view through here.
import type { EvidenceRequest } from './evidence';

type Listener = (req: EvidenceRequest) => void;
const listeners = new Set<Listener>();

export function requestEvidence(req: EvidenceRequest): void {
  for (const l of listeners) l(req);
}

export function onEvidence(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
