// Relative luminance and contrast ratio as WCAG 2 defines them, on "#rrggbb" colours.

export function hexToRgb(hex: string): [number, number, number] | null {
  const m = /^#([0-9a-fA-F]{6})$/.exec(hex);
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function luminance(hex: string): number {
  const rgb = hexToRgb(hex);
  if (!rgb) return 0;
  return 0.2126 * channel(rgb[0]) + 0.7152 * channel(rgb[1]) + 0.0722 * channel(rgb[2]);
}

export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// Black or white, whichever reads better on the given colour.
export function textOn(background: string): string {
  return contrastRatio('#000000', background) >= contrastRatio('#ffffff', background) ? '#000000' : '#ffffff';
}

export type CheckedToken = 'text' | 'muted' | 'accent' | 'rx' | 'tx';

// Text needs 4.5:1, direction marks and the accent 3:1.
export const CONTRAST_NEEDS: readonly [CheckedToken, number][] = [
  ['text', 4.5],
  ['muted', 4.5],
  ['accent', 3],
  ['rx', 3],
  ['tx', 3],
];

// Tokens that fall short against any of the surfaces they are drawn on.
export function lowContrastTokens(colors: Record<CheckedToken, string>, surfaces: readonly string[]): CheckedToken[] {
  return CONTRAST_NEEDS.filter(([token, need]) => surfaces.some((s) => contrastRatio(colors[token], s) < need)).map(([token]) => token);
}
