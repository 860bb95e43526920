import { describe, expect, it } from 'vitest';
import { clampToolsWidth, estimateRowNeed, narrowBelow, shellLayout } from './shellLayout';

describe('shell layout', () => {
  const auto = { sidebarCollapsed: null, toolsWidth: null };
  it.each([
    ['a wide window keeps the defaults', 1440, auto, { narrow: false, sidebarCollapsed: false, toolsWidth: 330 }],
    ['the threshold itself is wide', 1280, auto, { narrow: false, sidebarCollapsed: false, toolsWidth: 330 }],
    ['a narrow window starts with the rail and the narrowest panel', 1024, auto, { narrow: true, sidebarCollapsed: true, toolsWidth: 285 }],
    ['before the first measurement nothing is narrowed', 0, auto, { narrow: false, sidebarCollapsed: false, toolsWidth: 330 }],
    ['an expanded list stays expanded on a narrow window', 1024, { sidebarCollapsed: false, toolsWidth: null }, { narrow: true, sidebarCollapsed: false, toolsWidth: 285 }],
    ['a collapsed list stays collapsed on a wide window', 1920, { sidebarCollapsed: true, toolsWidth: null }, { narrow: false, sidebarCollapsed: true, toolsWidth: 330 }],
    ['a resized panel keeps its width', 1024, { sidebarCollapsed: null, toolsWidth: 400 }, { narrow: true, sidebarCollapsed: true, toolsWidth: 400 }],
  ])('%s', (_name, width, choices, want) => {
    expect(shellLayout(width, choices)).toEqual(want);
  });

  // A log row's need as measured in Chromium with its default monospace font: 576 px at 10 px,
  // 736 px at 13 px, 894 px at 16 px, 1744 px at 32 px.
  it.each([
    ['the default font below 1280 px', 736, 1279, true],
    ['the default font at 1280 px', 736, 1280, false],
    ['a small font does not lower the threshold', 576, 1200, true],
    ['a 16 px font needs the list, the panel and 894 px', 894, 1436, true],
    ['a 16 px font is wide once everything fits', 894, 1437, false],
    ['a 32 px font on a 1920 px screen is narrow', 1744, 1920, true],
  ])('%s', (_name, need, width, narrow) => {
    expect(shellLayout(width, { sidebarCollapsed: null, toolsWidth: null }, need).narrow).toBe(narrow);
  });

  it("the user's choices win whatever the font", () => {
    expect(shellLayout(1920, { sidebarCollapsed: false, toolsWidth: 500 }, 1744)).toEqual({ narrow: true, sidebarCollapsed: false, toolsWidth: 500 });
  });

  it('estimates a row from the font size, never short of what was measured', () => {
    for (const [size, measured] of [[10, 576], [13, 736], [16, 894], [20, 1107], [32, 1744]]) {
      expect(estimateRowNeed(size)).toBeGreaterThanOrEqual(measured);
      expect(estimateRowNeed(size)).toBeLessThan(measured + 12);
    }
    expect(narrowBelow(estimateRowNeed(13))).toBe(1280);
  });

  it('keeps the tools panel within 285..520', () => {
    expect([clampToolsWidth(100), clampToolsWidth(330.4), clampToolsWidth(9999)]).toEqual([285, 330, 520]);
  });
});
