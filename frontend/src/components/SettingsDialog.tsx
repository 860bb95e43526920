import { useEffect, useRef } from 'react';
import { LOCALES, type Locale } from '../i18n/detect';
import { LANGUAGE_NAMES, t } from '../i18n/i18n';

interface Props {
  locale: Locale;
  onLocale(l: Locale): void;
  onClose(): void;
}

// The settings dialog; this version offers the language. Focus stays inside while it is open
// and returns to where it was when it closes.
export function SettingsDialog({ locale, onLocale, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>('select, button')?.focus();
    const back = opener.current;
    return () => (back as HTMLElement | null)?.focus?.();
  }, []);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className="modal settings"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        ref={ref}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          } else if (e.key === 'Tab') {
            const items = [...(ref.current?.querySelectorAll<HTMLElement>('select, button, input') ?? [])];
            const idx = items.indexOf(document.activeElement as HTMLElement);
            const next = e.shiftKey ? (idx <= 0 ? items.length - 1 : idx - 1) : idx >= items.length - 1 ? 0 : idx + 1;
            items[next]?.focus();
            e.preventDefault();
          }
        }}
      >
        <div className="modal-head">
          <h2 id="settings-title">{t('Settings')}</h2>
          <button type="button" className="ghost icon-btn" aria-label={t('Close')} onClick={onClose}>
            ×
          </button>
        </div>
        <p className="muted">{t('Changes apply immediately.')}</p>
        <h3>{t('Appearance and language')}</h3>
        <label className="field">
          <span>{t('Language')}</span>
          <select value={locale} onChange={(e) => onLocale(e.target.value as Locale)}>
            {LOCALES.map((l) => (
              <option key={l} value={l} lang={l}>
                {LANGUAGE_NAMES[l]}
              </option>
            ))}
          </select>
        </label>
      </div>
    </div>
  );
}
