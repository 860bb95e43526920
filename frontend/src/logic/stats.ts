// Curve statistics that stay exact when the values sit on a large offset: mean and variance are
// taken on values shifted by the midpoint of the range and scaled by the largest deviation.

export interface Stats {
  n: number;
  min: number;
  max: number;
  mean: number;
  // Population variance; not finite when it cannot be represented.
  variance: number;
  median: number;
}

function midpoint(a: number, b: number): number {
  return a / 2 + b / 2;
}

export function median(values: readonly number[]): number {
  const s = [...values].sort((a, b) => a - b);
  const n = s.length;
  if (n === 0) return NaN;
  if (n % 2 === 1) return s[(n - 1) / 2];
  const lo = s[n / 2 - 1];
  const hi = s[n / 2];
  // Half the difference taken as a difference of halves, so that it never overflows.
  return lo + (hi / 2 - lo / 2);
}

export function stats(values: readonly number[]): Stats | null {
  const n = values.length;
  if (n === 0) return null;
  let min = Infinity;
  let max = -Infinity;
  for (const v of values) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const mid = midpoint(min, max);
  let scale = 0;
  for (const v of values) scale = Math.max(scale, Math.abs(v - mid));
  let mean = mid;
  let variance = 0;
  if (scale > 0 && Number.isFinite(scale)) {
    let sum = 0;
    for (const v of values) sum += (v - mid) / scale;
    const m = sum / n;
    let sq = 0;
    for (const v of values) {
      const d = (v - mid) / scale - m;
      sq += d * d;
    }
    mean = mid + m * scale;
    variance = (sq / n) * scale * scale;
  } else if (!Number.isFinite(scale)) {
    variance = Infinity;
  }
  mean = Math.min(max, Math.max(min, mean));
  return { n, min, max, mean, variance, median: median(values) };
}
