import { describe, expect, it } from 'vitest';
import { contrastRatio, lowContrastTokens, textOn } from './contrast';
import { baseColors } from './appearance';
import { THEMES } from './themes';

describe('contrast', () => {
  it('computes WCAG 2 ratios', () => {
    expect(contrastRatio('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrastRatio('#ffffff', '#ffffff')).toBeCloseTo(1, 5);
    // The familiar threshold pair: #767676 on white is just above 4.5.
    expect(contrastRatio('#767676', '#FFFFFF')).toBeCloseTo(4.54, 2);
    expect(contrastRatio('#777777', '#ffffff')).toBeLessThan(4.5);
  });

  it('names the tokens that fall short on any surface', () => {
    const colors = { ...baseColors(THEMES[0].colors) };
    const surfaces = [colors.bg, colors.panel, THEMES[0].colors.control, THEMES[0].colors.sidebar];
    expect(lowContrastTokens(colors, surfaces)).toEqual([]);
    expect(lowContrastTokens({ ...colors, text: colors.bg }, surfaces)).toEqual(['text']);
    // 3:1 is enough for direction marks, not for secondary text.
    const grey = '#7a7f7c';
    expect(contrastRatio(grey, '#1c201f')).toBeGreaterThan(3);
    expect(contrastRatio(grey, '#1c201f')).toBeLessThan(4.5);
    expect(lowContrastTokens({ ...colors, muted: grey, rx: grey }, [colors.bg])).toEqual(['muted']);
    // A surface only the theme provides still counts.
    expect(lowContrastTokens({ ...colors, tx: '#3a5a7a' }, [...surfaces, '#2b3a4a'])).toEqual(['tx']);
  });

  it('puts black or white on the accent, whichever reads better', () => {
    expect(textOn('#89c6ac')).toBe('#000000');
    expect(textOn('#1d4f91')).toBe('#ffffff');
  });

  it('gives every built-in theme readable text on its own surfaces', () => {
    for (const theme of THEMES) {
      const c = theme.colors;
      const surfaces = [c.bg, c.panel, c.control, c.sidebar];
      expect(lowContrastTokens(baseColors(c), surfaces), theme.id).toEqual([]);
      expect(contrastRatio(c.accentText, c.accent), theme.id).toBeGreaterThanOrEqual(4.5);
    }
  });
});
