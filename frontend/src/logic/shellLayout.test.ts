import { describe, expect, it } from 'vitest';
import { clampToolsWidth, shellLayout } from './shellLayout';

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

  it('keeps the tools panel within 285..520', () => {
    expect([clampToolsWidth(100), clampToolsWidth(330.4), clampToolsWidth(9999)]).toEqual([285, 330, 520]);
  });
});
