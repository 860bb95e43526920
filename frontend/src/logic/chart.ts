// Chart geometry shared by every curve: the plot area inside a W×H box, the value axis range in
// its three modes, and the mapping of points onto the plot.
import type { Point } from './series';

export const PLOT_LEFT = 34;
export const PLOT_RIGHT = 12;
export const PLOT_TOP = 18;
export const PLOT_BOTTOM = 30;

export interface Area {
  x0: number;
  x1: number;
  y0: number;
  y1: number;
}

export function plotArea(width: number, height: number): Area {
  return { x0: PLOT_LEFT, x1: width - PLOT_RIGHT, y0: PLOT_TOP, y1: height - PLOT_BOTTOM };
}

export type AxisMode = 'auto' | 'zero' | 'custom';

export const CUSTOM_RANGE_ERROR = 'Enter finite minimum < maximum.';

export interface AxisRange {
  lo: number;
  hi: number;
  error: string;
}

export function axisRange(values: readonly number[], mode: AxisMode, customMin?: number, customMax?: number): AxisRange {
  if (mode === 'custom') {
    const lo = customMin ?? NaN;
    const hi = customMax ?? NaN;
    if (!Number.isFinite(lo) || !Number.isFinite(hi) || !(lo < hi)) return { lo: NaN, hi: NaN, error: CUSTOM_RANGE_ERROR };
    return { lo, hi, error: '' };
  }
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (values.length === 0) {
    lo = 0;
    hi = 0;
  }
  if (mode === 'zero') {
    lo = Math.min(lo, 0);
    hi = Math.max(hi, 0);
  }
  return { lo, hi, error: '' };
}

// Fraction of v between lo and hi, written so that wide ranges do not overflow.
function fraction(v: number, lo: number, hi: number): number {
  return (v / 2 - lo / 2) / (hi / 2 - lo / 2);
}

export function mapX(t: number, tMin: number, tMax: number, a: Area): number {
  if (tMin === tMax) return (a.x0 + a.x1) / 2;
  return a.x0 + fraction(t, tMin, tMax) * (a.x1 - a.x0);
}

export interface MappedY {
  y: number;
  clipped: boolean;
}

export function mapY(v: number, lo: number, hi: number, a: Area): MappedY {
  if (lo === hi) return { y: (a.y0 + a.y1) / 2, clipped: false };
  if (v < lo) return { y: a.y1, clipped: true };
  if (v > hi) return { y: a.y0, clipped: true };
  return { y: a.y1 - fraction(v, lo, hi) * (a.y1 - a.y0), clipped: false };
}

export interface Plotted {
  x: number;
  y: number;
  clipped: boolean;
}

export function plotPoints(points: readonly Point[], lo: number, hi: number, a: Area): Plotted[] {
  if (points.length === 0) return [];
  let tMin = Infinity;
  let tMax = -Infinity;
  for (const p of points) {
    if (p.t < tMin) tMin = p.t;
    if (p.t > tMax) tMax = p.t;
  }
  return points.map((p) => ({ x: mapX(p.t, tMin, tMax, a), ...mapY(p.v, lo, hi, a) }));
}

// Axis labels: six significant digits, without trailing zeros.
export function label6(v: number): string {
  if (!Number.isFinite(v)) return String(v);
  const [mantissa, exponent] = v.toPrecision(6).split('e');
  const trimmed = mantissa.includes('.') ? mantissa.replace(/0+$/, '').replace(/\.$/, '') : mantissa;
  return exponent === undefined ? trimmed : `${trimmed}e${exponent}`;
}
