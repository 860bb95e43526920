// The six colour themes. Graphite is the default and the source of the custom-colour defaults.

export type ThemeId = 'dark' | 'slate' | 'warm-dark' | 'teal' | 'light' | 'sepia';
export type ThemeChoice = ThemeId | 'system';

export interface Palette {
  bg: string;
  panel: string;
  sidebar: string;
  control: string;
  hover: string;
  text: string;
  muted: string;
  border: string;
  accent: string;
  accentText: string;
  online: string;
  offline: string;
  busy: string;
  error: string;
  unread: string;
  unreadText: string;
  rx: string;
  tx: string;
}

export interface Theme {
  id: ThemeId;
  name: string;
  mode: 'dark' | 'light';
  colors: Palette;
  // Hairlines between regions: quieter than border.
  line: string;
}

const GRAPHITE: Palette = {
  bg: '#1c201f',
  panel: '#232827',
  sidebar: '#181c1b',
  control: '#2b312e',
  hover: '#343d38',
  text: '#d4d6d2',
  muted: '#a4aaa6',
  border: '#49534d',
  accent: '#89c6ac',
  accentText: '#16281f',
  online: '#9dd1ad',
  offline: '#a4aaa6',
  busy: '#e3c28a',
  error: '#eaa6a0',
  unread: '#ffd08a',
  unreadText: '#29231b',
  rx: '#9dd1ad',
  tx: '#a8bfdc',
};

export const THEMES: readonly Theme[] = [
  { id: 'dark', name: 'Graphite', mode: 'dark', colors: GRAPHITE, line: '#313835' },
  {
    id: 'slate',
    name: 'Slate',
    mode: 'dark',
    line: '#2f3540',
    colors: {
      bg: '#1b1f26',
      panel: '#222731',
      sidebar: '#171a21',
      control: '#2a303b',
      hover: '#343b48',
      text: '#d5d9e0',
      muted: '#a3abb7',
      border: '#475062',
      accent: '#92b6e4',
      accentText: '#14213a',
      online: '#9dd1ad',
      offline: '#a3abb7',
      busy: '#e3c28a',
      error: '#eda8a2',
      unread: '#ffd08a',
      unreadText: '#29231b',
      rx: '#9dd1ad',
      tx: '#b0c4ee',
    },
  },
  {
    id: 'warm-dark',
    name: 'Warm dark',
    mode: 'dark',
    line: '#3a342e',
    colors: {
      bg: '#201d1a',
      panel: '#282421',
      sidebar: '#1b1816',
      control: '#312c28',
      hover: '#3c3630',
      text: '#ddd6cc',
      muted: '#aea598',
      border: '#574e44',
      accent: '#d9a86c',
      accentText: '#2a1c0c',
      online: '#a9cf9a',
      offline: '#aea598',
      busy: '#e6c07f',
      error: '#eda69c',
      unread: '#ffd08a',
      unreadText: '#29231b',
      rx: '#a9cf9a',
      tx: '#b3c2e0',
    },
  },
  {
    id: 'teal',
    name: 'Deep teal',
    mode: 'dark',
    line: '#26393a',
    colors: {
      bg: '#132122',
      panel: '#19292a',
      sidebar: '#0f1b1c',
      control: '#203435',
      hover: '#294243',
      text: '#d2e0de',
      muted: '#9eb4b1',
      border: '#3f5a5a',
      accent: '#72d0c1',
      accentText: '#0c2624',
      online: '#93d8aa',
      offline: '#9eb4b1',
      busy: '#e3c28a',
      error: '#eda8a2',
      unread: '#ffd08a',
      unreadText: '#29231b',
      rx: '#93d8aa',
      tx: '#aac5e8',
    },
  },
  {
    id: 'light',
    name: 'Warm paper',
    mode: 'light',
    line: '#ddd6c8',
    colors: {
      bg: '#f6f3ec',
      panel: '#fbf9f4',
      sidebar: '#ece7dc',
      control: '#ffffff',
      hover: '#e6dfd1',
      text: '#2b2a26',
      muted: '#5d5950',
      border: '#c4bcab',
      accent: '#2c7457',
      accentText: '#ffffff',
      online: '#2b7746',
      offline: '#6b665c',
      busy: '#8f620e',
      error: '#b0382d',
      unread: '#a65c00',
      unreadText: '#ffffff',
      rx: '#2b7746',
      tx: '#2c5b98',
    },
  },
  {
    id: 'sepia',
    name: 'Sepia',
    mode: 'light',
    line: '#d9caae',
    colors: {
      bg: '#f1e7d3',
      panel: '#f7efdf',
      sidebar: '#e6d9bf',
      control: '#fbf5e9',
      hover: '#e7d8bb',
      text: '#3b2f22',
      muted: '#665644',
      border: '#bfa985',
      accent: '#845326',
      accentText: '#ffffff',
      online: '#47702c',
      offline: '#665644',
      busy: '#85590b',
      error: '#a3372a',
      unread: '#9c540d',
      unreadText: '#ffffff',
      rx: '#47702c',
      tx: '#365888',
    },
  },
];

export const DEFAULT_THEME: ThemeId = 'dark';

export function themeById(id: ThemeId): Theme {
  return THEMES.find((th) => th.id === id) ?? THEMES[0];
}

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === 'string' && THEMES.some((th) => th.id === value);
}

// The stored choice: "system" or a theme id; anything else is the default.
export function parseThemeChoice(stored: string | null): ThemeChoice {
  if (stored === 'system') return 'system';
  return isThemeId(stored) ? stored : DEFAULT_THEME;
}

// "System" is Graphite under a dark system appearance and Warm paper otherwise.
export function resolveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  if (choice === 'system') return themeById(systemDark ? 'dark' : 'light');
  return themeById(choice);
}
