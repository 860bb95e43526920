import type { Encoding, SendRequest } from './api/types';
import { defaultDraft } from './api/types';
import type { Grouping } from './logic/lines';
import type { ProtocolRow } from './components/protocol/draft';

export const CREATING = 'creating';

export interface SequenceItem extends SendRequest {
  key: number;
}

export interface ComposerRow {
  draft: SendRequest;
  history: string[];
  repeat: boolean;
  repeatInterval: number;
  repeatCount: number;
  items: SequenceItem[];
  sequenceRepeat: number;
  mode: 'raw' | 'protocol';
  protocol?: ProtocolRow;
}

export function newComposerRow(): ComposerRow {
  return {
    draft: defaultDraft(),
    history: [],
    repeat: false,
    repeatInterval: 500,
    repeatCount: 1,
    items: [],
    sequenceRepeat: 1,
    mode: 'raw',
  };
}

export type ViewMode = 'both' | 'text' | 'hex';

export interface ViewOptions {
  mode: ViewMode;
  encoding: Encoding;
  timestamps: boolean;
  autoScroll: boolean;
  showSent: boolean;
  grouping: Grouping;
  rxTint: boolean;
  fontSize: number;
}

let nextKey = 1;
export function itemKey(): number {
  return nextKey++;
}
