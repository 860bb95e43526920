import type { Encoding } from '../api/types';

export type TokenStatus = 'valid' | 'control' | 'invalid' | 'incomplete' | 'unavailable' | 'clipped';

// One decoded character of a stream: its first byte's stream offset and byte count.
export interface Token {
  start: number;
  length: number;
  status: TokenStatus;
  text: string;
}

const CONTROL_GLYPHS: Record<number, string> = { 0: '␀', 9: '⇥', 10: '␊', 13: '␍' };

let gbkDecoder: TextDecoder | null | undefined;
const gbkPairs = new Map<number, string | null>();

// Decodes one GBK byte pair strictly; null when it is not a character.
export function decodeGbkPair(lead: number, trail: number): string | null {
  const key = lead * 256 + trail;
  const cached = gbkPairs.get(key);
  if (cached !== undefined) return cached;
  if (gbkDecoder === undefined) {
    try {
      gbkDecoder = new TextDecoder('gbk', { fatal: true });
    } catch {
      gbkDecoder = null;
    }
  }
  let out: string | null = null;
  if (gbkDecoder) {
    try {
      const s = gbkDecoder.decode(Uint8Array.of(lead, trail));
      out = s.length > 0 && !s.includes('\uFFFD') ? s : null;
    } catch {
      out = null;
    }
  }
  gbkPairs.set(key, out);
  return out;
}

const STATUS: TokenStatus[] = ['valid', 'control', 'invalid', 'incomplete', 'unavailable'];
const VALID = 0;
const CONTROL = 1;
const INVALID = 2;
const INCOMPLETE = 3;
const UNAVAILABLE = 4;

function glyph(status: number, b: number): string {
  if (status === CONTROL) return CONTROL_GLYPHS[b] ?? '·';
  if (status === INVALID) return '�';
  if (status === INCOMPLETE) return '◌';
  if (status === UNAVAILABLE) return '?';
  return b === 32 ? '␠' : String.fromCharCode(b);
}

function singleStatus(b: number): number {
  return b < 32 || b === 127 ? CONTROL : VALID;
}

// Where UTF-8 decoding may start without changing any token that touches `from`: every byte
// that is not a continuation byte starts a token, whatever came before it, once the
// unknown-origin state has ended (which it does at the first such byte).
function utf8Resync(bytes: Uint8Array, from: number): number {
  for (let q = Math.min(from, bytes.length - 1); q > 0; q--) {
    const b = bytes[q];
    if (b < 128 || b > 191) return q;
  }
  return 0;
}

// Where GBK decoding may start without changing any token that touches `from`: the last byte
// at or before `from` that can never be the second byte of a pair (below 64, 127 or 255). Such
// a byte starts a token, is decoded the same whether or not the stream's origin is still
// unknown, and ends that state. -1 when there is none.
export function gbkResync(bytes: Uint8Array, from: number): number {
  for (let q = Math.min(from, bytes.length - 1); q >= 0; q--) {
    const b = bytes[q];
    if (b < 64 || b === 127 || b === 255) return q;
  }
  return -1;
}

// Decodes `bytes` (a stream from its first byte, possibly cut short after `to` + 3) and
// returns the tokens that touch [from, to). A character can be incomplete only at the end of
// `bytes`, so callers pass at least three bytes past `to` when the stream goes on.
export function decodeStream(
  bytes: Uint8Array,
  encoding: Encoding,
  unknownOrigin: boolean,
  from: number,
  to: number,
): Token[] {
  const tokens: Token[] = [];
  const n = bytes.length;
  let unknown = unknownOrigin;
  let i = 0;
  if (encoding === 'ascii') i = Math.max(0, from);
  else if (from > 0) {
    const q = encoding === 'utf8' ? utf8Resync(bytes, from) : gbkResync(bytes, from);
    if (q > 0) {
      i = q;
      unknown = false;
    }
  }
  while (i < n && i < to) {
    const b = bytes[i];
    let length = 1;
    let status = VALID;
    let text: string | null = null;
    if (encoding === 'ascii') {
      status = b > 127 ? INVALID : singleStatus(b);
    } else if (encoding === 'gbk') {
      if (unknown && b >= 64 && b <= 254 && b !== 127) {
        if (b <= 128) unknown = false;
        status = UNAVAILABLE;
      } else {
        unknown = false;
        if (b < 128) status = singleStatus(b);
        else if (b === 128) text = '€';
        else if (b === 255) status = INVALID;
        else if (i + 1 >= n) status = INCOMPLETE;
        else {
          const t = bytes[i + 1];
          if (t >= 64 && t <= 254 && t !== 127) {
            length = 2;
            // Only characters that touch the range are looked up.
            if (i + 2 > from) {
              const ch = decodeGbkPair(b, t);
              if (ch === null) status = INVALID;
              else text = ch;
            }
          } else status = INVALID;
        }
      }
    } else if (unknown && b >= 128 && b <= 191) {
      status = UNAVAILABLE;
    } else {
      unknown = false;
      if (b < 128) status = singleStatus(b);
      else {
        let need = 0;
        let cp = 0;
        if (b >= 194 && b <= 223) [need, cp] = [1, b & 0x1f];
        else if (b >= 224 && b <= 239) [need, cp] = [2, b & 0x0f];
        else if (b >= 240 && b <= 244) [need, cp] = [3, b & 0x07];
        if (need === 0) status = INVALID;
        else {
          let j = 1;
          let broken = false;
          for (; j <= need; j++) {
            if (i + j >= n) break;
            const c = bytes[i + j];
            let lo = 128;
            let hi = 191;
            if (j === 1) {
              if (b === 224) lo = 160;
              else if (b === 237) hi = 159;
              else if (b === 240) lo = 144;
              else if (b === 244) hi = 143;
            }
            if (c < lo || c > hi) {
              broken = true;
              break;
            }
            cp = (cp << 6) | (c & 0x3f);
          }
          if (broken) status = INVALID;
          else if (j <= need) {
            status = INCOMPLETE;
            length = n - i;
          } else {
            length = need + 1;
            if (i + length > from) text = String.fromCodePoint(cp);
          }
        }
      }
    }
    if (i + length > from) tokens.push({ start: i, length, status: STATUS[status], text: text ?? glyph(status, b) });
    i += length;
  }
  return tokens;
}
