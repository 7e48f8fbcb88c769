// The live panel's gestures as the extension replays them: a point on the shown image turned
// into the tab's own CSS pixels, and the keys a person presses. Pure.
import type { PanelFrame, PanelInput } from '../bridge/owner-types';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The image shows `deviceWidth` × `deviceHeight` CSS pixels of the page, scaled into `box`.
export function pagePoint(meta: PanelFrame['metadata'], box: Box, clientX: number, clientY: number): { x: number; y: number } | null {
  const w = meta.deviceWidth ?? 0;
  const h = meta.deviceHeight ?? 0;
  if (!(w > 0 && h > 0 && box.width > 0 && box.height > 0)) return null;
  const x = ((clientX - box.left) / box.width) * w;
  const y = ((clientY - box.top) / box.height) * h;
  if (x < 0 || y < 0 || x > w || y > h) return null;
  return { x: Math.round(x), y: Math.round(y) };
}

const BUTTONS = ['left', 'middle', 'right'] as const;

export function mouseInput(type: 'mousePressed' | 'mouseReleased', at: { x: number; y: number }, button: number, clicks: number): PanelInput {
  return { kind: 'mouse', type, x: at.x, y: at.y, button: BUTTONS[button] ?? 'left', clickCount: Math.max(1, clicks) };
}

// Keys that type nothing, with the virtual key code without which the page sees no Enter,
// Backspace or arrow.
const CODES: Record<string, number> = {
  Enter: 13, Tab: 9, Backspace: 8, Escape: 27, Delete: 46, ArrowUp: 38, ArrowDown: 40, ArrowLeft: 37, ArrowRight: 39, Home: 36, End: 35, PageUp: 33, PageDown: 34,
};

export interface KeyLike {
  key: string;
  code: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

// The modifier bits of the DevTools protocol: Alt 1, Ctrl 2, Meta 4, Shift 8.
const modifiers = (e: KeyLike) => (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);

// A printable character without a shortcut modifier is typed as text; a named key is pressed and
// let go; anything else (a lone modifier, a dead key) sends nothing.
export function keyInputs(e: KeyLike): PanelInput[] {
  const mods = modifiers(e);
  if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) return [{ kind: 'text', text: e.key }];
  const vk = CODES[e.key] ?? (e.key.length === 1 ? e.key.toUpperCase().charCodeAt(0) : undefined);
  if (vk === undefined) return [];
  const base = { kind: 'key' as const, key: e.key, code: e.code, modifiers: mods, windowsVirtualKeyCode: vk };
  const text = e.key === 'Enter' ? '\r' : undefined;
  return [{ ...base, type: 'keyDown', ...(text ? { text } : {}) }, { ...base, type: 'keyUp' }];
}
