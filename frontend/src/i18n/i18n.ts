// Text lookup: every text is looked up in the current language's table and falls back to
// English, which is the key itself. Placeholders {name} are replaced when a value is given.
import { browserLanguages, detectLocale, LOCALE_KEY, type Locale } from './detect';
import { TABLES } from './tables';

let current: Locale = 'en';

export function currentLocale(): Locale {
  return current;
}

export function setCurrentLocale(locale: Locale): void {
  current = locale;
}

export function format(text: string, params?: Record<string, string | number>): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function translate(locale: Locale, key: string, params?: Record<string, string | number>): string {
  const table = locale === 'en' ? undefined : TABLES[locale];
  return format(table?.[key] ?? key, params);
}

export function t(key: string, params?: Record<string, string | number>): string {
  return translate(current, key, params);
}

export function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_KEY);
  } catch {
    return null;
  }
}

export function storeLocale(locale: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_KEY, locale);
  } catch {
    // A failing storage is ignored; the choice lasts for this page.
  }
}

export function initialLocale(): Locale {
  return detectLocale(readStoredLocale(), browserLanguages());
}

export const LANGUAGE_NAMES: Record<Locale, string> = {
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  en: 'English',
  ja: '日本語',
};
