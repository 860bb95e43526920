// Measurement series: the last 300 measurements grouped by command, arguments, unit, series
// name and generation. Entries that cannot be plotted honestly are skipped and counted.
import type { Measurement } from '../api/protocol';

export const SERIES_WINDOW = 300;

export interface Point {
  t: number;
  v: number;
}

export interface Series {
  key: string;
  command: string;
  args: [string, number][];
  unit: string;
  series: string;
  generation: number;
  points: Point[];
  // Position of the newest point in the window; larger is more recent.
  last: number;
}

export interface Grouped {
  series: Series[];
  skipped: number;
}

function validArgs(args: unknown): [string, number][] | null {
  if (args === null || args === undefined) return [];
  if (typeof args !== 'object') return null;
  const out: [string, number][] = [];
  for (const [k, v] of Object.entries(args as Record<string, unknown>)) {
    if (typeof v !== 'number' || !Number.isSafeInteger(v)) return null;
    out.push([k, v]);
  }
  return out.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

// Groups in order of first appearance; `last` tells which series moved most recently.
export function groupSeries(measurements: readonly Measurement[]): Grouped {
  const window = measurements.slice(-SERIES_WINDOW);
  const byKey = new Map<string, Series>();
  let skipped = 0;
  window.forEach((m, i) => {
    const args = validArgs(m?.args);
    const v = m?.value;
    const at = m?.atMS;
    if (args === null || typeof v !== 'number' || !Number.isFinite(v) || typeof at !== 'number' || !Number.isFinite(at) || at < 0) {
      skipped++;
      return;
    }
    const command = String(m.command ?? '');
    const unit = String(m.unit ?? '');
    const name = String(m.series ?? '');
    const generation = Number(m.generation ?? 0);
    const key = JSON.stringify([command, args, unit, name, generation]);
    let s = byKey.get(key);
    if (!s) {
      s = { key, command, args, unit, series: name, generation, points: [], last: i };
      byKey.set(key, s);
    }
    s.points.push({ t: at, v });
    s.last = i;
  });
  return { series: [...byKey.values()], skipped };
}

// The series that received points most recently first.
export function recentSeries(series: readonly Series[]): Series[] {
  return [...series].sort((a, b) => b.last - a.last);
}

export function argsText(args: readonly [string, number][] | Record<string, number>): string {
  const entries = Array.isArray(args) ? args : Object.entries(args).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return entries.map(([k, v]) => `${k}=${v}`).join(', ');
}
