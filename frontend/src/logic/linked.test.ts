import { describe, expect, it } from 'vitest';
import type { Encoding } from '../api/types';
import { decodeStream } from './decode';
import { rec } from './fixtures';
import type { LogRecord } from '../api/types';
import { buildLayout, buildWindow, recordBytes, recordLength, selectRange, selectedIds, type Layout } from './linked';

const bytes = (hex: string) => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
const decode = (hex: string, enc: Encoding, unknown = false) =>
  decodeStream(bytes(hex.replace(/\s/g, '')), enc, unknown, 0, Infinity).map((t) => `${t.text}:${t.status}:${t.length}`);

describe('decoders', () => {
  it.each([
    ['ascii', '41 20 09 7F 80', ['A:valid:1', '␠:valid:1', '⇥:control:1', '·:control:1', '�:invalid:1']],
    ['utf8', '00 0A 0D E4 B8 AD', ['␀:control:1', '␊:control:1', '␍:control:1', '中:valid:3']],
    ['utf8', 'E4 B8', ['◌:incomplete:2']],
    ['utf8', 'E4 41', ['�:invalid:1', 'A:valid:1']],
    ['utf8', 'C0 AF F5', ['�:invalid:1', '�:invalid:1', '�:invalid:1']],
    ['utf8', 'E0 9F 80', ['�:invalid:1', '�:invalid:1', '�:invalid:1']],
    ['utf8', 'ED A0 80', ['�:invalid:1', '�:invalid:1', '�:invalid:1']],
    ['utf8', 'F0 8F 80 80', ['�:invalid:1', '�:invalid:1', '�:invalid:1', '�:invalid:1']],
    ['utf8', 'F4 90 80 80', ['�:invalid:1', '�:invalid:1', '�:invalid:1', '�:invalid:1']],
    ['utf8', 'F0 9F 98 80', ['😀:valid:4']],
    ['gbk', '80', ['€:valid:1']],
    ['gbk', 'FF', ['�:invalid:1']],
    ['gbk', '41 81', ['A:valid:1', '◌:incomplete:1']],
    ['gbk', 'D6 D0 CE C4', ['中:valid:2', '文:valid:2']],
    ['gbk', '81 30', ['�:invalid:1', '0:valid:1']],
  ] as const)('%s %s', (enc, hex, want) => {
    expect(decode(hex, enc)).toEqual(want);
  });

  it('marks continuation bytes of an unknown origin as unavailable (UTF-8)', () => {
    expect(decode('B8 AD 41 80', 'utf8', true)).toEqual(['?:unavailable:1', '?:unavailable:1', 'A:valid:1', '�:invalid:1']);
  });

  it('marks GBK bytes of an unknown origin until a byte of 128 or below', () => {
    expect(decode('D0 CE 41 D6 D0', 'gbk', true)).toEqual(['?:unavailable:1', '?:unavailable:1', '?:unavailable:1', '中:valid:2']);
    expect(decode('20 D6 D0', 'gbk', true)).toEqual(['␠:valid:1', '中:valid:2']);
  });

  it('returns only the tokens touching the requested range', () => {
    const toks = decodeStream(bytes('41E4B8AD42'), 'utf8', false, 2, 3);
    expect(toks.map((t) => [t.start, t.length])).toEqual([[1, 3]]);
  });
});

describe('linked layout', () => {
  it('shows a character split across two batches once, with ↳ on the second row', () => {
    const layout = buildLayout([rec(1, '41E4B8'), rec(2, 'AD42')], true);
    const win = buildWindow(layout, 'utf8', null);
    expect(win.rows.map((r) => r.cells.map((c) => (c.continuation ? '↳' : c.token.text)).join(''))).toEqual(['A中', '↳B']);
    const zhong = win.rows[0].cells[1];
    const range = selectRange(win, 'text', zhong.index, zhong.index)!;
    expect(selectedIds(win, range)).toEqual(['1:1:1', '1:1:2', '1:2:0']);
  });

  it('marks leading continuation bytes after eviction and flags the record', () => {
    const layout = buildLayout([rec(40, 'B8AD41')], true);
    const win = buildWindow(layout, 'utf8', null);
    expect(win.rows[0].info.opensUnknown).toBe(true);
    expect(win.rows[0].cells.map((c) => `${c.token.text}${c.token.status}`)).toEqual(['?unavailable', '?unavailable', 'Avalid']);
  });

  it('restarts streams at a sequence gap with an unknown origin, not at a new generation', () => {
    const layout = buildLayout([rec(1, '41'), rec(3, '42'), rec(4, '43', { generation: 2 })], true);
    expect(layout.recs.map((r) => [r.streamStart, r.opensUnknown])).toEqual([[0, false], [0, true], [0, false]]);
  });

  it('keeps TX and RX in separate streams', () => {
    const layout = buildLayout([rec(1, 'E4'), rec(2, '41', { direction: 'tx' }), rec(3, 'B8AD')], true);
    const win = buildWindow(layout, 'utf8', null);
    expect(win.rows.map((r) => r.cells.map((c) => (c.continuation ? '↳' : c.token.text)).join(''))).toEqual(['中', 'A', '↳']);
  });

  it('cuts records into rows of 16 bytes that never span records', () => {
    const layout = buildLayout([rec(1, '00'.repeat(20)), rec(2, '11'.repeat(3))], true);
    const win = buildWindow(layout, 'ascii', null);
    expect(win.rows.map((r) => [r.recordOffset, r.bytes.length, r.streamOffset])).toEqual([
      [0, 16, 0],
      [16, 4, 16],
      [0, 3, 20],
    ]);
  });

  it('hides sent records but keeps them in their stream', () => {
    const layout = buildLayout([rec(1, '41', { direction: 'tx' }), rec(2, '42')], false);
    expect(layout.totalRows).toBe(1);
    expect(buildWindow(layout, 'ascii', null).rows[0].info.record.sequence).toBe(2);
  });

  it('renders the last 128 rows, or 128 centred on a focus, and clips characters cut by the window', () => {
    const records = Array.from({ length: 300 }, (_, i) => rec(i + 1, i === 171 ? 'E4B8AD' : '41'));
    const layout = buildLayout(records, true);
    expect([buildWindow(layout, 'utf8', null).start, buildWindow(layout, 'utf8', null).end]).toEqual([172, 300]);
    const focused = buildWindow(layout, 'utf8', { generation: 1, sequence: 100, offset: 0 });
    expect([focused.start, focused.end]).toEqual([35, 163]);
    const nearEnd = buildWindow(layout, 'utf8', { generation: 1, sequence: 299, offset: 0 });
    expect(nearEnd.start).toBe(172);
    // Record 172 is the first row of the tail window: its character is whole there.
    expect(nearEnd.rows[0].cells[0].token.status).toBe('valid');
  });

  it('marks a character with bytes outside the window as clipped', () => {
    // One stream: rows 0..129 of single bytes, then one record whose character starts before the window.
    const records = Array.from({ length: 129 }, (_, i) => rec(i + 1, '41'));
    records[127] = rec(128, 'E4');
    records[128] = rec(129, 'B8AD');
    const layout = buildLayout(records, true);
    const win = buildWindow(layout, 'utf8', null);
    expect(win.start).toBe(1);
    const last = win.rows[win.rows.length - 1];
    expect(last.cells[0].continuation).toBe(true);
    const cut = buildWindow(buildLayout(records.slice(0, 128).concat([rec(129, 'B8AD')]), true), 'utf8', { generation: 1, sequence: 1, offset: 0 });
    expect(cut.end).toBe(128);
    expect(cut.rows[cut.rows.length - 1].cells[0].token.status).toBe('clipped');
  });
});

describe('selection', () => {
  const win = buildWindow(buildLayout([rec(1, '41E4B8AD42'), rec(2, '43')], true), 'utf8', null);

  it('selects exactly the bytes between two HEX elements', () => {
    expect(selectedIds(win, selectRange(win, 'hex', 3, 1)!)).toEqual(['1:1:1', '1:1:2', '1:1:3']);
    expect(selectedIds(win, selectRange(win, 'hex', 2, 2)!)).toEqual(['1:1:2']);
  });

  it('grows a TEXT selection to whole characters', () => {
    // Cells: A, 中, B, C
    expect(selectedIds(win, selectRange(win, 'text', 1, 2)!)).toEqual(['1:1:1', '1:1:2', '1:1:3', '1:1:4']);
    expect(selectedIds(win, selectRange(win, 'text', 0, 0)!)).toEqual(['1:1:0']);
  });

  it('grows across interleaved records of the other direction', () => {
    const w = buildWindow(buildLayout([rec(1, 'E4B8'), rec(2, '41', { direction: 'tx' }), rec(3, 'AD')], true), 'utf8', null);
    const first = w.rows[0].cells[0];
    expect(selectedIds(w, selectRange(w, 'text', first.index, first.index)!)).toEqual(['1:1:0', '1:1:1', '1:2:0', '1:3:0']);
  });

  it('refuses indices outside the window', () => {
    expect(selectRange(win, 'hex', 0, 99)).toBeNull();
  });
});

describe('decoding from a resync point', () => {
  // Starting near `from` must give exactly the tokens a walk from the stream's first byte gives,
  // with and without an unknown origin; bytes are drawn from pair starters, pair seconds and the
  // bytes that can never be a pair's second (below 64, 127, 255).
  it('gives the tokens of a walk from the first byte', () => {
    let seed = 11;
    const rnd = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
    const pool = [0x20, 0x0d, 0x3f, 0x40, 0x41, 0x7e, 0x7f, 0x80, 0x81, 0xa1, 0xb0, 0xc4, 0xce, 0xd0, 0xd6, 0xe4, 0xb8, 0xad, 0xfe, 0xff];
    for (const enc of ['utf8', 'gbk'] as const) {
      for (let round = 0; round < 400; round++) {
        const bytes = Uint8Array.from({ length: 1 + Math.floor(rnd() * 60) }, () => pool[Math.floor(rnd() * pool.length)]);
        const unknown = rnd() < 0.5;
        const from = Math.floor(rnd() * bytes.length);
        const to = from + 1 + Math.floor(rnd() * (bytes.length - from));
        const want = decodeStream(bytes, enc, unknown, 0, to).filter((t) => t.start + t.length > from);
        expect(decodeStream(bytes, enc, unknown, from, to), `${enc} ${[...bytes].join(',')} ${unknown} ${from}..${to}`).toEqual(want);
      }
    }
  });
});

describe('decoding near the window', () => {
  it('gives the same characters as decoding the whole stream', () => {
    let seed = 7;
    const rnd = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
    const pool = [0x41, 0x0a, 0xe4, 0xb8, 0xad, 0xc3, 0xa9, 0x80, 0xf0, 0x9f, 0x98, 0x80, 0xff, 0xd6, 0xd0];
    for (const enc of ['utf8', 'gbk', 'ascii'] as const) {
      for (let round = 0; round < 6; round++) {
        const records = Array.from({ length: 300 }, (_, i) =>
          rec(i + 2, Array.from({ length: Math.floor(rnd() * 20) }, () => pool[Math.floor(rnd() * pool.length)].toString(16).padStart(2, '0')).join('')),
        );
        const layout = buildLayout(records, true);
        const focus = { generation: 1, sequence: 150 + Math.floor(rnd() * 100), offset: 0 };
        const win = buildWindow(layout, enc, focus);
        const all = Uint8Array.from(records.flatMap((r) => [...(r.hex.match(/../g) ?? [])].map((h) => parseInt(h, 16))));
        const from = win.rows[0].streamOffset;
        const last = win.rows[win.rows.length - 1];
        const to = last.streamOffset + last.bytes.length;
        const want = decodeStream(all, enc, true, from, to)
          .map((t) => (t.start < from || t.start + t.length > to ? `${t.start}:clipped` : `${t.start}:${t.status}:${t.text}`));
        const starts = new Map(layout.recs.map((r) => [r.record.sequence, r.streamStart]));
        const seen = new Map<string, string>();
        for (const c of win.cells) {
          const t = c.token;
          const start = starts.get(t.sequence)! + t.recordOffset;
          seen.set(`${start}`, t.status === 'clipped' ? `${start}:clipped` : `${start}:${t.status}:${t.text}`);
        }
        expect([...seen.values()], `${enc} round ${round}`).toEqual(want);
      }
    }
  }, 60000);
});

// What a layout says about each record, in plain values.
function describeLayout(layout: Layout) {
  return {
    totalRows: layout.totalRows,
    visible: layout.visible.map((i) => i.record.sequence),
    // Each stream once, with the records it holds.
    streams: [...new Set(layout.recs.map((i) => i.stream))].map((st) => `${st.key}=${st.recs.map((i) => i.record.sequence).join(',')}`),
    recs: layout.recs.map((i) => ({
      sequence: i.record.sequence,
      stream: i.stream.key,
      unknownOrigin: i.stream.unknownOrigin,
      streamLength: i.stream.length,
      streamStart: i.streamStart,
      length: i.length,
      visible: i.visible,
      rowStart: i.rowStart,
      rowCount: i.rowCount,
      opensUnknown: i.opensUnknown,
    })),
  };
}

describe('layout from the previous one', () => {
  it('equals a fresh layout over random growth, eviction, gaps, reconnects and replaced records', () => {
    let seed = 11;
    const rnd = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
    const pick = (n: number) => Math.floor(rnd() * n);
    const hexOf = (n: number) => Array.from({ length: n }, () => (0x80 + pick(0x60)).toString(16)).join('');
    // Hex texts with blanks in them count only their digits.
    const spaced = (n: number) => hexOf(n).replace(/(..)(?=.)/g, (m) => (pick(4) === 0 ? `${m} ` : m));
    for (let run = 0; run < 40; run++) {
      let records: LogRecord[] = [];
      let next = 1 + pick(3);
      let generation = 1;
      let showSent = true;
      let prev: Layout | undefined;
      for (let step = 0; step < 60; step++) {
        const roll = pick(20);
        if (roll === 0) {
          generation++;
        } else if (roll === 1) {
          next += 1 + pick(5);
        } else if (roll === 2) {
          showSent = !showSent;
        } else if (roll === 3 && records.length > 0) {
          // The same record sent again as a new object (a later revision) with other bytes.
          const at = pick(records.length);
          records = records.map((r, i) => (i === at ? rec(r.sequence, hexOf(pick(40)), { generation: r.generation, direction: r.direction }) : r));
        }
        const grow = pick(30);
        for (let i = 0; i < grow; i++) {
          const length = pick(8) === 0 ? 0 : 1 + pick(pick(6) === 0 ? 70 : 20);
          const hex = pick(3) === 0 ? spaced(length) : hexOf(length);
          records.push(rec(next++, '', { hex, generation, direction: pick(3) === 0 ? 'tx' : 'rx' }));
        }
        // Retention drops the oldest records.
        const evict = records.length > 120 ? records.length - 120 + pick(10) : pick(4) === 0 ? pick(3) : 0;
        records = records.slice(Math.min(evict, records.length));
        const layout = buildLayout(records, showSent, prev);
        expect(describeLayout(layout), `run ${run} step ${step}`).toEqual(describeLayout(buildLayout(records, showSent)));
        prev = layout;
      }
    }
  }, 60000);

  it('counts the bytes of hex text without decoding it', () => {
    for (const hex of ['', '41', '4142 43', ' 41\t42\n', 'zz41']) expect(recordLength(rec(1, '', { hex }))).toBe(recordBytes(rec(1, '', { hex })).length);
  });
});
