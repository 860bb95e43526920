// @vitest-environment happy-dom
// Evidence selections from the protocol screens, through the exported request API, as the
// linked view shows them: bytes and characters selected, the first one's row drawn and
// scrolled to the centre, pages stepped through.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { LogRecord } from '../api/types';
import { requestEvidence } from '../logic/evidenceBus';
import { rec, snap } from '../logic/fixtures';
import type { ViewOptions } from '../state';
import { LinkedView } from './LinkedView';
import { button, click, flush, mount, type Mounted } from './protocol/testkit';

const VIEW: ViewOptions = { mode: 'both', encoding: 'utf8', timestamps: true, autoScroll: false, showSent: true, grouping: 'none', rxTint: false, fontSize: 13 };
const ROW_H = 13 * 1.5;
const PAD_TOP = 4;

// Records #1..#300 of 40 bytes each ("A".."Z" repeated): three rows each, far more than 128.
function records(): LogRecord[] {
  const out: LogRecord[] = [];
  for (let s = 1; s <= 300; s++) out.push(rec(s, Array.from({ length: 40 }, (_, i) => (65 + ((s + i) % 26)).toString(16)).join('')));
  return out;
}

let m: Mounted | null = null;
afterEach(() => {
  m?.unmount();
  m = null;
});

const scroller = () => m!.el.querySelector('.linked-scroll') as HTMLElement;
const selectedBytes = () => [...m!.el.querySelectorAll('.byte.sel')].map((e) => (e as HTMLElement).dataset.k);
const status = () => m!.el.querySelector('.evidence-bar span')?.textContent ?? '';
const notices = () => [...m!.el.querySelectorAll('.notice')].map((e) => e.textContent);

// The window row of a byte: the window is centred on the focus, so its row index follows from
// the top spacer and the rows drawn.
function rowIndexOf(id: string): number {
  const rows = [...scroller().children];
  const spacer = rows[0].classList.contains('lrow-spacer') ? Math.round(parseFloat((rows[0] as HTMLElement).style.height) / ROW_H) : 0;
  const drawn = rows.filter((r) => r.classList.contains('lrow'));
  const at = drawn.findIndex((r) => r.querySelector(`[data-k="${id}"]`));
  return at < 0 ? -1 : spacer + at;
}

describe('evidence in the linked view', () => {
  it('selects the evidence bytes and their characters and centres the first one', async () => {
    const session = snap('s1', records());
    m = await mount(<LinkedView session={session} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    // Touching ranges of one record merge.
    requestEvidence({ requestID: 'r1', generation: 1, ranges: [{ recordID: 150, start: 5, end: 12 }, { recordID: 150, start: 12, end: 20 }] });
    await flush();
    expect(status()).toBe('Evidence: 15/15 bytes visible in this window');
    expect(selectedBytes()).toEqual(Array.from({ length: 15 }, (_, i) => `1:150:${5 + i}`));
    expect(m.el.querySelectorAll('.tok.sel').length).toBe(15);
    // The window is centred on the first evidence byte, and so is the scroll position.
    const idx = rowIndexOf('1:150:5');
    expect(idx).toBe(64);
    const el = scroller();
    expect(el.scrollTop).toBeCloseTo(PAD_TOP + idx * ROW_H - (el.clientHeight - ROW_H) / 2, 0);
    expect(notices()).toContain('Rows 384–511 of 900; at most 128 rows rendered.');
  });

  it('takes a request made while the log was not showing Text + HEX', async () => {
    // The protocol screen switches the view and asks in the same step: no view is mounted yet.
    requestEvidence({ requestID: 'r2', generation: 1, ranges: [{ recordID: 10, start: 0, end: 2 }] });
    m = await mount(<LinkedView session={snap('s1', records())} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    expect(selectedBytes()).toEqual(['1:10:0', '1:10:1']);
    expect(status()).toBe('Evidence: 2/2 bytes visible in this window');
  });

  it('steps through pages of 1024 bytes, centring each page', async () => {
    const big = rec(301, '41'.repeat(2500));
    m = await mount(<LinkedView session={snap('s1', [...records(), big])} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    requestEvidence({ requestID: 'r3', generation: 1, ranges: [{ recordID: 301, start: 0, end: 2500 }] });
    await flush();
    // 128 rows of 16 bytes hold at most 2048 of the 2500 bytes.
    expect(status()).toMatch(/^Evidence: \d+\/2500 bytes visible in this window$/);
    await click(button(m.el, 'Next evidence window'));
    await click(button(m.el, 'Next evidence window'));
    expect(button(m.el, 'Next evidence window').disabled).toBe(true);
    // The third page starts at byte 2048, row 1028 of 1057: the window ends with the rows, so
    // that row is the window's 100th; the scroll position still centres it.
    const idx = rowIndexOf('1:301:2048');
    expect(idx).toBe(99);
    expect(scroller().scrollTop).toBeCloseTo(PAD_TOP + idx * ROW_H - (scroller().clientHeight - ROW_H) / 2, 0);
    expect(selectedBytes()).toContain('1:301:2048');
  });

  it('shows why a request cannot be located and selects nothing', async () => {
    m = await mount(<LinkedView session={snap('s1', records())} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    requestEvidence({ requestID: 'r4', generation: 1, ranges: [{ recordID: 999, start: 0, end: 1 }] });
    await flush();
    expect(notices()).toContain('Evidence records are missing or evicted; no location selected.');
    expect(selectedBytes()).toEqual([]);
    requestEvidence({ requestID: 'r5', generation: 2, ranges: [{ recordID: 5, start: 0, end: 1 }] });
    await flush();
    expect(notices()).toContain('Evidence generation differs; no location selected.');
  });

  it('moves the keyboard focus to rows that are not drawn yet', async () => {
    m = await mount(<LinkedView session={snap('s1', records())} view={{ ...VIEW, autoScroll: true }} onAtBottom={() => undefined} />);
    await flush();
    // The last drawn byte holds the tab stop; Home goes to the window's first byte, far above.
    const stop = m.el.querySelector('.c-hex [tabindex="0"]') as HTMLElement;
    expect(stop.dataset.k).toBe('1:300:39');
    stop.focus();
    await act(async () => {
      stop.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true }));
    });
    await flush();
    const first = document.activeElement as HTMLElement;
    // Rows 773–900 of 900: the window opens with the second row of record #258.
    expect(first.dataset.k).toBe('1:258:16');
    expect(first.classList.contains('sel')).toBe(true);
    // Selecting pins the window around the focus.
    expect(rowIndexOf('1:258:16')).toBe(64);
    await act(async () => {
      first.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true, bubbles: true }));
    });
    await flush();
    expect((document.activeElement as HTMLElement).dataset.k).toBe('1:258:32');
    expect(m.el.querySelector('.selection-status')?.textContent).toContain('Selected 17 bytes');
  });

  it('draws only the keyboard stops of a streaming row as elements, keeping its text', async () => {
    const view = { ...VIEW, autoScroll: true };
    m = await mount(<LinkedView session={snap('s1', records())} view={view} onAtBottom={() => undefined} />);
    await flush();
    const rows = () => [...scroller().querySelectorAll('.lrow')];
    const last = rows()[rows().length - 1];
    // Record #300's third row: bytes 32..39, characters split around the stop of each column.
    expect([...last.querySelectorAll('[data-k]')].map((e) => (e as HTMLElement).dataset.k)).toEqual(['1:300:39', '1:300:32/1:300:39']);
    const hex = Array.from({ length: 8 }, (_, i) => (65 + ((300 + 32 + i) % 26)).toString(16).toUpperCase());
    expect(last.querySelector('.c-hex')!.textContent).toBe(hex.join(' '));
    expect(last.querySelector('.c-text')!.textContent).toBe(hex.map((h) => String.fromCharCode(parseInt(h, 16))).join(''));
    // Its characters keep their status colours, as in a row drawn element by element.
    expect(last.querySelectorAll('.c-text .tok.st-valid').length).toBe(8);
    expect(last.querySelector('[data-k="1:300:39"]')!.getAttribute('aria-label')).toBe(`Byte ${hex[7]}, record #300, record offset 39`);
    // A new record takes the stops; the row that held them is plain text again.
    await m.render(<LinkedView session={snap('s1', [...records(), rec(301, '4142')])} view={view} onAtBottom={() => undefined} />);
    await flush();
    const before = rows()[rows().length - 2];
    expect(before.querySelectorAll('[data-k]').length).toBe(0);
    expect(before.querySelector('.c-hex')!.textContent).toBe(hex.join(' '));
    expect([...rows()[rows().length - 1].querySelectorAll('[tabindex="0"]')].map((e) => (e as HTMLElement).dataset.k)).toEqual(['1:301:1', '1:301:0/1:301:1']);
  });
});

describe('stream offsets in the linked view', () => {
  // Records of 16 bytes: one row each, all of them drawn.
  const sixteen = (from: number, to: number): LogRecord[] => {
    const out: LogRecord[] = [];
    for (let s = from; s <= to; s++) out.push(rec(s, '41'.repeat(16)));
    return out;
  };
  const offsetOf = (sequence: number) => {
    const rows = [...m!.el.querySelectorAll('.lrow')];
    const row = rows.find((r) => r.querySelector('.c-meta')?.textContent?.trim().startsWith(`#${sequence} `));
    return row?.querySelector('.c-off')?.textContent;
  };

  it('redraws the offsets of rows kept when the head of the stream is evicted', async () => {
    m = await mount(<LinkedView session={snap('s1', sixteen(1, 10))} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    expect(offsetOf(5)).toBe('00000040');
    // Record #1 evicted, #11 arrives: the stream now starts at #2, so #5 sits 48 bytes in.
    await m.render(<LinkedView session={snap('s1', sixteen(2, 11))} view={VIEW} onAtBottom={() => undefined} />);
    await flush();
    expect(offsetOf(5)).toBe('00000030');
  });
});

describe('following the newest data', () => {
  // Mixed traffic from a fixed seed: both directions, short and long records, invalid UTF-8,
  // control characters and multi-byte characters split across records.
  function traffic(from: number, to: number): LogRecord[] {
    const out: LogRecord[] = [];
    for (let s = from; s <= to; s++) {
      let x = s * 2654435761;
      const next = () => ((x = (x * 1103515245 + 12345) >>> 0) >>> 16) & 0xff;
      const len = 1 + (next() % 37);
      const bytes = Array.from({ length: len }, () => {
        const b = next();
        return b < 40 ? [0x0d, 0x0a, 0xe4, 0xbd, 0xa0, 0xff][b % 6] : 0x20 + (b % 95);
      });
      out.push(rec(s, bytes.map((b) => b.toString(16).padStart(2, '0')).join(''), { direction: Math.floor(s / 3) % 2 ? 'tx' : 'rx' }));
    }
    return out;
  }
  const rowsOf = (el: HTMLElement) => [...el.querySelectorAll('.linked-scroll .lrow')] as HTMLElement[];
  // A row as markup with its attributes in name order (reused elements keep the order in
  // which their attributes were first set).
  const canon = (n: Node): string => {
    if (!(n instanceof Element)) return n.textContent ?? '';
    const attrs = [...n.attributes].map((a) => `${a.name}="${a.value}"`).sort();
    return `<${n.tagName} ${attrs.join(' ')}>${[...n.childNodes].map(canon).join('')}</${n.tagName}>`;
  };
  // Room for 20 rows (the test DOM lays nothing out).
  const clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight')!;
  beforeEach(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get() {
        return this.classList.contains('linked-scroll') ? 20 * ROW_H : 0;
      },
    });
  });
  afterEach(() => {
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', clientHeight);
  });

  it('reuses the drawn rows as the window moves, drawing exactly what a fresh view draws', async () => {
    const view = { ...VIEW, autoScroll: true };
    let first = 1;
    let last = 200;
    m = await mount(<LinkedView session={snap('s1', traffic(first, last))} view={view} onAtBottom={() => undefined} />);
    await flush();
    const stop = () => rowsOf(m!.el).at(-1)!.querySelector('.c-hex [tabindex="0"]') as HTMLElement;
    stop().focus();
    // Polls that move the window by a few rows, by more than a screen, and evict the head.
    for (const [add, evict] of [
      [1, 0],
      [60, 0],
      [7, 30],
      [150, 120],
      [2, 2],
    ]) {
      const before = rowsOf(m.el);
      last += add;
      first += evict;
      const session = snap('s1', traffic(first, last));
      await m.render(<LinkedView session={session} view={view} onAtBottom={() => undefined} />);
      await flush();
      const fresh = await mount(<LinkedView session={session} view={view} onAtBottom={() => undefined} />);
      await flush();
      const expected = rowsOf(fresh.el).map(canon);
      fresh.unmount();
      const now = rowsOf(m.el);
      expect(now.length).toBeGreaterThan(20);
      expect(now.map(canon)).toEqual(expected);
      // The same elements show the new rows, and the keyboard stop (on the newest byte) keeps
      // its focus.
      expect(now.at(-1)).toBe(before.at(-1));
      expect(now.filter((r) => before.includes(r)).length).toBe(Math.min(now.length, before.length));
      expect(document.activeElement).toBe(stop());
      expect(stop().dataset.k).toBe(`1:${last}:${traffic(last, last)[0].hex.length / 2 - 1}`);
    }
  });
});
