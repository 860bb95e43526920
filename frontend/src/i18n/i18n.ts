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

// The same text as `format`, in pieces: each placeholder's value is a piece of its own, and
// the text between placeholders keeps its pieces. Rendered as one text node a piece, a counter
// that changes on every poll rewrites only its own short node and the sentence around it stays.
export function formatParts(text: string, params: Record<string, string | number>): string[] {
  const parts: string[] = [];
  let literal = '';
  let last = 0;
  const re = /\{(\w+)\}/g;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    literal += text.slice(last, m.index);
    last = m.index + m[0].length;
    if (!Object.prototype.hasOwnProperty.call(params, m[1])) {
      literal += m[0];
      continue;
    }
    if (literal !== '') parts.push(literal);
    literal = '';
    parts.push(String(params[m[1]]));
  }
  literal += text.slice(last);
  if (literal !== '') parts.push(literal);
  return parts;
}

// The text of `key` in `locale`: its table's, or English (the key itself).
function lookup(locale: Locale, key: string): string {
  return (locale === 'en' ? undefined : TABLES[locale]?.[key]) ?? key;
}

export function translate(locale: Locale, key: string, params?: Record<string, string | number>): string {
  return format(lookup(locale, key), params);
}

export function t(key: string, params?: Record<string, string | number>): string {
  return translate(current, key, params);
}

// `t` in pieces (see `formatParts`).
export function tParts(key: string, params: Record<string, string | number>): string[] {
  return formatParts(lookup(current, key), params);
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
