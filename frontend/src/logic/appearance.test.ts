import { describe, expect, it } from 'vitest';
import {
  defaultAppearance,
  fontStack,
  parseAppearance,
  parseScale,
  parseSizeText,
  scaleChoices,
  serializeAppearance,
  styleVariables,
  validFamily,
} from './appearance';
import { parseThemeChoice, resolveTheme, themeById } from './themes';

const stored = (rec: unknown) => JSON.stringify(rec);

describe('parseAppearance', () => {
  it('gives the defaults for absent, broken or other-version records', () => {
    const d = defaultAppearance();
    for (const raw of [null, '', '{', '[]', 'null', stored({ version: 2, custom: { enabled: true } }), stored({ custom: { enabled: true } })]) {
      expect(parseAppearance(raw), String(raw)).toEqual(d);
    }
    expect(d.custom.colors).toEqual({ bg: '#1c201f', panel: '#232827', text: '#d4d6d2', muted: '#a4aaa6', accent: '#89c6ac', rx: '#9dd1ad', tx: '#a8bfdc' });
    expect(d.input).toEqual({ family: 'monospace', size: 13 });
  });

  it('replaces each bad part by its own default and keeps the rest', () => {
    const a = parseAppearance(
      stored({
        version: 1,
        custom: { enabled: true, colors: { bg: '#000000', rx: 'green', tx: '#ABCDEF', text: '#12345', panel: 7 } },
        input: { family: 'Fira Code', size: 10 },
        output: { family: ' Menlo', size: 32.5 },
      }),
    );
    expect(a.custom.enabled).toBe(true);
    expect(a.custom.colors).toEqual({ ...defaultAppearance().custom.colors, bg: '#000000', tx: '#ABCDEF' });
    expect(a.input).toEqual({ family: 'Fira Code', size: 10 });
    expect(a.output).toEqual({ family: 'monospace', size: 13 });
  });

  it('reads only a literal true as enabled', () => {
    expect(parseAppearance(stored({ version: 1, custom: { enabled: 'true' } })).custom.enabled).toBe(false);
  });

  it('writes what it reads back', () => {
    const a = parseAppearance(stored({ version: 1, custom: { enabled: true, colors: { accent: '#112233' } }, output: { family: 'Consolas', size: 12.5 } }));
    expect(parseAppearance(serializeAppearance(a))).toEqual(a);
  });
});

describe('fonts', () => {
  it.each([
    ['Menlo', true],
    ['Courier New', true],
    ['SFMono-Regular', true],
    ['Noto_Sans.Mono 2', true],
    ['源ノ角ゴシック Code', true],
    ['', false],
    [' Menlo', false],
    ['Menlo ', false],
    ['Menlo, serif', false],
    ['A"B', false],
    ['x'.repeat(80), true],
    ['x'.repeat(81), false],
  ])('family %j valid: %s', (family, ok) => {
    expect(validFamily(family)).toBe(ok);
  });

  it('puts a named font before the system stack', () => {
    expect(fontStack('monospace', 'mono-stack')).toBe('mono-stack');
    expect(fontStack('Courier New', 'mono-stack')).toBe('"Courier New", mono-stack');
    expect(fontStack('bad;font', 'mono-stack')).toBe('mono-stack');
  });

  it.each([
    ['10', 10],
    ['32', 32],
    ['12.5', 12.5],
    [' 14 ', 14],
    ['9', null],
    ['33', null],
    ['1e1', null],
    ['', null],
    ['-12', null],
  ])('size text %j gives %s', (text, want) => {
    expect(parseSizeText(text)).toBe(want);
  });
});

describe('theme and scale', () => {
  it('reads the stored theme, unknown values giving Graphite', () => {
    expect(parseThemeChoice('sepia')).toBe('sepia');
    expect(parseThemeChoice('system')).toBe('system');
    expect(parseThemeChoice('neon')).toBe('dark');
    expect(parseThemeChoice(null)).toBe('dark');
  });

  it('resolves System by the system appearance', () => {
    expect(resolveTheme('system', true).id).toBe('dark');
    expect(resolveTheme('system', false).id).toBe('light');
    expect(resolveTheme('teal', false).id).toBe('teal');
  });

  it('reads the scale and offers the current odd value beside the steps', () => {
    expect(parseScale(null)).toBe(100);
    expect(parseScale('125')).toBe(125);
    expect(parseScale('133')).toBe(133);
    expect(parseScale('abc')).toBe(100);
    expect(parseScale('5')).toBe(100);
    expect(scaleChoices(100)).toEqual([80, 90, 100, 110, 125, 150]);
    expect(scaleChoices(133)).toEqual([80, 90, 100, 110, 125, 133, 150]);
  });
});

describe('styleVariables', () => {
  it('uses the theme as it is while custom colours are off', () => {
    const a = parseAppearance(stored({ version: 1, custom: { enabled: false, colors: { bg: '#ffffff' } } }));
    const v = styleVariables(themeById('sepia'), a, 'mono');
    expect(v['--bg']).toBe('#f1e7d3');
    expect(v['--accent-text']).toBe('#ffffff');
    expect(v['color-scheme']).toBe('light');
  });

  it('replaces the seven tokens and picks black or white text for the accent', () => {
    const colors = { bg: '#101010', panel: '#202020', text: '#eeeeee', muted: '#bbbbbb', accent: '#1d4f91', rx: '#00ff00', tx: '#00ffff' };
    const v = styleVariables(themeById('dark'), parseAppearance(stored({ version: 1, custom: { enabled: true, colors } })), 'mono');
    expect([v['--bg'], v['--panel'], v['--text'], v['--muted'], v['--accent'], v['--rx'], v['--tx']]).toEqual(Object.values(colors));
    expect(v['--accent-text']).toBe('#ffffff');
    // Tokens outside the custom set stay the theme's.
    expect(v['--sidebar']).toBe('#181c1b');
    const light = styleVariables(themeById('dark'), parseAppearance(stored({ version: 1, custom: { enabled: true, colors: { accent: '#f0e080' } } })), 'mono');
    expect(light['--accent-text']).toBe('#000000');
  });

  it('puts the chosen fonts in front of the system stack', () => {
    const a = parseAppearance(stored({ version: 1, input: { family: 'Consolas', size: 15 }, output: { family: 'monospace', size: 12 } }));
    const v = styleVariables(themeById('dark'), a, 'mono');
    expect(v['--input-mono']).toBe('"Consolas", mono');
    expect(v['--input-font-size']).toBe('15px');
    expect(v['--log-mono']).toBe('mono');
  });
});
