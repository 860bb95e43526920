// How the shell divides a window between the session list, the log and the tools panel. A
// narrow window starts with the session list as the rail and the tools panel at its narrowest,
// so the log beside an open panel keeps room for a whole row of 16 bytes; what the user chose
// (expanding the list, resizing the panel) wins over these defaults.

export const TOOLS_MIN = 285;
export const TOOLS_MAX = 520;
export const TOOLS_DEFAULT = 330;
// The expanded session list, and the tools panel's border.
export const SIDEBAR_PX = 212;
const TOOLS_BORDER_PX = 1;
// Below this page width (CSS px) the toolbar and composer beside the session list and a 330 px
// tools panel are already tight, whatever the log font; a larger log font raises the threshold.
export const NARROW_SHELL_PX = 1280;

// What a whole log row needs (CSS px) before the log has measured it: a fixed frame (margins,
// the splitter, the scroll bar) and a part that follows the log font size.
const ROW_FRAME_PX = 45;
const ROW_EMS = 53.2;

export function estimateRowNeed(fontSize: number): number {
  return Math.ceil(ROW_FRAME_PX + ROW_EMS * fontSize);
}

// The page width below which the shell starts narrow, for a log row needing rowNeed CSS px.
export function narrowBelow(rowNeed: number): number {
  const wide = SIDEBAR_PX + TOOLS_DEFAULT + TOOLS_BORDER_PX + Math.max(0, rowNeed);
  return Math.max(NARROW_SHELL_PX, Math.ceil(wide));
}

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

export function shellLayout(width: number, choices: ShellChoices, rowNeed = 0): ShellLayout {
  const narrow = width > 0 && width < narrowBelow(rowNeed);
  return {
    narrow,
    sidebarCollapsed: choices.sidebarCollapsed ?? narrow,
    toolsWidth: choices.toolsWidth ?? (narrow ? TOOLS_MIN : TOOLS_DEFAULT),
  };
}

export function clampToolsWidth(w: number): number {
  return Math.max(TOOLS_MIN, Math.min(TOOLS_MAX, Math.round(w)));
}
