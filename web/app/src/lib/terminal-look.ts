// How a terminal is drawn in either window: its type and its colours in each theme. Programs pick
// colours for a dark background (Claude's dim hints, light greys): xterm.js lifts any text below
// the contrast ratio asked for (dim text to half of it), so that it stays readable on the light one.
export const TERMINAL_FONT = 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';
export const TERMINAL_DARK = { background: '#111315', foreground: '#e4e6e9' };
export const TERMINAL_LIGHT = { background: '#fbfbfa', foreground: '#1f2328', cursor: '#1f2328', selectionBackground: '#b6cdf5' };
export const TERMINAL_CONTRAST = 4.5;

// The columns and rows a terminal of `cell`-sized characters fits in a pane of `width` by
// `height` pixels, a scroll bar's width kept aside as the pane's fit does; 80 by 24 when the pane
// is not measured yet. A program that draws its first screen at its start gets the pane's width.
export function cellsFor(width: number, height: number, cell: { w: number; h: number }, scrollbar = 14): { cols: number; rows: number } {
  if (!(width > 0 && height > 0 && cell.w > 0 && cell.h > 0)) return { cols: 80, rows: 24 };
  return { cols: Math.max(20, Math.floor((width - scrollbar) / cell.w)), rows: Math.max(5, Math.floor(height / cell.h)) };
}
