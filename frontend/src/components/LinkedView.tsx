import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { SessionSnapshot } from '../api/types';
import { t, tParts } from '../i18n/i18n';
import { resolveEvidence, pageFocus, type Evidence, type EvidenceRequest } from '../logic/evidence';
import { onEvidence } from '../logic/evidenceBus';
import { buildLayout, buildWindow, ROW_BYTES, selectRange, WINDOW_ROWS, type Column, type Focus, type Layout, type ViewWindow } from '../logic/linked';
import { DEFAULT_RATIO, parseRatio, RATIO_KEY, readKey, writeKey } from '../logic/storage';
import { pageZoom } from '../logic/util';
import { columnWidths, fullHexRatio, renderRange, settleRatio, SPLITTER_PX } from '../logic/viewport';
import type { ViewOptions } from '../state';
import { cellGlyph, hex2, Row, rowSig } from './LinkedRow';
import { slotKey } from './slotKey';
import { usePerfProbe } from './usePerfProbe';
import { useSticky } from './useSticky';

// Space above the first row inside the scrolling area (its top padding).
const PAD_TOP = 4;

interface Selection {
  column: Column;
  anchor: string;
  focus: string;
}

interface Props {
  session: SessionSnapshot;
  view: ViewOptions;
  onAtBottom(atBottom: boolean): void;
  // The width (CSS px) the view needs to show a whole row of 16 bytes with every column, in the
  // current log font; reported whenever it is measured.
  onRowNeed?(px: number): void;
}

export const LinkedView = memo(function LinkedView({ session, view, onAtBottom, onRowNeed }: Props) {
  const [selection, setSelection] = useState<Selection | null>(null);
  const [viewFocus, setViewFocus] = useState<Focus | null>(null);
  const [evidence, setEvidence] = useState<{ ev: Evidence; page: number } | null>(null);
  const [evidenceError, setEvidenceError] = useState('');
  const [ratio, setRatio] = useState(() => parseRatio(readKey(RATIO_KEY)));
  const [dataWidth, setDataWidth] = useState(600);
  const [needs, setNeeds] = useState({ hex: 0, text: 0 });
  const [compact, setCompact] = useState(false);
  // Width of a row outside the data columns (margins, number and time, direction, offset).
  const [rowFrame, setRowFrame] = useState(0);
  // Width of the rows' vertical scroll bar gutter. Where the bar overlays (or is hidden) while
  // its gutter is kept, the sideways scroll range falls short by this much.
  const [gutter, setGutter] = useState(0);
  const offsetWidth = useRef(0);
  // The offset column's width as a share of the HEX column's need: both follow the log font, so
  // the offset's width is known while the column is hidden.
  const offsetShare = useRef(0);
  const rowNeedRef = useRef(onRowNeed);
  rowNeedRef.current = onRowNeed;
  const [viewportH, setViewportH] = useState(600);
  const [topRow, setTopRow] = useState(0);
  const [evidenceReq, setEvidenceReq] = useState<EvidenceRequest | null>(null);
  // The row at the top of the viewport and how far into it the view is scrolled: kept in place
  // while rows come and go above it (the browser's own anchoring cannot see undrawn rows).
  const scrollAnchor = useRef<{ key: string; offset: number } | null>(null);
  const dragging = useRef<{ start: number; startRatio: number; before: number } | null>(null);
  const pointerSelecting = useRef(false);
  const containerRef = useRef<HTMLDivElement>(null);
  const pendingFocus = useRef<string | null>(null);

  // The previous layout lends the byte counts of records still held (see buildLayout).
  const lastLayout = useRef<Layout | undefined>(undefined);
  const layout = useMemo(
    () => (lastLayout.current = buildLayout(session.records, view.showSent, lastLayout.current)),
    [session.records, view.showSent],
  );
  const focus = useMemo(() => (evidence ? pageFocus(evidence.ev.pages[evidence.page]) : viewFocus), [evidence, viewFocus]);
  const win: ViewWindow = useMemo(() => buildWindow(layout, view.encoding, focus), [layout, view.encoding, focus]);

  const rowH = view.fontSize * 1.5;
  const rowIndex = useMemo(() => new Map(win.rows.map((r, i) => [r.key, i])), [win]);
  // Element keys → window indices; the character map is built only when a selection needs it.
  const cellIndex = useMemo(() => {
    let map: Map<string, number> | null = null;
    return (key: string) => (map ??= new Map(win.cells.map((c) => [c.key, c.index]))).get(key);
  }, [win]);
  const indexOf = (col: Column, key: string) => (col === 'hex' ? win.byIndex.get(key) : cellIndex(key));
  // The window row that holds a byte ("g:s:offset") or character ("rowKey/firstByte") element.
  const rowOfKey = (key: string): number | undefined => {
    const slash = key.indexOf('/');
    if (slash >= 0) return rowIndex.get(key.slice(0, slash));
    const cut = key.lastIndexOf(':');
    const offset = Number(key.slice(cut + 1));
    return rowIndex.get(`${key.slice(0, cut)}:${offset - (offset % ROW_BYTES)}`);
  };

  const range = useMemo(() => {
    if (!selection) return null;
    const a = indexOf(selection.column, selection.anchor);
    const f = indexOf(selection.column, selection.focus);
    if (a === undefined || f === undefined) return null;
    return selectRange(win, selection.column, a, f);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selection, win]);

  // Dropped when the encoding changes, the session changes or a selected byte leaves the window.
  const lastIds = useRef<string[]>([]);
  useEffect(() => {
    setSelection(null);
    setViewFocus(null);
    setEvidence(null);
  }, [view.encoding, session.id, view.showSent]);
  useEffect(() => {
    if (!selection) {
      lastIds.current = [];
      return;
    }
    if (!range || lastIds.current.some((id) => !win.byIndex.has(id))) {
      setSelection(null);
      setViewFocus(null);
      return;
    }
    lastIds.current = win.bytes.slice(range[0], range[1] + 1).map((b) => b.id);
  }, [selection, range, win]);

  // Evidence requests are resolved after the render that follows them, so that view changes made
  // in the same step (Text + HEX, showing sent data) apply first.
  useEffect(() => onEvidence((req) => setEvidenceReq({ ...req })), []);
  useEffect(() => {
    if (!evidenceReq) return;
    setEvidenceReq(null);
    const res = resolveEvidence(session.records, view.showSent, evidenceReq);
    if ('error' in res) {
      setEvidenceError(t(res.error));
      setEvidence(null);
    } else {
      setEvidenceError('');
      setSelection(null);
      setViewFocus(null);
      setEvidence({ ev: res.evidence, page: 0 });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [evidenceReq]);

  const sticky = useSticky(`${session.id}:${session.generation}`, focus ? null : win, view.autoScroll && !focus, onAtBottom);
  const followBottom = sticky.willStick;
  const anchored = !followBottom && scrollAnchor.current ? rowIndex.get(scrollAnchor.current.key) : undefined;
  const { lo, hi } = renderRange({ rows: win.rows.length, rowHeight: rowH, viewportHeight: viewportH, topRow: anchored ?? topRow, followBottom });

  const noteScroll = () => {
    const el = sticky.ref.current;
    if (!el) return;
    const top = Math.max(0, el.scrollTop - PAD_TOP);
    const idx = Math.min(Math.floor(top / rowH), Math.max(0, win.rows.length - 1));
    const row = win.rows[idx];
    scrollAnchor.current = row ? { key: row.key, offset: top - idx * rowH } : null;
    setTopRow(idx);
  };
  const onScroll = () => {
    sticky.onScroll();
    noteScroll();
    // The column heads follow the rows when the view scrolls sideways.
    const head = containerRef.current?.firstElementChild;
    if (head && sticky.ref.current) head.scrollLeft = sticky.ref.current.scrollLeft;
  };
  // Scrolls so that window row `idx` is in view: centred, or moved by the least amount.
  const scrollToRow = (idx: number, centre: boolean) => {
    const el = sticky.ref.current;
    if (!el) return;
    const top = PAD_TOP + idx * rowH;
    if (centre) el.scrollTop = top - (el.clientHeight - rowH) / 2;
    else if (top < el.scrollTop) el.scrollTop = top;
    else if (top + rowH > el.scrollTop + el.clientHeight) el.scrollTop = top + rowH - el.clientHeight;
    noteScroll();
  };

  // Rows came and went above the top row while the view is not following the bottom: keep
  // that row where it was.
  useLayoutEffect(() => {
    const el = sticky.ref.current;
    const a = scrollAnchor.current;
    if (!el || followBottom || !a) return;
    const idx = rowIndex.get(a.key);
    if (idx === undefined) return;
    const want = PAD_TOP + idx * rowH + a.offset;
    if (Math.abs(el.scrollTop - want) > 1) el.scrollTop = want;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [win, rowH]);

  useLayoutEffect(() => {
    const el = sticky.ref.current;
    if (!el) return;
    const measure = () => setViewportH(el.clientHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [sticky.ref]);

  usePerfProbe(win);

  // Column widths from the stored ratio and what a full row needs in each column, measured on
  // hidden samples in the log font (so font size changes are seen too). The TEXT sample ends
  // in CR LF: control pictures come from a fallback font and are often wider than a cell.
  useLayoutEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const data = el.querySelector('.linked-head .c-data') as HTMLElement | null;
    const hexProbe = el.querySelector('.col-probe.hex') as HTMLElement | null;
    const textProbe = el.querySelector('.col-probe.text') as HTMLElement | null;
    const head = data?.parentElement;
    const off = head?.querySelector('.c-off') as HTMLElement | null;
    const frame = () => {
      if (!head) return 0;
      const cs = getComputedStyle(head);
      let w = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
      for (const c of head.children) if (c !== data) w += (c as HTMLElement).offsetWidth;
      return w;
    };
    const measure = () => {
      if (!data || !head || !hexProbe || !textProbe) return;
      const z = pageZoom();
      const hex = Math.ceil(hexProbe.getBoundingClientRect().width / z) + 1;
      const text = Math.ceil(textProbe.getBoundingClientRect().width / z) + 1;
      setNeeds({ hex, text });
      // The room for the data columns: the head's width less everything else in a row (the data
      // cell itself may be wider than that, when the view scrolls sideways).
      const rowFrameNow = frame();
      const room = head.clientWidth - rowFrameNow;
      setDataWidth(room);
      setRowFrame(rowFrameNow);
      const rowsEl = sticky.ref.current;
      if (rowsEl) setGutter(Math.max(0, rowsEl.offsetWidth - rowsEl.clientWidth));
      // The offset column gives way only when that lets a whole row fit; otherwise it stays and
      // the view scrolls sideways.
      // (Probes not laid out, as in a hidden page, measure 1 px.)
      const laidOut = hex > 1 && text > 1;
      if (off && off.offsetWidth > 0) {
        offsetWidth.current = off.offsetWidth;
        if (laidOut) offsetShare.current = off.offsetWidth / hex;
      }
      const columns = room - (compact ? offsetWidth.current : 0) - SPLITTER_PX;
      const full = hex + text;
      setCompact(columns < full && columns + offsetWidth.current >= full);
      // The offset column is counted from its share whether shown or not, so hiding it does not
      // change the figure (and with it the shell's layout).
      const shownOffset = off && off.offsetWidth > 0 ? off.offsetWidth : 0;
      const frameWithOffset = rowFrameNow - shownOffset + Math.round(offsetShare.current * hex);
      const headGutter = head.offsetWidth - head.clientWidth;
      if (laidOut) rowNeedRef.current?.(Math.ceil(frameWithOffset + SPLITTER_PX + full + headGutter));
    };
    measure();
    const ro = new ResizeObserver(measure);
    for (const n of [el, data, hexProbe, textProbe]) if (n) ro.observe(n);
    return () => ro.disconnect();
  }, [compact, view.timestamps]);
  const columns = { dataWidth, ratio, hexNeed: needs.hex, textNeed: needs.text };
  const { text: textW, hex: hexW, width: dataW } = columnWidths(columns);
  // The splitter sits where HEX is whole for every ratio up to this one; moves start there.
  const fullHex = fullHexRatio(columns);
  const shown = Math.max(ratio, fullHex);
  const usable = Math.max(0, dataWidth - SPLITTER_PX, needs.hex + needs.text);
  // Rows and heads scrolling sideways end a gutter's width past the text, so its last
  // characters can be scrolled into view wherever the bar is drawn.
  const sideways = dataW > dataWidth ? gutter : 0;

  const storeRatio = (v: number) => writeKey(RATIO_KEY, String(v));
  const changeRatio = (v: number, store: boolean, from = ratio) => {
    const clamped = Math.round(Math.max(0.1, Math.min(0.9, settleRatio(from, v, fullHex, DEFAULT_RATIO))) * 1000) / 1000;
    setRatio(clamped);
    if (store) storeRatio(clamped);
  };

  const select = (column: Column, key: string, extend: boolean) => {
    setEvidence(null);
    setSelection((prev) => {
      const anchor = extend && prev && prev.column === column ? prev.anchor : key;
      return { column, anchor, focus: key };
    });
    const idx = indexOf(column, key);
    if (idx !== undefined && !viewFocus) {
      const byte = column === 'hex' ? win.bytes[idx] : win.bytes[win.cells[idx].token.visible[0] ?? -1];
      const row = byte && win.rows.find((r) => r.bytes.includes(byte));
      if (row) setViewFocus({ generation: row.info.record.generation, sequence: row.info.record.sequence, offset: byte.recordOffset });
    }
  };

  const clearSelection = () => {
    setSelection(null);
    setViewFocus(null);
    setEvidence(null);
  };


  // The element under a point: a byte or character element, or, in a plain row, the byte or
  // character whose glyphs the point falls on.
  const targetOf = (el: EventTarget | null, x?: number, y?: number): { col: Column; key: string } | null => {
    const node = el as HTMLElement | null;
    const item = node?.closest?.('[data-k]') as HTMLElement | null;
    const colNode = node?.closest?.('[data-col]') as HTMLElement | null;
    if (!colNode) return null;
    const col = colNode.dataset.col as Column;
    if (item) return { col, key: item.dataset.k ?? '' };
    const row = win.rows[rowIndex.get(colNode.dataset.row ?? '') ?? -1];
    // A plain row is its column's text, in one text node or split around the keyboard stop's
    // element; a row drawn element by element answers through the element hit.
    if (!row || x === undefined || y === undefined || colNode.querySelectorAll('[data-k]').length > 1) return null;
    const texts: Text[] = [];
    const walker = document.createTreeWalker(colNode, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
    if (texts.length === 0) return null;
    // The text node and offset in it of the column text's character `at`.
    let ti = 0;
    let tiStart = 0;
    const point = (at: number): [Text, number] => {
      while (ti < texts.length - 1 && at >= tiStart + texts[ti].length) tiStart += texts[ti++].length;
      return [texts[ti], Math.min(at - tiStart, texts[ti].length)];
    };
    const keys = col === 'hex' ? row.bytes.map((b) => b.id) : row.cells.map((c) => c.key);
    const widths = col === 'hex' ? row.bytes.map(() => 2) : row.cells.map((c) => cellGlyph(c).length);
    const range = document.createRange();
    let offset = 0;
    let best = -1;
    let bestDistance = Infinity;
    for (let i = 0; i < keys.length; i++) {
      // An element never splits a glyph, so both ends of one lie in the same text node.
      const [startNode, startAt] = point(offset);
      range.setStart(startNode, startAt);
      range.setEnd(startNode, Math.min(startAt + widths[i], startNode.length));
      const box = range.getBoundingClientRect();
      const dx = x < box.left ? box.left - x : x > box.right ? x - box.right : 0;
      const dy = y < box.top ? box.top - y : y > box.bottom ? y - box.bottom : 0;
      if (dx + dy < bestDistance) {
        bestDistance = dx + dy;
        best = i;
      }
      offset += widths[i] + (col === 'hex' ? 1 : 0);
    }
    return best >= 0 ? { col, key: keys[best] } : null;
  };

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    const tgt = targetOf(e.target, e.clientX, e.clientY);
    if (!tgt) return;
    e.preventDefault();
    pointerSelecting.current = true;
    select(tgt.col, tgt.key, e.shiftKey);
    pendingFocus.current = tgt.key;
  };
  const onPointerMove = (e: React.PointerEvent) => {
    if (!pointerSelecting.current || (e.buttons & 1) === 0) return;
    const tgt = targetOf(e.target, e.clientX, e.clientY);
    if (!tgt || !selection || tgt.col !== selection.column || tgt.key === selection.focus) return;
    setSelection({ ...selection, focus: tgt.key });
  };
  useEffect(() => {
    const up = () => (pointerSelecting.current = false);
    window.addEventListener('pointerup', up);
    return () => window.removeEventListener('pointerup', up);
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    const tgt = targetOf(e.target);
    if (e.key === 'Escape') {
      if (selection || evidence) {
        e.preventDefault();
        clearSelection();
      }
      return;
    }
    if (!tgt) return;
    const list = tgt.col === 'hex' ? win.bytes.map((b) => b.id) : win.cells.map((c) => c.key);
    const cur = list.indexOf(tgt.key);
    if (cur < 0) return;
    let next = cur;
    switch (e.key) {
      case 'ArrowLeft':
        next = cur - 1;
        break;
      case 'ArrowRight':
        next = cur + 1;
        break;
      case 'ArrowUp':
        next = cur - 16;
        break;
      case 'ArrowDown':
        next = cur + 16;
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
        next = list.length - 1;
        break;
      case 'Enter':
      case ' ':
        e.preventDefault();
        select(tgt.col, tgt.key, e.shiftKey);
        return;
      default:
        return;
    }
    e.preventDefault();
    next = Math.max(0, Math.min(list.length - 1, next));
    pendingFocus.current = list[next];
    select(tgt.col, list[next], e.shiftKey);
  };

  // Keep keyboard focus on the focused element after re-rendering; an element of a row that is
  // not drawn yet is scrolled into view first and focused on the next pass.
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (!key) return;
    const el = containerRef.current?.querySelector(`[data-k="${CSS.escape(key)}"]`) as HTMLElement | null;
    const idx = rowOfKey(key);
    if (el) {
      pendingFocus.current = null;
      el.focus({ preventScroll: true });
    } else if (idx === undefined || (idx >= lo && idx < hi)) {
      pendingFocus.current = null;
    }
    if (idx !== undefined) scrollToRow(idx, false);
  });

  // Evidence: centre the first evidence byte of the page.
  useLayoutEffect(() => {
    if (!evidence) return;
    const page = evidence.ev.pages[evidence.page];
    const idx = rowOfKey(`${page.generation}:${page.sequence}:${page.start}`);
    if (idx !== undefined) scrollToRow(idx, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [evidence]);

  const focusKey = selection ? selection.focus : '';
  const selIds = range ? win.bytes.slice(range[0], range[1] + 1) : [];
  const evidenceIds = evidence ? evidence.ev.ids : null;
  const evidenceShown = evidence ? win.bytes.filter((b) => evidence.ev.ids.has(b.id)).length : 0;
  // Without any focus yet, the last drawn element of each column takes the tab stop.
  const lastRow = hi > lo ? win.rows[hi - 1] : undefined;
  const defaultHex = lastRow?.bytes.length ? lastRow.bytes[lastRow.bytes.length - 1].id : '';
  const defaultText = lastRow?.cells.length ? lastRow.cells[lastRow.cells.length - 1].key : '';
  const hexStop = selection?.column === 'hex' ? focusKey : defaultHex;
  const textStop = selection?.column === 'text' ? focusKey : defaultText;
  const hexStopRow = hexStop ? rowOfKey(hexStop) : undefined;
  const textStopRow = textStop ? rowOfKey(textStop) : undefined;

  return (
    <div
      className={`linked${view.timestamps ? '' : ' no-time'}${compact ? ' compact' : ''}`}
      ref={containerRef}
      style={{ '--hex-w': `${hexW}px`, '--text-w': `${textW}px`, '--lrow-h': `${rowH}px`, '--row-w': `${Math.floor(rowFrame + dataW + sideways)}px`, '--data-w': `${dataW + sideways}px` } as React.CSSProperties}
    >
      <div className="linked-head" aria-hidden="false">
        <span className="c-meta">
          {'#'.padStart(7)} {view.timestamps ? t('Time') : ''}
        </span>
        <span className="c-dir">{t('Dir')}</span>
        <span className="c-off">{t('Offset')}</span>
        <span className="c-data">
          <span className="col-probe hex" aria-hidden="true">
            {'00 '.repeat(ROW_BYTES - 1)}00
          </span>
          <span className="col-probe text" aria-hidden="true">
            {'0'.repeat(ROW_BYTES - 2)}␍␊
          </span>
          <span className="c-hex">HEX</span>
          <span
            className="splitter"
            role="separator"
            aria-orientation="vertical"
            aria-label={t('Resize TEXT and HEX columns')}
            aria-valuemin={10}
            aria-valuemax={90}
            aria-valuenow={Math.round(shown * 100)}
            tabIndex={0}
            onDoubleClick={() => changeRatio(DEFAULT_RATIO, true, DEFAULT_RATIO)}
            onPointerDown={(e) => {
              (e.target as HTMLElement).setPointerCapture(e.pointerId);
              dragging.current = { start: e.clientX, startRatio: shown, before: ratio };
            }}
            onPointerMove={(e) => {
              if (!dragging.current || usable <= 0) return;
              changeRatio(dragging.current.startRatio - (e.clientX - dragging.current.start) / pageZoom() / usable, false, dragging.current.before);
            }}
            onPointerUp={() => {
              if (dragging.current) storeRatio(ratio);
              dragging.current = null;
            }}
            onPointerCancel={() => {
              if (dragging.current) setRatio(dragging.current.before);
              dragging.current = null;
            }}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && dragging.current) {
                setRatio(dragging.current.before);
                dragging.current = null;
              } else if (e.key === 'ArrowLeft') changeRatio(shown + 0.02, true);
              else if (e.key === 'ArrowRight') changeRatio(shown - 0.02, true);
              else if (e.key === 'Home') changeRatio(0.1, true, 0.1);
              else if (e.key === 'End') changeRatio(0.9, true, 0.9);
              else return;
              e.preventDefault();
            }}
          />
          <span className="c-text">
            TEXT
            <button type="button" className="ghost tiny" onClick={() => changeRatio(DEFAULT_RATIO, true, DEFAULT_RATIO)} title={t('Reset column widths')}>
              {t('Reset')}
            </button>
          </span>
        </span>
      </div>
      {win.total > WINDOW_ROWS && (
        <div className="notice" role="status">
          {tParts('Rows {start}–{end} of {total}; at most 128 rows rendered.', { start: win.start + 1, end: win.end, total: win.total })}
        </div>
      )}
      {evidenceError && (
        <div className="notice warn" role="status">
          {evidenceError}
        </div>
      )}
      {evidence && (
        <div className="notice evidence-bar" role="status">
          <span>{t('Evidence: {shown}/{total} bytes visible in this window', { shown: evidenceShown, total: evidence.ev.total })}</span>
          <button type="button" disabled={evidence.page === 0} onClick={() => setEvidence({ ...evidence, page: evidence.page - 1 })}>
            {t('Previous evidence window')}
          </button>
          <button
            type="button"
            disabled={evidence.page >= evidence.ev.pages.length - 1}
            onClick={() => setEvidence({ ...evidence, page: evidence.page + 1 })}
          >
            {t('Next evidence window')}
          </button>
        </div>
      )}
      <div
        className="log-scroll linked-scroll"
        ref={sticky.ref}
        onScroll={onScroll}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onKeyDown={onKeyDown}
        role="region"
        aria-label={t('Linked TEXT and HEX log')}
      >
        {win.rows.length === 0 && <div className="log-placeholder">{t('No data yet.')}</div>}
        {lo > 0 && <div className="lrow-spacer" aria-hidden="true" style={{ height: lo * rowH }} />}
        {win.rows.slice(lo, hi).map((row, i) => {
          const first = row.bytes.length ? row.bytes[0].index : 0;
          const last = first + row.bytes.length - 1;
          const selLo = range && range[1] >= first && range[0] <= last ? range[0] : -1;
          const selHi = range && range[1] >= first && range[0] <= last ? range[1] : -2;
          return (
            <Row
              key={followBottom ? slotKey(hi - lo - 1 - i) : row.key}
              row={row}
              sig={rowSig(row)}
              showTime={view.timestamps}
              tint={view.rxTint}
              selLo={selLo}
              selHi={selHi}
              evidence={evidenceIds && row.bytes.some((b) => evidenceIds.has(b.id)) ? evidenceIds : null}
              hexStop={hexStopRow === lo + i ? hexStop : ''}
              textStop={textStopRow === lo + i ? textStop : ''}
            />
          );
        })}
        {hi < win.rows.length && <div className="lrow-spacer" aria-hidden="true" style={{ height: (win.rows.length - hi) * rowH }} />}
      </div>
      <div className="selection-status" role="status" aria-live="polite">
        {selIds.length === 0 && !evidence && (
          <span className="selection-hint">{t('Click a byte or character to select it; Shift extends, arrow keys move.')}</span>
        )}
        {selIds.length > 0 && (
          <>
            <span>{t('Selected {count} bytes', { count: selIds.length })}</span>
            <code className="sel-hex">
              {selIds
                .slice(0, 64)
                .map((b) => hex2(b.value))
                .join(' ')}
              {selIds.length > 64 ? ' …' : ''}
            </code>
            <button type="button" className="ghost" onClick={clearSelection}>
              {t('Clear selection')}
            </button>
          </>
        )}
      </div>
    </div>
  );
});
