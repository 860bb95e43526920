// Local storage that never throws: a failing storage means the defaults apply.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // ignored
  }
}

export const RX_TINT_KEY = 'serial-rx-line-tint-v1';
export const RATIO_KEY = 'serial-text-hex-ratio-v1';
export const DEFAULT_RATIO = 0.28;

export function parseRatio(stored: string | null): number {
  if (stored === null) return DEFAULT_RATIO;
  const v = Number(stored);
  return Number.isFinite(v) && v >= 0.1 && v <= 0.9 ? v : DEFAULT_RATIO;
}
