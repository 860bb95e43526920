// Records exchanged with the program, by their JSON keys.

export type Kind = 'serial' | 'ble' | 'loopback' | 'sim-at' | 'sim-binary';
export type SessionState = 'disconnected' | 'connecting' | 'connected' | 'error';
export type Encoding = 'utf8' | 'ascii' | 'gbk';
export type LineEnding = 'none' | 'crlf' | 'lf' | 'cr';
export type SendFormat = 'text' | 'hex';

export interface Config {
  protocolCandidateID?: string;
  protocolReviewedHash?: string;
  protocol: string;
  name: string;
  kind: Kind | string;
  port: string;
  baud: number;
  dataBits: number;
  stopBits: string;
  parity: string;
  bleAddress: string;
  serviceUUID: string;
  writeUUID: string;
  notifyUUID: string;
  writeWithoutResponse: boolean;
}

export interface LogRecord {
  sequence: number;
  generation: number;
  time: string;
  direction: 'rx' | 'tx' | string;
  hex: string;
  text: string;
  gbk: string;
  ascii: string;
}

export interface SessionSnapshot {
  recordsRevision: number;
  capturedSequence: number;
  recordsFull: boolean;
  oldestSequence: number;
  id: string;
  config: Config;
  state: SessionState | string;
  generation: number;
  error: string;
  rx: number;
  tx: number;
  jobRunning: boolean;
  dropped: number;
  records: LogRecord[];
}

export interface Snapshot {
  sessions: SessionSnapshot[];
}

export interface LogCursor {
  sequence: number;
  recordsRevision: number;
}

export interface LogRecordKey {
  generation: number;
  sequence: number;
}

export interface LogSelection {
  sessionID: string;
  expectedGeneration: number;
  keys: LogRecordKey[];
}

export interface SendRequest {
  text: string;
  format: SendFormat;
  encoding: Encoding;
  lineEnding: LineEnding;
  delayMS: number;
}

export interface Job {
  instructions: SendRequest[];
  repeat: number;
  intervalMS: number;
}

export interface Port {
  name: string;
}

export interface BLEDevice {
  name: string;
  address: string;
  rssi: number;
}

export interface BLECharacteristic {
  uuid: string;
  write: boolean;
  writeWithoutResponse: boolean;
  notify: boolean;
  indicate: boolean;
  propertiesKnown: boolean;
}

export interface BLEChannel {
  serviceUUID: string;
  writeUUID: string;
  notifyUUID: string;
  writeWithoutResponse: boolean;
  profile: string;
}

export interface BLEService {
  uuid: string;
  characteristics: string[];
  details: BLECharacteristic[];
  candidates: BLEChannel[];
}

export function defaultConfig(): Config {
  return {
    protocol: '',
    name: '',
    kind: 'serial',
    port: '',
    baud: 115200,
    dataBits: 8,
    stopBits: '1',
    parity: 'none',
    bleAddress: '',
    serviceUUID: '',
    writeUUID: '',
    notifyUUID: '',
    writeWithoutResponse: false,
  };
}

export function defaultDraft(): SendRequest {
  return { text: '', format: 'text', encoding: 'utf8', lineEnding: 'crlf', delayMS: 500 };
}
