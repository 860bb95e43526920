import { LOCALES, type Locale } from '../../i18n/detect';
import { LANGUAGE_NAMES, t } from '../../i18n/i18n';
import { scaleChoices } from '../../logic/appearance';

interface Props {
  locale: Locale;
  onLocale(l: Locale): void;
  scale: number;
  onScale(percent: number): void;
}

export function GeneralTab({ locale, onLocale, scale, onScale }: Props) {
  return (
    <section className="settings-section">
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
      <label className="field">
        <span>{t('UI scale')}</span>
        <select value={String(scale)} onChange={(e) => onScale(Number(e.target.value))}>
          {scaleChoices(scale).map((s) => (
            <option key={s} value={String(s)}>
              {s} %
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}
