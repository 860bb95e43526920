// Checks a HEX draft as the user types. Returns null when it is fine (or empty), else the
// message key and its values.
export interface HexProblem {
  key: string;
  params: Record<string, string | number>;
}

export const HEX_INVALID =
  'Invalid HEX character “{character}” at position {index}; use only 0–9, A–F and whitespace.';
export const HEX_ODD = 'HEX has {digits} digits; the digit at position {index} has no pair. Each byte needs two digits.';

// The white space the program strips from HEX text before decoding it: JavaScript's \s would
// also pass U+FEFF (which the program refuses) and refuse U+0085 (which it strips).
const SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/;

function shown(ch: string): string {
  if (/^[\p{Cc}\p{Cf}]$/u.test(ch)) {
    return 'U+' + ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0');
  }
  return ch;
}

export function validateHex(text: string): HexProblem | null {
  let index = 0;
  let digits = 0;
  let lastDigit = 0;
  for (const ch of text) {
    index++;
    if (SPACE.test(ch)) continue;
    if (/^[0-9a-fA-F]$/.test(ch)) {
      digits++;
      lastDigit = index;
      continue;
    }
    return { key: HEX_INVALID, params: { character: shown(ch), index } };
  }
  if (digits % 2 === 1) return { key: HEX_ODD, params: { digits, index: lastDigit } };
  return null;
}

export function hexDigitCount(text: string): number {
  let n = 0;
  for (const ch of text) if (/^[0-9a-fA-F]$/.test(ch)) n++;
  return n;
}
