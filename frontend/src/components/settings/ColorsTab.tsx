import { useEffect, useId, useState } from 'react';
import { currentLocale, t } from '../../i18n/i18n';
import { baseColors, COLOR_FIELD_MAX, CUSTOM_TOKENS, defaultAppearance, isHexColor, type CustomToken } from '../../logic/appearance';
import { lowContrastTokens } from '../../logic/contrast';
import { THEMES, type ThemeChoice, type ThemeId } from '../../logic/themes';
import type { AppearanceControls } from './useAppearance';

const TOKEN_LABELS: Record<CustomToken, () => string> = {
  bg: () => t('Background'),
  panel: () => t('Panel'),
  text: () => t('Text'),
  muted: () => t('Secondary text'),
  accent: () => t('Accent'),
  rx: () => t('RX'),
  tx: () => t('TX'),
};

const THEME_NAMES: Record<ThemeId, () => string> = {
  dark: () => t('Graphite'),
  slate: () => t('Slate'),
  'warm-dark': () => t('Warm dark'),
  teal: () => t('Deep teal'),
  light: () => t('Warm paper'),
  sepia: () => t('Sepia'),
};

export function listText(items: string[]): string {
  return items.join(currentLocale() === 'en' ? ', ' : '、');
}

function ColorRow({ token, value, onChange }: { token: CustomToken; value: string; onChange(v: string): void }) {
  const id = useId();
  const [draft, setDraft] = useState(value);
  // A value changed elsewhere (picker, reset, copied base) replaces the draft; an invalid
  // draft stays as typed, with its message, until corrected.
  useEffect(() => {
    setDraft((d) => (d.toLowerCase() === value.toLowerCase() ? d : value));
  }, [value]);
  const invalid = !isHexColor(draft);
  const label = TOKEN_LABELS[token]();
  return (
    <div className="color-row">
      <label htmlFor={`${id}-text`}>{label}</label>
      <input
        type="color"
        value={value.toLowerCase()}
        aria-label={t('{name} color picker', { name: label })}
        onChange={(e) => onChange(e.target.value)}
      />
      <input
        id={`${id}-text`}
        className="mono color-text"
        value={draft}
        maxLength={COLOR_FIELD_MAX}
        spellCheck={false}
        aria-invalid={invalid}
        aria-describedby={invalid ? `${id}-err` : undefined}
        onChange={(e) => {
          setDraft(e.target.value);
          if (isHexColor(e.target.value)) onChange(e.target.value);
        }}
      />
      {invalid && (
        <span className="field-error color-error" id={`${id}-err`} role="alert">
          {t('Enter a six-digit HEX color, for example #89C6AC.')}
        </span>
      )}
    </div>
  );
}

export function ColorsTab({ look }: { look: AppearanceControls }) {
  const { appearance: a, resolved } = look;
  const custom = a.custom;
  const setCustom = (patch: Partial<typeof custom>) => look.setAppearance({ ...a, custom: { ...custom, ...patch } });
  const low = custom.enabled
    ? lowContrastTokens(custom.colors, [custom.colors.bg, custom.colors.panel, resolved.colors.control, resolved.colors.sidebar])
    : [];
  return (
    <section className="settings-section">
      <label className="field">
        <span>{t('Theme')}</span>
        <select value={look.theme} onChange={(e) => look.setTheme(e.target.value as ThemeChoice)}>
          <option value="system">{t('System')}</option>
          {THEMES.map((th) => (
            <option key={th.id} value={th.id}>
              {THEME_NAMES[th.id]()}
            </option>
          ))}
        </select>
      </label>
      <p className="muted small">{t('System follows the light or dark appearance of the operating system.')}</p>
      <p className="resolved-base">
        {t('Base theme in use: {name} ({mode})', { name: THEME_NAMES[resolved.id](), mode: resolved.mode === 'dark' ? t('dark') : t('light') })}
        <span className="swatches" aria-hidden="true">
          {CUSTOM_TOKENS.map((tok) => (
            <span key={tok} className="swatch" style={{ background: resolved.colors[tok] }} />
          ))}
        </span>
      </p>
      <h3>{t('Custom colors')}</h3>
      <div className="row-buttons">
        <label className="check">
          <input type="checkbox" checked={custom.enabled} onChange={(e) => setCustom({ enabled: e.target.checked })} />
          {t('Use custom colors')}
        </label>
        <span className="spacer" />
        <button type="button" onClick={() => setCustom({ colors: baseColors(resolved.colors) })}>
          {t('Copy base colors')}
        </button>
      </div>
      <div className="color-grid">
        {CUSTOM_TOKENS.map((tok) => (
          <ColorRow key={tok} token={tok} value={custom.colors[tok]} onChange={(v) => setCustom({ colors: { ...custom.colors, [tok]: v } })} />
        ))}
      </div>
      {low.length > 0 && (
        <p className="contrast-warning" role="status">
          {t('Low contrast; some text or direction indicators may be hard to read:')} {listText(low.map((tok) => TOKEN_LABELS[tok]()))}
        </p>
      )}
      <div className="row-buttons">
        <button type="button" onClick={() => look.setAppearance({ ...a, custom: defaultAppearance().custom })}>
          {t('Reset colors')}
        </button>
      </div>
    </section>
  );
}
