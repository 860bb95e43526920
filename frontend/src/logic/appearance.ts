// The appearance record kept under "serial-appearance-v1", the UI scale under "serial-zoom"
// and the theme under "serial-theme": reading them leniently (each bad part takes its default)
// and checking what the user types before it is applied.
import { textOn } from './contrast';
import { themeById, type Palette, type Theme } from './themes';

export const APPEARANCE_KEY = 'serial-appearance-v1';
export const THEME_KEY = 'serial-theme';
export const ZOOM_KEY = 'serial-zoom';

export type CustomToken = 'bg' | 'panel' | 'text' | 'muted' | 'accent' | 'rx' | 'tx';
export const CUSTOM_TOKENS: readonly CustomToken[] = ['bg', 'panel', 'text', 'muted', 'accent', 'rx', 'tx'];

export interface FontChoice {
  family: string;
  size: number;
}

export interface Appearance {
  version: 1;
  custom: { enabled: boolean; colors: Record<CustomToken, string> };
  input: FontChoice;
  output: FontChoice;
}

export const DEFAULT_FAMILY = 'monospace';
export const DEFAULT_SIZE = 13;
export const MIN_SIZE = 10;
export const MAX_SIZE = 32;
export const FAMILY_MAX = 80;
export const COLOR_FIELD_MAX = 40;

export function baseColors(palette: Palette): Record<CustomToken, string> {
  const out = {} as Record<CustomToken, string>;
  for (const token of CUSTOM_TOKENS) out[token] = palette[token];
  return out;
}

export function defaultColors(): Record<CustomToken, string> {
  return baseColors(themeById('dark').colors);
}

export function defaultFont(): FontChoice {
  return { family: DEFAULT_FAMILY, size: DEFAULT_SIZE };
}

export function defaultAppearance(): Appearance {
  return { version: 1, custom: { enabled: false, colors: defaultColors() }, input: defaultFont(), output: defaultFont() };
}

export function isHexColor(value: unknown): value is string {
  return typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value);
}

// A local font name: letters, digits, space, ".", "_" or "-", no leading or trailing space.
export function validFamily(value: unknown): value is string {
  return (
    typeof value === 'string' &&
    value.length >= 1 &&
    value.length <= FAMILY_MAX &&
    /^[\p{L}\p{N} ._-]+$/u.test(value) &&
    value.trim() === value
  );
}

export function validSize(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= MIN_SIZE && value <= MAX_SIZE;
}

// The size field's text: a plain decimal number within 10..32, else null.
export function parseSizeText(text: string): number | null {
  const s = text.trim();
  if (!/^\d+(\.\d+)?$/.test(s)) return null;
  const n = Number(s);
  return validSize(n) ? n : null;
}

function obj(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function readFont(value: unknown): FontChoice {
  const o = obj(value);
  return { family: validFamily(o.family) ? o.family : DEFAULT_FAMILY, size: validSize(o.size) ? o.size : DEFAULT_SIZE };
}

// Anything but version 1 gives the defaults; otherwise each bad part takes its own default.
export function parseAppearance(raw: string | null): Appearance {
  if (raw === null) return defaultAppearance();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return defaultAppearance();
  }
  const rec = obj(parsed);
  if (rec.version !== 1) return defaultAppearance();
  const custom = obj(rec.custom);
  const stored = obj(custom.colors);
  const colors = defaultColors();
  for (const token of CUSTOM_TOKENS) {
    const v = stored[token];
    if (isHexColor(v)) colors[token] = v;
  }
  return {
    version: 1,
    custom: { enabled: custom.enabled === true, colors },
    input: readFont(rec.input),
    output: readFont(rec.output),
  };
}

export function serializeAppearance(a: Appearance): string {
  return JSON.stringify({
    version: 1,
    custom: { enabled: a.custom.enabled, colors: { ...a.custom.colors } },
    input: { family: a.input.family, size: a.input.size },
    output: { family: a.output.family, size: a.output.size },
  });
}

// The font families offered by name; anything else is a custom local font.
export const PRESET_FAMILIES: readonly string[] = [DEFAULT_FAMILY, 'Menlo', 'Consolas', 'Courier New', 'SFMono-Regular'];

// A named font goes before the system monospace stack. Names are validated, so quoting them
// is enough; the page loads no font of its own, so only installed fonts are used.
export function fontStack(family: string, systemStack: string): string {
  if (!validFamily(family) || family === DEFAULT_FAMILY) return systemStack;
  return `"${family}", ${systemStack}`;
}

export const SCALE_CHOICES: readonly number[] = [80, 90, 100, 110, 125, 150];
export const DEFAULT_SCALE = 100;
// A stored scale outside this range would make the window unusable; it is read as the default.
const SCALE_MIN = 50;
const SCALE_MAX = 200;

export function parseScale(stored: string | null): number {
  if (stored === null || stored.trim() === '') return DEFAULT_SCALE;
  const n = Number(stored);
  return Number.isFinite(n) && n >= SCALE_MIN && n <= SCALE_MAX ? n : DEFAULT_SCALE;
}

// The choices of the scale menu: the fixed steps plus the current value when it is another.
export function scaleChoices(current: number): number[] {
  return SCALE_CHOICES.includes(current) ? [...SCALE_CHOICES] : [...SCALE_CHOICES, current].sort((a, b) => a - b);
}

function rgba(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

// The page's colour and font variables for a resolved theme and an appearance record. With
// custom colours on, the seven custom tokens replace the theme's and the accent's text becomes
// black or white, whichever contrasts more.
export function styleVariables(theme: Theme, a: Appearance, systemMono: string): Record<string, string> {
  const c: Palette = { ...theme.colors };
  if (a.custom.enabled) {
    for (const token of CUSTOM_TOKENS) c[token] = a.custom.colors[token];
    c.accentText = textOn(c.accent);
  }
  return {
    '--bg': c.bg,
    '--panel': c.panel,
    '--sidebar': c.sidebar,
    '--control': c.control,
    '--hover': c.hover,
    '--text': c.text,
    '--muted': c.muted,
    '--border': c.border,
    '--line': theme.line,
    '--accent': c.accent,
    '--accent-text': c.accentText,
    '--online': c.online,
    '--offline': c.offline,
    '--busy': c.busy,
    '--error': c.error,
    '--unread': c.unread,
    '--unread-text': c.unreadText,
    '--rx': c.rx,
    '--tx': c.tx,
    '--sel': rgba(c.accent, theme.mode === 'dark' ? 0.32 : 0.24),
    '--input-mono': fontStack(a.input.family, systemMono),
    '--input-font-size': `${a.input.size}px`,
    '--log-mono': fontStack(a.output.family, systemMono),
    'color-scheme': theme.mode,
  };
}
