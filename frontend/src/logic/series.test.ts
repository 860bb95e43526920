import { describe, expect, it } from 'vitest';
import type { Measurement } from '../api/protocol';
import { groupSeries, recentSeries, SERIES_WINDOW } from './series';

function m(over: Partial<Measurement> = {}): Measurement {
  return { args: {}, atMS: 10, command: 'TEMP', sequence: 1, generation: 1, value: 23.1, unit: '°C', series: 'temperature', source: [], ...over };
}

describe('groupSeries', () => {
  it('groups by command, sorted arguments, unit, series and generation', () => {
    const g = groupSeries([
      m({ args: { b: 2, a: 1 }, atMS: 1 }),
      m({ args: { a: 1, b: 2 }, atMS: 2 }),
      m({ args: { a: 1, b: 3 }, atMS: 3 }),
      m({ unit: 'K', atMS: 4 }),
      m({ series: 'other', atMS: 5 }),
      m({ generation: 2, atMS: 6 }),
      m({ command: 'HUM', atMS: 7 }),
    ]);
    expect(g.skipped).toBe(0);
    expect(g.series.map((s) => s.points.length)).toEqual([2, 1, 1, 1, 1, 1]);
    expect(g.series[0].args).toEqual([['a', 1], ['b', 2]]);
  });

  it.each([
    ['NaN value', { value: NaN }],
    ['infinite value', { value: Infinity }],
    ['negative time', { atMS: -1 }],
    ['non-finite time', { atMS: Infinity }],
    ['fractional argument', { args: { a: 1.5 } }],
    ['unsafe integer argument', { args: { a: 2 ** 60 } }],
    ['argument that is not a number', { args: { a: '1' as unknown as number } }],
  ])('skips and counts a %s', (_name, over) => {
    const g = groupSeries([m(), m(over as Partial<Measurement>), m({ atMS: 20 })]);
    expect(g.skipped).toBe(1);
    expect(g.series).toHaveLength(1);
    expect(g.series[0].points).toEqual([{ t: 10, v: 23.1 }, { t: 20, v: 23.1 }]);
  });

  it('looks only at the last 300 measurements and keeps time zero', () => {
    const all = Array.from({ length: SERIES_WINDOW + 50 }, (_, i) => m({ atMS: i, value: i }));
    const g = groupSeries(all);
    expect(g.series[0].points).toHaveLength(SERIES_WINDOW);
    expect(g.series[0].points[0]).toEqual({ t: 50, v: 50 });
    expect(groupSeries([m({ atMS: 0 })]).skipped).toBe(0);
  });

  it('orders series by their newest point', () => {
    const g = groupSeries([m({ series: 'a' }), m({ series: 'b' }), m({ series: 'a' })]);
    expect(recentSeries(g.series).map((s) => s.series)).toEqual(['a', 'b']);
  });
});
