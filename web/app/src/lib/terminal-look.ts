// How a terminal is drawn in either window: its type and its colours in each theme. Programs pick
// colours for a dark background (Claude's dim hints, light greys): xterm.js lifts any text below
// the contrast ratio asked for (dim text to half of it), so that it stays readable on the light one.
export const TERMINAL_FONT = 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';
export const TERMINAL_DARK = { background: '#111315', foreground: '#e4e6e9' };
export const TERMINAL_LIGHT = { background: '#fbfbfa', foreground: '#1f2328', cursor: '#1f2328', selectionBackground: '#b6cdf5' };
export const TERMINAL_CONTRAST = 4.5;
