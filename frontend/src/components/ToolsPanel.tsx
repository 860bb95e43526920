import { useRef, type ReactNode } from 'react';
import type { Bridge } from '../api/bridge';
import type { Config, SessionSnapshot } from '../api/types';
import { t } from '../i18n/i18n';
import type { ComposerRow } from '../state';
import { TOOLS_MAX, TOOLS_MIN } from '../logic/shellLayout';
import { pageZoom } from '../logic/util';
import { ConnectionEditor } from './ConnectionEditor';
import { SequencePanel } from './SequencePanel';

export type ToolsTab = 'connection' | 'sequence' | 'protocol';

interface Props {
  bridge: Bridge;
  width: number;
  onResize(w: number): void;
  tab: ToolsTab;
  onTab(tab: ToolsTab): void;
  session: SessionSnapshot | undefined;
  editor: Config;
  setEditor(c: Config): void;
  busy: string | null;
  connectionOp<T>(label: string, fn: () => Promise<T>, opts?: { device?: boolean }): Promise<T | undefined>;
  onSave(): void;
  row: ComposerRow;
  update(fn: (r: ComposerRow) => ComposerRow): void;
  runAction<T>(fn: () => Promise<T>): Promise<T | undefined>;
  onNotice(text: string): void;
  legacy: boolean;
  protocolPanel: ReactNode;
}

const TABS: [ToolsTab, string][] = [
  ['connection', 'Connection'],
  ['sequence', 'Command sequence'],
  ['protocol', 'Protocol'],
];

export function ToolsPanel(p: Props) {
  const drag = useRef<{ x: number; w: number } | null>(null);
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  return (
    <aside className="tools" style={{ width: p.width }} aria-label={t('Tools')}>
      <div
        className="tools-edge"
        role="separator"
        aria-orientation="vertical"
        aria-label={t('Resize tools panel')}
        aria-valuemin={TOOLS_MIN}
        aria-valuemax={TOOLS_MAX}
        aria-valuenow={p.width}
        tabIndex={0}
        onPointerDown={(e) => {
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
          drag.current = { x: e.clientX, w: p.width };
        }}
        onPointerMove={(e) => drag.current && p.onResize(drag.current.w - (e.clientX - drag.current.x) / pageZoom())}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => {
          if (drag.current) p.onResize(drag.current.w);
          drag.current = null;
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowLeft') p.onResize(p.width + 16);
          else if (e.key === 'ArrowRight') p.onResize(p.width - 16);
          else if (e.key === 'Home') p.onResize(TOOLS_MIN);
          else if (e.key === 'End') p.onResize(TOOLS_MAX);
          else return;
          e.preventDefault();
        }}
      />
      <div className="tabs" role="tablist" aria-label={t('Tools')}>
        {TABS.map(([id, label], i) => (
          <button
            key={id}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`tab-${id}`}
            aria-selected={p.tab === id}
            aria-controls={`panel-${id}`}
            tabIndex={p.tab === id ? 0 : -1}
            className={p.tab === id ? 'on' : ''}
            onClick={() => p.onTab(id)}
            onKeyDown={(e) => {
              let n = i;
              if (e.key === 'ArrowRight') n = (i + 1) % TABS.length;
              else if (e.key === 'ArrowLeft') n = (i + TABS.length - 1) % TABS.length;
              else return;
              e.preventDefault();
              p.onTab(TABS[n][0]);
              tabRefs.current[n]?.focus();
            }}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <div className="tools-body" role="tabpanel" id={`panel-${p.tab}`} aria-labelledby={`tab-${p.tab}`}>
        {p.tab === 'connection' && (
          <ConnectionEditor
            bridge={p.bridge}
            session={p.session}
            config={p.editor}
            setConfig={p.setEditor}
            busy={p.busy}
            connectionOp={p.connectionOp}
            onSave={p.onSave}
          />
        )}
        {p.tab === 'sequence' && (
          <SequencePanel bridge={p.bridge} session={p.session} row={p.row} update={p.update} runAction={p.runAction} onNotice={p.onNotice} legacy={p.legacy} />
        )}
        {p.tab === 'protocol' && p.protocolPanel}
      </div>
    </aside>
  );
}
