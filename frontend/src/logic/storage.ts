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

// The output font size of the appearance record, 10..32, default 13.
export function storedLogFontSize(): number {
  const raw = readKey('serial-appearance-v1');
  if (!raw) return 13;
  try {
    const rec = JSON.parse(raw) as { version?: unknown; output?: { size?: unknown } };
    const size = rec?.version === 1 ? rec.output?.size : undefined;
    return typeof size === 'number' && Number.isFinite(size) && size >= 10 && size <= 32 ? size : 13;
  } catch {
    return 13;
  }
}

export function storeLogFontSize(size: number): void {
  let rec: Record<string, unknown> = {};
  const raw = readKey('serial-appearance-v1');
  try {
    const parsed = raw ? JSON.parse(raw) : null;
    if (parsed && typeof parsed === 'object' && parsed.version === 1) rec = parsed;
  } catch {
    rec = {};
  }
  const output = (rec.output && typeof rec.output === 'object' ? rec.output : {}) as Record<string, unknown>;
  writeKey(
    'serial-appearance-v1',
    JSON.stringify({ ...rec, version: 1, output: { family: output.family ?? 'monospace', ...output, size } }),
  );
}
