import { describe, expect, it } from 'vitest';
import { axisRange, CUSTOM_RANGE_ERROR, label6, mapX, mapY, plotArea, plotPoints } from './chart';

describe('plot geometry', () => {
  it.each([
    [270, 150, { x0: 34, x1: 258, y0: 18, y1: 120 }],
    [320, 160, { x0: 34, x1: 308, y0: 18, y1: 130 }],
    [250, 85, { x0: 34, x1: 238, y0: 18, y1: 55 }],
  ])('%d×%d', (w, h, area) => {
    expect(plotArea(w, h)).toEqual(area);
  });

  const a = plotArea(320, 160);
  it('maps times and values linearly, the first at the left and the top value at the top', () => {
    expect(mapX(0, 0, 100, a)).toBe(34);
    expect(mapX(100, 0, 100, a)).toBe(308);
    expect(mapX(50, 0, 100, a)).toBe(171);
    expect(mapY(10, 10, 20, a)).toEqual({ y: 130, clipped: false });
    expect(mapY(20, 10, 20, a)).toEqual({ y: 18, clipped: false });
  });

  it('draws a single point in the middle of the plot', () => {
    expect(plotPoints([{ t: 7, v: 3 }], 3, 3, a)).toEqual([{ x: 171, y: 74, clipped: false }]);
  });

  it('clips points outside a custom range to the edge', () => {
    expect(mapY(25, 10, 20, a)).toEqual({ y: 18, clipped: true });
    expect(mapY(-5, 10, 20, a)).toEqual({ y: 130, clipped: true });
  });

  it('does not overflow on ranges near the double limit', () => {
    const y = mapY(0, -1.7e308, 1.7e308, a).y;
    expect(y).toBeCloseTo(74, 9);
  });
});

describe('axisRange', () => {
  it('uses the data, widens to zero, or takes a valid custom range', () => {
    expect(axisRange([3, 5], 'auto')).toEqual({ lo: 3, hi: 5, error: '' });
    expect(axisRange([3, 5], 'zero')).toEqual({ lo: 0, hi: 5, error: '' });
    expect(axisRange([-3, -1], 'zero')).toEqual({ lo: -3, hi: 0, error: '' });
    expect(axisRange([3, 5], 'custom', 0, 10)).toEqual({ lo: 0, hi: 10, error: '' });
  });

  it.each([
    [5, 5],
    [6, 5],
    [NaN, 5],
    [0, Infinity],
  ])('refuses custom %d..%d', (lo, hi) => {
    expect(axisRange([1], 'custom', lo, hi).error).toBe(CUSTOM_RANGE_ERROR);
  });
});

describe('label6', () => {
  it.each([
    [23.1, '23.1'],
    [1234567, '1.23457e+6'],
    [0.000123456789, '0.000123457'],
    [1e15 + 0.5, '1e+15'],
    [-0.5, '-0.5'],
  ])('%d → %s', (v, s) => {
    expect(label6(v)).toBe(s);
  });
});
