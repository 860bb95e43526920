import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { resolveEvidence, pageFocus, type Evidence } from '../logic/evidence';
import { onEvidence } from '../logic/evidenceBus';
import { clockTime } from '../logic/lines';
import { buildLayout, buildWindow, selectRange, WINDOW_ROWS, type Column, type Focus, type TextCell, type ViewWindow, type WindowRow } from '../logic/linked';
import { DEFAULT_RATIO, parseRatio, RATIO_KEY, readKey, writeKey } from '../logic/storage';
import type { ViewOptions } from '../state';
import { useSticky } from './useSticky';

const SPLITTER = 12;
const MIN_TEXT = 80;
const MIN_HEX = 180;

interface Selection {
  column: Column;
  anchor: string;
  focus: string;
}

function hex2(v: number): string {
  return v.toString(16).toUpperCase().padStart(2, '0');
}

interface RowProps {
  row: WindowRow;
  sig: string;
  showTime: boolean;
  tint: boolean;
  // Window byte index range of the selection, and of the focused element.
  selLo: number;
  selHi: number;
  evidence: Set<string> | null;
  hexStop: string;
  textStop: string;
}

export function cellGlyph(c: TextCell): string {
  return c.continuation ? '↳' : c.token.text;
}

// Rows that hold no selection, evidence or keyboard focus are drawn as two plain strings (far
// fewer DOM nodes while data streams in); the others get one element per byte and character.
const Row = memo(
  function Row({ row, showTime, tint, selLo, selHi, evidence, hexStop, textStop }: RowProps) {
    const r = row.info.record;
    const dir = r.direction === 'tx' ? 'tx' : 'rx';
    const inSel = (i: number) => i >= selLo && i <= selHi;
    const detailed = selLo >= 0 || evidence !== null || hexStop !== '' || textStop !== '';
    let hex: React.ReactNode;
    let text: React.ReactNode;
    if (!detailed) {
      hex = row.bytes.map((b) => hex2(b.value)).join(' ');
      text = row.cells.map(cellGlyph).join('');
    } else {
      hex = row.bytes.map((b, k) => {
        const selected = inSel(b.index) || (evidence?.has(b.id) ?? false);
        return (
          <Fragment key={b.id}>
            {k > 0 && ' '}
            <span
              data-k={b.id}
              tabIndex={hexStop === b.id ? 0 : -1}
              className={`byte${selected ? ' sel' : ''}`}
              aria-label={t('Byte {hex}, record #{record}, record offset {offset}', { hex: hex2(b.value), record: r.sequence, offset: b.recordOffset })}
            >
              {hex2(b.value)}
            </span>
          </Fragment>
        );
      });
      text = row.cells.map((c) => {
        const tok = c.token;
        const selected = tok.visible.some(inSel) || (evidence !== null && tok.visibleIds.some((id) => evidence.has(id)));
        const label = c.continuation
          ? t('Character continuation: starts at record #{record}, offset {offset}', { record: tok.sequence, offset: tok.recordOffset })
          : t('Character {text}, {status}, maps to {count} bytes', { text: tok.text, status: t(tok.status), count: tok.length });
        return (
          <span
            key={c.key}
            data-k={c.key}
            tabIndex={textStop === c.key ? 0 : -1}
            className={`tok st-${tok.status}${c.continuation ? ' cont' : ''}${selected ? ' sel' : ''}`}
            aria-label={label}
          >
            {cellGlyph(c)}
          </span>
        );
      });
    }
    return (
      <div className={`lrow ${dir}${tint && dir === 'rx' ? ' tint' : ''}${row.first ? ' first' : ''}`}>
        <span className="c-meta">
          {(row.first ? `#${r.sequence}` : '').padStart(7)}
          {row.first && row.info.opensUnknown ? (
            <span className="unknown-mark" title={t('Earlier bytes of this stream are not retained')}>
              ?
            </span>
          ) : (
            ' '
          )}
          {showTime ? `${row.first ? clockTime(r.time) : ''}`.padEnd(13) : ''}
        </span>
        <span className={`c-dir ${dir}`}>{dir.toUpperCase()}</span>
        <span className="c-off">{row.streamOffset.toString(16).toUpperCase().padStart(8, '0')}</span>
        <span className="c-hex" data-col="hex" data-row={row.key}>
          {hex}
        </span>
        <span className="c-text" data-col="text" data-row={row.key}>
          {text}
        </span>
      </div>
    );
  },
  (a, b) =>
    a.sig === b.sig &&
    a.showTime === b.showTime &&
    a.tint === b.tint &&
    a.selLo === b.selLo &&
    a.selHi === b.selHi &&
    a.evidence === b.evidence &&
    a.hexStop === b.hexStop &&
    a.textStop === b.textStop,
);

function rowSig(row: WindowRow): string {
  let s = `${row.key}|${row.bytes.length}|${row.info.opensUnknown ? 1 : 0}|`;
  for (const c of row.cells) s += `${c.token.text}${c.token.status}${c.continuation ? 1 : 0}${c.token.length},`;
  return s;
}

interface Props {
  session: SessionSnapshot;
  view: ViewOptions;
  onAtBottom(atBottom: boolean): void;
}

export const LinkedView = memo(function LinkedView({ session, view, onAtBottom }: Props) {
  const [selection, setSelection] = useState<Selection | null>(null);
  const [viewFocus, setViewFocus] = useState<Focus | null>(null);
  const [evidence, setEvidence] = useState<{ ev: Evidence; page: number } | null>(null);
  const [evidenceError, setEvidenceError] = useState('');
  const [ratio, setRatio] = useState(() => parseRatio(readKey(RATIO_KEY)));
  const [dataWidth, setDataWidth] = useState(600);
  const [compact, setCompact] = useState(false);
  const dragging = useRef<{ start: number; startRatio: number } | null>(null);
  const pointerSelecting = useRef(false);
  const containerRef = useRef<HTMLDivElement>(null);
  const pendingFocus = useRef<string | null>(null);

  const layout = useMemo(() => buildLayout(session.records, view.showSent), [session.records, view.showSent]);
  const focus = useMemo(() => (evidence ? pageFocus(evidence.ev.pages[evidence.page]) : viewFocus), [evidence, viewFocus]);
  const win: ViewWindow = useMemo(() => buildWindow(layout, view.encoding, focus), [layout, view.encoding, focus]);

  // Element keys → window indices.
  const cellIndex = useMemo(() => new Map(win.cells.map((c) => [c.key, c.index])), [win]);
  const indexOf = useCallback((col: Column, key: string) => (col === 'hex' ? win.byIndex.get(key) : cellIndex.get(key)), [win, cellIndex]);

  const range = useMemo(() => {
    if (!selection) return null;
    const a = indexOf(selection.column, selection.anchor);
    const f = indexOf(selection.column, selection.focus);
    if (a === undefined || f === undefined) return null;
    return selectRange(win, selection.column, a, f);
  }, [selection, win, indexOf]);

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

  useEffect(
    () =>
      onEvidence((req) => {
        const res = resolveEvidence(session.records, view.showSent, req);
        if ('error' in res) {
          setEvidenceError(t(res.error));
          setEvidence(null);
        } else {
          setEvidenceError('');
          setSelection(null);
          setEvidence({ ev: res.evidence, page: 0 });
        }
      }),
    [session.records, view.showSent],
  );

  const sticky = useSticky(`${session.id}:${session.generation}`, focus ? null : win, view.autoScroll && !focus, onAtBottom);

  // Performance probe for the browser tests: from applying a poll to the laid-out update.
  useLayoutEffect(() => {
    if (!(window as { __twPerf?: boolean }).__twPerf || performance.getEntriesByName('tw-poll-applied').length === 0) return;
    performance.measure('tw-render', 'tw-poll-applied');
    performance.clearMarks('tw-poll-applied');
  }, [win]);

  // Column widths from the stored ratio, keeping both columns usable.
  useLayoutEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const measure = () => {
      // Narrow windows drop the offset column so that both data columns stay usable.
      setCompact(el.clientWidth < 560);
      const probe = el.querySelector('.linked-head .c-data') as HTMLElement | null;
      if (probe) setDataWidth(probe.clientWidth);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [compact, view.timestamps]);
  const usable = Math.max(0, dataWidth - SPLITTER);
  const textW = Math.max(MIN_TEXT, Math.min(usable - MIN_HEX, Math.round(usable * ratio)));
  const hexW = Math.max(MIN_HEX, usable - textW);

  const storeRatio = (v: number) => writeKey(RATIO_KEY, String(v));
  const changeRatio = (v: number, store: boolean) => {
    const clamped = Math.round(Math.max(0.1, Math.min(0.9, v)) * 1000) / 1000;
    setRatio(clamped);
    if (store) storeRatio(clamped);
  };

  const select = (column: Column, key: string, extend: boolean) => {
    setEvidence(null);
    setSelection((prev) => {
      const anchor = extend && prev && prev.column === column ? prev.anchor : key;
      return { column, anchor, focus: key };
    });
    const idx = column === 'hex' ? win.byIndex.get(key) : cellIndex.get(key);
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

  const rowByKey = useMemo(() => new Map(win.rows.map((r) => [r.key, r])), [win]);

  // The element under a point: a byte or character element, or, in a plain row, the byte or
  // character whose glyphs the point falls on.
  const targetOf = (el: EventTarget | null, x?: number, y?: number): { col: Column; key: string } | null => {
    const node = el as HTMLElement | null;
    const item = node?.closest?.('[data-k]') as HTMLElement | null;
    const colNode = node?.closest?.('[data-col]') as HTMLElement | null;
    if (!colNode) return null;
    const col = colNode.dataset.col as Column;
    if (item) return { col, key: item.dataset.k ?? '' };
    const row = rowByKey.get(colNode.dataset.row ?? '');
    const textNode = colNode.firstChild;
    if (!row || x === undefined || y === undefined || !textNode || textNode.nodeType !== Node.TEXT_NODE) return null;
    const keys = col === 'hex' ? row.bytes.map((b) => b.id) : row.cells.map((c) => c.key);
    const widths = col === 'hex' ? row.bytes.map(() => 2) : row.cells.map((c) => cellGlyph(c).length);
    const range = document.createRange();
    let offset = 0;
    let best = -1;
    let bestDistance = Infinity;
    for (let i = 0; i < keys.length; i++) {
      range.setStart(textNode, offset);
      range.setEnd(textNode, offset + widths[i]);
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

  // Keep keyboard focus on the focused element after re-rendering.
  useLayoutEffect(() => {
    const key = pendingFocus.current;
    if (!key) return;
    pendingFocus.current = null;
    const el = containerRef.current?.querySelector(`[data-k="${CSS.escape(key)}"]`) as HTMLElement | null;
    if (el) {
      el.focus({ preventScroll: true });
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  });

  // Evidence: centre the first evidence byte of the page.
  useLayoutEffect(() => {
    if (!evidence) return;
    const page = evidence.ev.pages[evidence.page];
    const id = `${page.generation}:${page.sequence}:${page.start}`;
    const el = containerRef.current?.querySelector(`[data-k="${CSS.escape(id)}"]`);
    el?.scrollIntoView({ block: 'center' });
  }, [evidence]);

  const focusKey = selection ? selection.focus : '';
  const selIds = range ? win.bytes.slice(range[0], range[1] + 1) : [];
  const evidenceIds = evidence ? evidence.ev.ids : null;
  const evidenceShown = evidence ? win.bytes.filter((b) => evidence.ev.ids.has(b.id)).length : 0;
  // Without any focus yet, the last element of each column takes the tab stop.
  const defaultHex = win.bytes.length ? win.bytes[win.bytes.length - 1].id : '';
  const defaultText = win.cells.length ? win.cells[win.cells.length - 1].key : '';
  const hexStop = selection?.column === 'hex' ? focusKey : defaultHex;
  const textStop = selection?.column === 'text' ? focusKey : defaultText;

  return (
    <div
      className={`linked${view.timestamps ? '' : ' no-time'}${compact ? ' compact' : ''}`}
      ref={containerRef}
      style={{ '--hex-w': `${hexW}px`, '--text-w': `${textW}px` } as React.CSSProperties}
    >
      <div className="linked-head" aria-hidden="false">
        <span className="c-meta">
          {'#'.padStart(7)} {view.timestamps ? t('Time') : ''}
        </span>
        <span className="c-dir">{t('Dir')}</span>
        <span className="c-off">{t('Offset')}</span>
        <span className="c-data">
          <span className="c-hex">HEX</span>
          <span
            className="splitter"
            role="separator"
            aria-orientation="vertical"
            aria-label={t('Resize TEXT and HEX columns')}
            aria-valuemin={10}
            aria-valuemax={90}
            aria-valuenow={Math.round(ratio * 100)}
            tabIndex={0}
            onDoubleClick={() => changeRatio(DEFAULT_RATIO, true)}
            onPointerDown={(e) => {
              (e.target as HTMLElement).setPointerCapture(e.pointerId);
              dragging.current = { start: e.clientX, startRatio: ratio };
            }}
            onPointerMove={(e) => {
              if (!dragging.current || usable <= 0) return;
              changeRatio(dragging.current.startRatio - (e.clientX - dragging.current.start) / usable, false);
            }}
            onPointerUp={() => {
              if (dragging.current) storeRatio(ratio);
              dragging.current = null;
            }}
            onPointerCancel={() => {
              if (dragging.current) setRatio(dragging.current.startRatio);
              dragging.current = null;
            }}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && dragging.current) {
                setRatio(dragging.current.startRatio);
                dragging.current = null;
              } else if (e.key === 'ArrowLeft') changeRatio(ratio + 0.02, true);
              else if (e.key === 'ArrowRight') changeRatio(ratio - 0.02, true);
              else if (e.key === 'Home') changeRatio(0.1, true);
              else if (e.key === 'End') changeRatio(0.9, true);
              else return;
              e.preventDefault();
            }}
          />
          <span className="c-text">
            TEXT
            <button type="button" className="ghost tiny" onClick={() => changeRatio(DEFAULT_RATIO, true)} title={t('Reset column widths')}>
              {t('Reset')}
            </button>
          </span>
        </span>
      </div>
      {win.total > WINDOW_ROWS && (
        <div className="notice" role="status">
          {t('Rows {start}–{end} of {total}; at most 128 rows rendered.', { start: win.start + 1, end: win.end, total: win.total })}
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
        onScroll={sticky.onScroll}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onKeyDown={onKeyDown}
        role="region"
        aria-label={t('Linked TEXT and HEX log')}
      >
        {win.rows.length === 0 && <div className="log-placeholder">{t('No data yet.')}</div>}
        {win.rows.map((row) => {
          const first = row.bytes.length ? row.bytes[0].index : 0;
          const last = first + row.bytes.length - 1;
          const selLo = range && range[1] >= first && range[0] <= last ? range[0] : -1;
          const selHi = range && range[1] >= first && range[0] <= last ? range[1] : -2;
          return (
            <Row
              key={row.key}
              row={row}
              sig={rowSig(row)}
              showTime={view.timestamps}
              tint={view.rxTint}
              selLo={selLo}
              selHi={selHi}
              evidence={evidenceIds && row.bytes.some((b) => evidenceIds.has(b.id)) ? evidenceIds : null}
              hexStop={row.bytes.some((b) => b.id === hexStop) ? hexStop : ''}
              textStop={row.cells.some((c) => c.key === textStop) ? textStop : ''}
            />
          );
        })}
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
