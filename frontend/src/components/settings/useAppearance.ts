import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import {
  APPEARANCE_KEY,
  parseAppearance,
  parseScale,
  serializeAppearance,
  styleVariables,
  THEME_KEY,
  ZOOM_KEY,
  type Appearance,
} from '../../logic/appearance';
import { readKey, writeKey } from '../../logic/storage';
import { parseThemeChoice, resolveTheme, type Theme, type ThemeChoice } from '../../logic/themes';

// The system monospace stack a named font goes in front of.
export const SYSTEM_MONO =
  "ui-monospace, 'SFMono-Regular', 'DejaVu Sans Mono', 'Noto Sans Mono', Menlo, Consolas, 'Liberation Mono', monospace";

const DARK_QUERY = '(prefers-color-scheme: dark)';

function darkQuery(): MediaQueryList | null {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}

// Whether the system prefers a dark appearance, following changes while the page is open.
function useSystemDark(): boolean {
  const [dark, setDark] = useState(() => darkQuery()?.matches ?? true);
  useEffect(() => {
    const mq = darkQuery();
    if (!mq) return;
    const update = () => setDark(mq.matches);
    update();
    if (typeof mq.addEventListener === 'function') {
      mq.addEventListener('change', update);
      return () => mq.removeEventListener('change', update);
    }
    // Older web views only know the deprecated listener form.
    mq.addListener(update);
    return () => mq.removeListener(update);
  }, []);
  return dark;
}

export interface AppearanceControls {
  theme: ThemeChoice;
  resolved: Theme;
  scale: number;
  appearance: Appearance;
  setTheme(choice: ThemeChoice): void;
  setScale(percent: number): void;
  setAppearance(next: Appearance): void;
}

// Theme, scale and appearance: read from local storage once, stored on every change and
// applied to the document's variables before the page paints.
export function useAppearance(): AppearanceControls {
  const [theme, setThemeState] = useState<ThemeChoice>(() => parseThemeChoice(readKey(THEME_KEY)));
  const [scale, setScaleState] = useState(() => parseScale(readKey(ZOOM_KEY)));
  const [appearance, setAppearanceState] = useState<Appearance>(() => parseAppearance(readKey(APPEARANCE_KEY)));
  const systemDark = useSystemDark();
  const resolved = resolveTheme(theme, systemDark);
  const current = useRef(appearance);
  current.current = appearance;

  useLayoutEffect(() => {
    const root = document.documentElement;
    for (const [name, value] of Object.entries(styleVariables(resolved, appearance, SYSTEM_MONO))) root.style.setProperty(name, value);
    root.dataset.theme = resolved.id;
  }, [resolved, appearance]);

  // The whole page scales: its base font of 14 px becomes 14 px × scale / 100.
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.style.setProperty('zoom', String(scale / 100));
    root.style.setProperty('--ui-scale', String(scale / 100));
  }, [scale]);

  const setTheme = useCallback((choice: ThemeChoice) => {
    writeKey(THEME_KEY, choice);
    setThemeState(choice);
  }, []);
  const setScale = useCallback((percent: number) => {
    writeKey(ZOOM_KEY, String(percent));
    setScaleState(percent);
  }, []);
  const setAppearance = useCallback((next: Appearance) => {
    if (serializeAppearance(next) === serializeAppearance(current.current)) return;
    writeKey(APPEARANCE_KEY, serializeAppearance(next));
    current.current = next;
    setAppearanceState(next);
  }, []);

  return { theme, resolved, scale, appearance, setTheme, setScale, setAppearance };
}
