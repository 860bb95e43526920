// One row of the linked TEXT/HEX view: record number and time on its first row, direction,
// stream offset, up to 16 bytes and the characters that touch them.
import { Fragment, memo } from 'react';
import { t } from '../i18n/i18n';
import { clockTime } from '../logic/lines';
import type { ByteCell, TextCell, WindowRow } from '../logic/linked';

export function hex2(v: number): string {
  return v.toString(16).toUpperCase().padStart(2, '0');
}

export interface RowProps {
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

function byteLabel(b: ByteCell, record: number): string {
  return t('Byte {hex}, record #{record}, record offset {offset}', { hex: hex2(b.value), record, offset: b.recordOffset });
}

function cellLabel(c: TextCell): string {
  const tok = c.token;
  return c.continuation
    ? t('Character continuation: starts at record #{record}, offset {offset}', { record: tok.sequence, offset: tok.recordOffset })
    : t('Character {text}, {status}, maps to {count} bytes', { text: tok.text, status: t(tok.status), count: tok.length });
}

function cellClass(c: TextCell, selected: boolean): string {
  return `tok st-${c.token.status}${c.continuation ? ' cont' : ''}${selected ? ' sel' : ''}`;
}

// Rows that hold no selection or evidence are drawn as plain strings (far fewer DOM nodes
// while data streams in); in the one that holds the keyboard stops only the stops are elements
// to reach, so the stops moving on to the newest row cost a few elements and no labels. Rows
// with a selection or evidence get one element per byte and character.
export const Row = memo(
  function Row({ row, showTime, tint, selLo, selHi, evidence, hexStop, textStop }: RowProps) {
    const r = row.info.record;
    const dir = r.direction === 'tx' ? 'tx' : 'rx';
    const inSel = (i: number) => i >= selLo && i <= selHi;
    const detailed = selLo >= 0 || evidence !== null;
    // Record number and time as one text (one text node), unless the unknown-origin mark sits between.
    const num = (row.first ? `#${r.sequence}` : '').padStart(7);
    const time = showTime ? `${row.first ? clockTime(r.time) : ''}`.padEnd(13) : '';
    const unknown = row.first && row.info.opensUnknown;
    let hex: React.ReactNode;
    let text: React.ReactNode;
    if (!detailed) {
      const k = hexStop === '' ? -1 : row.bytes.findIndex((b) => b.id === hexStop);
      if (k < 0) hex = row.bytes.map((b) => hex2(b.value)).join(' ');
      else {
        const b = row.bytes[k];
        const before = row.bytes.slice(0, k).map((x) => `${hex2(x.value)} `).join('');
        const after = row.bytes.slice(k + 1).map((x) => ` ${hex2(x.value)}`).join('');
        hex = (
          <>
            {before}
            <span data-k={b.id} tabIndex={0} className="byte" aria-label={byteLabel(b, r.sequence)}>
              {hex2(b.value)}
            </span>
            {after}
          </>
        );
      }
      if (hexStop === '' && textStop === '') text = row.cells.map(cellGlyph).join('');
      else {
        // The row the stops sit in (the newest one, while data streams in) shows its characters'
        // statuses as a row drawn element by element does; only the stop is an element to reach.
        // Characters are keyed by place: when the stops move on to the next newest row, the same
        // elements show it (and a focused stop keeps its focus).
        text = row.cells.map((c, i) =>
          c.key === textStop ? (
            <span key={i} data-k={c.key} tabIndex={0} className={cellClass(c, false)} aria-label={cellLabel(c)}>
              {cellGlyph(c)}
            </span>
          ) : (
            <span key={i} className={cellClass(c, false)}>
              {cellGlyph(c)}
            </span>
          ),
        );
      }
    } else {
      hex = row.bytes.map((b, k) => {
        const selected = inSel(b.index) || (evidence?.has(b.id) ?? false);
        return (
          <Fragment key={b.id}>
            {k > 0 && ' '}
            <span data-k={b.id} tabIndex={hexStop === b.id ? 0 : -1} className={`byte${selected ? ' sel' : ''}`} aria-label={byteLabel(b, r.sequence)}>
              {hex2(b.value)}
            </span>
          </Fragment>
        );
      });
      text = row.cells.map((c) => {
        const tok = c.token;
        const selected = tok.visible.some(inSel) || (evidence !== null && tok.visibleIds.some((id) => evidence.has(id)));
        return (
          <span
            key={c.key}
            data-k={c.key}
            tabIndex={textStop === c.key ? 0 : -1}
            className={cellClass(c, selected)}
            aria-label={cellLabel(c)}
          >
            {cellGlyph(c)}
          </span>
        );
      });
    }
    return (
      <div className={`lrow ${dir}${tint && dir === 'rx' ? ' tint' : ''}${row.first ? ' first' : ''}`}>
        {unknown ? (
          <span className="c-meta">
            {num}
            <span className="unknown-mark" title={t('Earlier bytes of this stream are not retained')}>
              ?
            </span>
            {time}
          </span>
        ) : (
          <span className="c-meta">{`${num} ${time}`}</span>
        )}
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

export function rowSig(row: WindowRow): string {
  // The stream offset belongs in it: evicting the head of a stream shifts every kept row's offset.
  let s = `${row.key}|${row.streamOffset}|${row.bytes.length}|${row.info.opensUnknown ? 1 : 0}|`;
  for (const c of row.cells) s += `${c.token.text}${c.token.status}${c.continuation ? 1 : 0}${c.token.length},`;
  return s;
}
