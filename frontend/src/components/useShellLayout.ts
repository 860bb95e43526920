import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { clampToolsWidth, shellLayout, type ShellChoices } from '../logic/shellLayout';
import { pageZoom } from '../logic/util';

// The shell's layout for its current width (measured on the shell element, in CSS px under the
// UI scale) and the user's choices.
export function useShellLayout() {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(() => (typeof window === 'undefined' ? 0 : window.innerWidth / pageZoom()));
  const [choices, setChoices] = useState<ShellChoices>({ sidebarCollapsed: null, toolsWidth: null });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const layout = shellLayout(width, choices);
  const toggleSidebar = useCallback(
    () => setChoices((c) => ({ ...c, sidebarCollapsed: !shellLayout(width, c).sidebarCollapsed })),
    [width],
  );
  const resizeTools = useCallback((w: number) => setChoices((c) => ({ ...c, toolsWidth: clampToolsWidth(w) })), []);
  return { ref, ...layout, toggleSidebar, resizeTools };
}
