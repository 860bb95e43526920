// Protocol records exchanged with the program, by their JSON keys.
import type { SendRequest } from './types';

export interface Span {
  recordID: number;
  start: number;
  end: number;
}

export interface Diagnostic {
  expected?: unknown;
  actual?: unknown;
  severity: string;
  code: string;
  path: string;
  message: string;
  source?: Span[];
}

export interface ProtocolResult {
  startedAtMS: number;
  completedAtMS: number;
  command: string;
  sequence: number;
  generation: number;
  state: string;
  outcome: string;
  fields: Record<string, string>;
  requestSource: Span[];
  responseSource: Span[];
}

export interface Measurement {
  args: Record<string, number>;
  atMS: number;
  command: string;
  sequence: number;
  generation: number;
  value: number;
  unit: string;
  series: string;
  source: Span[];
}

export type Usage = Record<string, number>;

export interface Report {
  evictedResults?: number;
  evictedMetrics?: number;
  evictedDiagnostics?: number;
  observerState: string;
  engineVersion: string;
  packageHash: string;
  status: string;
  oracle: string;
  results: ProtocolResult[];
  metrics: Measurement[];
  diagnostics: Diagnostic[];
  usage: Usage;
}

export interface ProtocolCommandRequest {
  previewToken: string;
  sessionID: string;
  generation: number;
  packageHash: string;
  instanceID: string;
  command: string;
  args: Record<string, number>;
  seqMode: 'auto' | 'manual';
  sequence: number;
  format: 'text' | 'hex';
}

export interface ProtocolCommandPreview {
  previewToken: string;
  sessionID: string;
  generation: number;
  packageHash: string;
  instanceID: string;
  sequence: number;
  hex: string;
  text: string;
  textAvailable: boolean;
  textReason: string;
  preferredFormat: string;
  diagnostics: Diagnostic[];
}

export interface ProtocolCommandPrepared {
  preview: ProtocolCommandPreview;
  request: SendRequest;
}

export interface ProtocolCommandSendResult {
  preview: ProtocolCommandPreview;
  request: SendRequest;
  status: string;
  requestedBytes: number;
  writtenBytes: number;
  attempted: boolean;
  message: string;
}

export interface ProtocolLoopState {
  jobID: string;
  sessionID: string;
  generation: number;
  packageHash: string;
  instanceID: string;
  status: string;
  running: boolean;
  command: string;
  args: Record<string, number>;
  format: string;
  intervalMS: number;
  count: number;
  attemptedCount: number;
  sentCount: number;
  message: string;
  lastWrite?: ProtocolCommandSendResult;
}

export interface ProtocolState {
  history: ProtocolResult[];
  historyWatermark: number;
  loop: ProtocolLoopState;
  instanceID: string;
  reportGeneration: number;
  sessionID: string;
  generation: number;
  packageHash: string;
  candidateID: string;
  enabled: boolean;
  status: string;
  legacyProtocol: string;
  message: string;
  report: Report;
}

export interface Summary {
  id: string;
  packageHash: string;
  reportHash: string;
  packageID: string;
  version: string;
  engineVersion: string;
  fixtureHash: string;
  oracle: string;
  provenance: string;
}

export interface CandidatePage {
  items: Summary[];
  nextCursor?: string;
}

export interface ReportArtifact {
  packageHash: string;
  fixtureHash: string;
  engineVersion: string;
  oracle: string;
  provenance: string;
  expectations: Record<string, number>;
  report: Report;
}

export interface ProtocolInspection {
  summary: Summary;
  artifact: ReportArtifact;
  pkgJSON: string;
  diagnostics: Diagnostic[] | null;
}

export interface ProtocolImport {
  status: string;
  summary: Summary;
  diagnostics: Diagnostic[] | null;
  message: string;
}

export interface ProtocolCandidateAction {
  status: string;
  summary: Summary;
  activeSessions: ProtocolState[] | null;
  message: string;
}

export interface ProtocolPreference {
  sessionID: string;
  candidateID: string;
  reviewedHash: string;
  status: string;
  summary: Summary;
  message: string;
  persisted: boolean;
}

export function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}
