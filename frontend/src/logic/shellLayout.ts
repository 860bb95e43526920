// How the shell divides a window between the session list, the log and the tools panel. A
// narrow window starts with the session list as the rail and the tools panel at its narrowest,
// so the log beside an open panel keeps room for a whole row of 16 bytes; what the user chose
// (expanding the list, resizing the panel) wins over these defaults.

export const TOOLS_MIN = 285;
export const TOOLS_MAX = 520;
export const TOOLS_DEFAULT = 330;
// Below this page width (CSS px) the sidebar, a 330 px tools panel and a whole log row at the
// default font do not fit side by side.
export const NARROW_SHELL_PX = 1280;

export interface ShellChoices {
  // null while the user has not chosen.
  sidebarCollapsed: boolean | null;
  toolsWidth: number | null;
}

export interface ShellLayout {
  narrow: boolean;
  sidebarCollapsed: boolean;
  toolsWidth: number;
}

export function shellLayout(width: number, choices: ShellChoices): ShellLayout {
  const narrow = width > 0 && width < NARROW_SHELL_PX;
  return {
    narrow,
    sidebarCollapsed: choices.sidebarCollapsed ?? narrow,
    toolsWidth: choices.toolsWidth ?? (narrow ? TOOLS_MIN : TOOLS_DEFAULT),
  };
}

export function clampToolsWidth(w: number): number {
  return Math.max(TOOLS_MIN, Math.min(TOOLS_MAX, Math.round(w)));
}
