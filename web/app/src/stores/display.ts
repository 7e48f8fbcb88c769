// How the page looks, from the app-wide settings: the theme, the shape of its boxes and the
// terminals' type. Values this page does not know read as unset. Pure.
import type { GlobalConfig } from '../bridge/workspace-types';

// "system" follows the desktop's light or dark choice.
export const THEMES = ['system', 'light', 'dark'] as const;
export type Theme = (typeof THEMES)[number];

export const BOX_STYLES = ['rounded', 'square', 'soft'] as const;
export type BoxStyle = (typeof BOX_STYLES)[number];

export interface Display {
  theme: Theme;
  box: BoxStyle;
  // The terminals' type where a tab has none of its own; null is the pane's own.
  fontSize: number | null;
  fontFamily: string | null;
  lineHeight: number | null;
}

export const defaultDisplay: Display = { theme: 'system', box: 'rounded', fontSize: null, fontFamily: null, lineHeight: null };

type DisplayKeys = Pick<GlobalConfig, 'theme_id' | 'box_style' | 'terminal_font_size' | 'terminal_font_family' | 'terminal_line_height'>;

function oneOf<T extends string>(values: readonly T[], v: string | null | undefined, fallback: T): T {
  const t = v?.trim();
  return (values as readonly string[]).includes(t ?? '') ? (t as T) : fallback;
}

// xterm.js draws nothing below 1 px nor a line below its own height.
const positive = (v: number | null | undefined, least: number) => (typeof v === 'number' && Number.isFinite(v) && v >= least ? v : null);

export function displayOf(c: Partial<DisplayKeys> | null): Display {
  if (!c) return defaultDisplay;
  return {
    theme: oneOf(THEMES, c.theme_id, 'system'),
    box: oneOf(BOX_STYLES, c.box_style, 'rounded'),
    fontSize: positive(c.terminal_font_size, 1),
    fontFamily: c.terminal_font_family?.trim() || null,
    lineHeight: positive(c.terminal_line_height, 1),
  };
}

export function isDark(theme: Theme, systemDark: boolean): boolean {
  return theme === 'system' ? systemDark : theme === 'dark';
}
