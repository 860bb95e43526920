import { memo, useMemo } from 'react';
import type { SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import { buildRows, clockTime, MAX_ROWS } from '../logic/lines';
import type { ViewOptions } from '../state';
import { slotKey } from './slotKey';
import { usePerfProbe } from './usePerfProbe';
import { useSticky } from './useSticky';

interface Props {
  session: SessionSnapshot;
  view: ViewOptions;
  onAtBottom(atBottom: boolean): void;
}

export const PlainLog = memo(function PlainLog({ session, view, onAtBottom }: Props) {
  const mode = view.mode === 'hex' ? 'hex' : 'text';
  const { rows, total } = useMemo(
    () => buildRows(session.records, { mode, encoding: view.encoding, showSent: view.showSent, grouping: view.grouping }),
    [session.records, mode, view.encoding, view.showSent, view.grouping],
  );
  const sticky = useSticky(`${session.id}:${session.generation}`, rows, view.autoScroll, onAtBottom);
  usePerfProbe(rows);
  return (
    <div className="log-body">
      {total > MAX_ROWS && (
        <div className="notice" role="status">
          {t('Showing the last {shown} of {total} rows.', { shown: MAX_ROWS, total })}
        </div>
      )}
      <div
        className={`log-scroll plain${view.timestamps ? '' : ' no-time'}`}
        ref={sticky.ref}
        onScroll={sticky.onScroll}
        tabIndex={0}
        role="log"
        aria-label={t('Log')}
      >
        {rows.length === 0 && <div className="log-placeholder">{t('No data yet.')}</div>}
        {rows.map((row, i) => {
          const dir = row.record.direction === 'tx' ? 'tx' : 'rx';
          return (
            <div key={sticky.willStick ? slotKey(rows.length - 1 - i) : row.key} className={`log-row ${dir}${dir === 'rx' && view.rxTint ? ' tint' : ''}${row.first ? ' first' : ''}`}>
              <span className="c-seq">{row.first ? `#${row.record.sequence}` : ''}</span>
              {view.timestamps && <span className="c-time">{row.first ? clockTime(row.record.time) : ''}</span>}
              <span className={`c-dir ${dir}`}>{dir.toUpperCase()}</span>
              <span className="c-data">{row.text}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
});
