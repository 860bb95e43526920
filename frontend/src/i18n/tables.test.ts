import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { ENGLISH_KEYS, TABLES } from './tables';
import { format, translate } from './i18n';
import * as evidence from '../logic/evidence';
import * as evidenceNav from '../logic/evidenceNav';
import * as hex from '../logic/hex';

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !name.endsWith('.test.ts') ? [full] : [];
  });
}

describe('language tables', () => {
  const keys = new Set(ENGLISH_KEYS);

  it('translate every text the page looks up', () => {
    const root = path.resolve(__dirname, '..');
    const missing: string[] = [];
    for (const file of sources(root)) {
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\b(?:t|tParts)\(\s*'((?:[^'\\]|\\.)*)'/g)) if (!keys.has(m[1])) missing.push(`${path.basename(file)}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });

  it('translate the messages looked up through constants', () => {
    const texts = [evidence, evidenceNav, hex].flatMap((mod) => Object.values(mod).filter((v): v is string => typeof v === 'string' && /\s/.test(v)));
    expect(texts.length).toBeGreaterThan(8);
    expect(texts.filter((text) => !keys.has(text))).toEqual([]);
  });

  it('give each language every key, with the same placeholders', () => {
    for (const [locale, table] of Object.entries(TABLES)) {
      for (const key of ENGLISH_KEYS) {
        expect(table[key], `${locale}: ${key}`).toBeTruthy();
        const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
        expect(names(table[key]), `${locale}: ${key}`).toEqual(names(key));
      }
    }
  });

  it('hold no duplicate keys', () => {
    expect(keys.size).toBe(ENGLISH_KEYS.length);
  });

  it('fall back to English and leave unknown placeholders alone', () => {
    expect(translate('ja', 'session not found')).toBe('session not found');
    expect(translate('zh-TW', 'Connect device')).toBe('連線裝置');
    expect(format('a {x} {y}', { x: 1 })).toBe('a 1 {y}');
  });
});
