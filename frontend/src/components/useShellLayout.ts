import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { clampToolsWidth, estimateRowNeed, shellLayout, type ShellChoices } from '../logic/shellLayout';
import { pageZoom } from '../logic/util';

// The shell's layout for its current width (measured on the shell element, in CSS px under the
// UI scale), what a whole log row needs in the log font, and the user's choices. The log reports
// what it measured (reportRowNeed); until it has, for the font in use, an estimate stands in.
export function useShellLayout(font: { family: string; size: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(() => (typeof window === 'undefined' ? 0 : window.innerWidth / pageZoom()));
  const [choices, setChoices] = useState<ShellChoices>({ sidebarCollapsed: null, toolsWidth: null });
  const fontKey = `${font.size}px ${font.family}`;
  const [measured, setMeasured] = useState<{ font: string; px: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const rowNeed = measured && measured.font === fontKey ? measured.px : estimateRowNeed(font.size);
  const layout = shellLayout(width, choices, rowNeed);
  const toggleSidebar = useCallback(
    () => setChoices((c) => ({ ...c, sidebarCollapsed: !shellLayout(width, c, rowNeed).sidebarCollapsed })),
    [width, rowNeed],
  );
  const resizeTools = useCallback((w: number) => setChoices((c) => ({ ...c, toolsWidth: clampToolsWidth(w) })), []);
  const reportRowNeed = useCallback(
    (px: number) => setMeasured((m) => (m && m.font === fontKey && m.px === px ? m : { font: fontKey, px })),
    [fontKey],
  );
  return { ref, ...layout, toggleSidebar, resizeTools, reportRowNeed };
}
