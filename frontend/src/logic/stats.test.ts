import { describe, expect, it } from 'vitest';
import { median, stats } from './stats';

describe('stats', () => {
  it('computes the population figures of a small set', () => {
    const s = stats([2, 4, 4, 4, 5, 5, 7, 9])!;
    expect(s).toMatchObject({ n: 8, min: 2, max: 9, mean: 5, median: 4.5 });
    expect(s.variance).toBeCloseTo(4, 12);
  });

  it('stays exact around 1e15 with a tiny spread', () => {
    const base = 1e15;
    // Spacing of doubles near 1e15 is 0.125; these values are exact.
    const values = [base + 0.125, base + 0.25, base + 0.375, base + 0.5];
    const s = stats(values)!;
    expect(s.mean).toBe(base + 0.3125);
    expect(s.variance).toBeCloseTo(0.01953125, 12);
    expect(s.median).toBe(base + 0.3125);
    // The naive sum of squares loses everything here.
    const naive = values.reduce((a, v) => a + v * v, 0) / 4 - ((values.reduce((a, v) => a + v, 0) / 4) ** 2);
    expect(Math.abs(naive - 0.01953125)).toBeGreaterThan(1);
  });

  it('keeps the mean inside [min, max] and handles a constant series', () => {
    const s = stats([1e300, 1e300, 1e300])!;
    expect(s.mean).toBe(1e300);
    expect(s.variance).toBe(0);
    const one = stats([-3.5])!;
    expect(one).toMatchObject({ n: 1, min: -3.5, max: -3.5, mean: -3.5, variance: 0, median: -3.5 });
  });

  it('works across the whole double range without overflowing the mean', () => {
    const s = stats([-1.7e308, 1.7e308])!;
    expect(s.mean).toBe(0);
    expect(Number.isFinite(s.variance)).toBe(false);
  });

  it('returns null for no values', () => {
    expect(stats([])).toBeNull();
  });
});

describe('median', () => {
  it.each([
    [[3, 1, 2], 2],
    [[4, 1, 3, 2], 2.5],
    [[-1e308, 1e308], 0],
    [[1e15 + 0.125, 1e15 + 0.25], 1e15 + 0.1875],
  ])('median of %j is %d', (values, want) => {
    expect(median(values)).toBe(want);
  });
});
