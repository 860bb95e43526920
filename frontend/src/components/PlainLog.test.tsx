// @vitest-environment happy-dom
// The Text and HEX views while following the newest data: a poll that moves every row reuses
// the row elements and draws exactly what a fresh view of the same records draws.
import { afterEach, describe, expect, it } from 'vitest';
import type { LogRecord } from '../api/types';
import { rec, snap } from '../logic/fixtures';
import type { ViewOptions } from '../state';
import { PlainLog } from './PlainLog';
import { flush, mount, type Mounted } from './protocol/testkit';

const VIEW: ViewOptions = { mode: 'text', encoding: 'utf8', timestamps: true, autoScroll: true, showSent: true, grouping: 'none', rxTint: true, fontSize: 13 };

// Lines of varied length in both directions, some records holding two lines.
function traffic(from: number, to: number): LogRecord[] {
  const out: LogRecord[] = [];
  for (let s = from; s <= to; s++) {
    const text = `line ${s}${'.'.repeat(s % 7)}${s % 5 === 0 ? `\r\nsecond ${s}` : ''}\r\n`;
    const hex = [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0')).join('');
    out.push(rec(s, hex, { direction: s % 3 === 0 ? 'tx' : 'rx', time: `2026-12-15T10:00:${String(s % 60).padStart(2, '0')}.123+00:00` }));
  }
  return out;
}

const rowsOf = (el: HTMLElement) => [...el.querySelectorAll('.log-row')] as HTMLElement[];

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

describe('the Text and HEX views following the newest data', () => {
  it.each(['text', 'hex'] as const)('reuses the rows of the %s view as they move', async (mode) => {
    const view = { ...VIEW, mode };
    let first = 1;
    let last = 250;
    m = await mount(<PlainLog session={snap('s1', traffic(first, last))} view={view} onAtBottom={() => undefined} />);
    await flush();
    for (const [add, evict] of [
      [1, 0],
      [120, 60],
      [3, 3],
    ]) {
      const before = rowsOf(m.el);
      last += add;
      first += evict;
      const session = snap('s1', traffic(first, last));
      await m.render(<PlainLog session={session} view={view} onAtBottom={() => undefined} />);
      await flush();
      const fresh = await mount(<PlainLog session={session} view={view} onAtBottom={() => undefined} />);
      await flush();
      const expected = rowsOf(fresh.el).map((r) => r.outerHTML);
      fresh.unmount();
      const now = rowsOf(m.el);
      expect(now.map((r) => r.outerHTML)).toEqual(expected);
      expect(now.at(-1)).toBe(before.at(-1));
      expect(now.filter((r) => before.includes(r)).length).toBe(Math.min(now.length, before.length));
    }
  });
});
