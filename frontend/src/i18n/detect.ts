export type Locale = 'en' | 'zh-CN' | 'zh-TW' | 'ja';

export const LOCALES: readonly Locale[] = ['zh-CN', 'zh-TW', 'en', 'ja'];
export const LOCALE_KEY = 'serial-locale-v1';

export function isLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value);
}

// Maps one browser language tag to a supported language, or null.
export function localeForTag(raw: string): Locale | null {
  const tag = raw.toLowerCase().replace(/_/g, '-');
  const subtags = tag.split('-');
  if (tag === 'zh' || tag.startsWith('zh-')) {
    if (subtags.includes('hant')) return 'zh-TW';
    if (subtags.includes('hans')) return 'zh-CN';
    if (subtags.some((s) => s === 'tw' || s === 'hk' || s === 'mo')) return 'zh-TW';
    return 'zh-CN';
  }
  if (tag === 'ja' || tag.startsWith('ja-')) return 'ja';
  if (tag === 'en' || tag.startsWith('en-')) return 'en';
  return null;
}

// The stored choice when valid, else the first browser language we speak, else English.
export function detectLocale(stored: string | null | undefined, languages: readonly string[]): Locale {
  if (isLocale(stored)) return stored;
  for (const tag of languages) {
    const found = localeForTag(tag);
    if (found) return found;
  }
  return 'en';
}

export function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}
