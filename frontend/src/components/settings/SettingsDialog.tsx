import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { Bridge } from '../../api/bridge';
import type { Locale } from '../../i18n/detect';
import { t } from '../../i18n/i18n';
import { defaultAppearance } from '../../logic/appearance';
import { ColorsTab } from './ColorsTab';
import { GeneralTab } from './GeneralTab';
import { McpPanel } from './McpPanel';
import { TypographyTab } from './TypographyTab';
import type { AppearanceControls } from './useAppearance';
import './settings.css';

export type SettingsTab = 'general' | 'colors' | 'typography' | 'mcp';

const TABS: [SettingsTab, () => string][] = [
  ['general', () => t('General')],
  ['colors', () => t('Colors')],
  ['typography', () => t('Typography')],
  ['mcp', () => t('MCP')],
];

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

interface Props {
  bridge: Bridge;
  locale: Locale;
  onLocale(l: Locale): void;
  look: AppearanceControls;
  onClose(): void;
}

// The modal settings dialog. Keyboard focus stays inside while it is open and returns to where
// it was when it closes.
export function SettingsDialog({ bridge, locale, onLocale, look, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const [tab, setTab] = useState<SettingsTab>('general');

  useEffect(() => {
    tabRefs.current[0]?.focus();
    const back = opener.current;
    // Focus that leaves the dialog (a click outside, a script) is brought back.
    const keep = (e: FocusEvent) => {
      const dialog = ref.current;
      if (dialog && e.target instanceof Node && !dialog.contains(e.target)) focusables(dialog)[0]?.focus();
    };
    document.addEventListener('focusin', keep);
    return () => {
      document.removeEventListener('focusin', keep);
      (back as HTMLElement | null)?.focus?.();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === 'Tab' && ref.current) {
      const items = focusables(ref.current);
      if (items.length === 0) return;
      const idx = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && idx <= 0) {
        items[items.length - 1].focus();
        e.preventDefault();
      } else if (!e.shiftKey && (idx === -1 || idx === items.length - 1)) {
        items[0].focus();
        e.preventDefault();
      }
    }
  };

  const onTabKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    let n: number;
    if (e.key === 'ArrowDown') n = (i + 1) % TABS.length;
    else if (e.key === 'ArrowUp') n = (i + TABS.length - 1) % TABS.length;
    else if (e.key === 'Home') n = 0;
    else if (e.key === 'End') n = TABS.length - 1;
    else return;
    e.preventDefault();
    setTab(TABS[n][0]);
    tabRefs.current[n]?.focus();
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal settings-dialog" role="dialog" aria-modal="true" aria-labelledby="settings-title" ref={ref} onKeyDown={onKeyDown}>
        <div className="modal-head settings-head">
          <h2 id="settings-title">{t('Settings')}</h2>
          <button type="button" className="ghost icon-btn" aria-label={t('Close')} title={t('Close')} onClick={onClose}>
            ×
          </button>
        </div>
        <div className="settings-body">
          <div className="settings-tabs" role="tablist" aria-orientation="vertical" aria-label={t('Settings')}>
            {TABS.map(([id, label], i) => (
              <button
                key={id}
                ref={(el) => {
                  tabRefs.current[i] = el;
                }}
                type="button"
                role="tab"
                id={`settings-tab-${id}`}
                aria-selected={tab === id}
                aria-controls={`settings-panel-${id}`}
                tabIndex={tab === id ? 0 : -1}
                className={tab === id ? 'on' : ''}
                onClick={() => setTab(id)}
                onKeyDown={(e) => onTabKey(e, i)}
              >
                {label()}
              </button>
            ))}
          </div>
          <div className="settings-panel" role="tabpanel" id={`settings-panel-${tab}`} aria-labelledby={`settings-tab-${tab}`}>
            {tab === 'general' && <GeneralTab locale={locale} onLocale={onLocale} scale={look.scale} onScale={look.setScale} />}
            {tab === 'colors' && <ColorsTab look={look} />}
            {tab === 'typography' && <TypographyTab look={look} />}
            {tab === 'mcp' && <McpPanel bridge={bridge} />}
          </div>
        </div>
        <div className="settings-foot">
          <span className="muted">{t('Changes apply immediately.')}</span>
          <button type="button" onClick={() => look.setAppearance(defaultAppearance())}>
            {t('Reset colors and fonts')}
          </button>
        </div>
      </div>
    </div>
  );
}
