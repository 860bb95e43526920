import { describe, expect, it } from 'vitest';
import { detectLocale } from './detect';

describe('detectLocale', () => {
  it.each([
    [null, ['zh-Hant-HK'], 'zh-TW'],
    [null, ['zh-SG'], 'zh-CN'],
    [null, ['zh_TW'], 'zh-TW'],
    [null, ['zh-Hans-HK'], 'zh-CN'],
    [null, ['zh-MO'], 'zh-TW'],
    [null, ['fr-FR', 'ja-JP'], 'ja'],
    [null, ['fr'], 'en'],
    [null, [], 'en'],
    [null, ['EN-gb', 'ja'], 'en'],
    [null, ['zhx', 'ja'], 'ja'],
    ['ja', ['zh-CN'], 'ja'],
    ['de', ['zh-CN'], 'zh-CN'],
    ['zh-cn', ['fr'], 'en'],
  ] as const)('stored %s, browser %j gives %s', (stored, langs, want) => {
    expect(detectLocale(stored, langs)).toBe(want);
  });
});
