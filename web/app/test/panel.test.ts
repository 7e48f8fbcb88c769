// The live panel: a point on the shown image in the tab's own pixels, the keys a person presses
// as the extension replays them, and only the streamed tab's images shown.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { keyInputs, mouseInput, pagePoint } from '../src/stores/panel';
import { panel } from '../src/stores/panel.svelte';

const key = (k: string, code: string, mods: Partial<{ altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
  key: k, code, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods,
});

describe('the panel of a tab', () => {
  const meta = { deviceWidth: 1280, deviceHeight: 800 };
  const box = { left: 100, top: 50, width: 640, height: 400 };

  it.each([
    [100, 50, { x: 0, y: 0 }],
    [420, 250, { x: 640, y: 400 }],
    [740, 450, { x: 1280, y: 800 }],
    [99, 60, null],
    [741, 60, null],
  ])('puts the point %i,%i of the image at %j of the page', (cx, cy, want) => {
    expect(pagePoint(meta, box, cx, cy)).toEqual(want);
  });

  it('knows no point before the image says what it shows', () => {
    expect(pagePoint({}, box, 200, 100)).toBeNull();
  });

  it('presses with the button and the clicks of the gesture', () => {
    expect(mouseInput('mousePressed', { x: 3, y: 4 }, 2, 2)).toEqual({ kind: 'mouse', type: 'mousePressed', x: 3, y: 4, button: 'right', clickCount: 2 });
    expect(mouseInput('mouseReleased', { x: 3, y: 4 }, 0, 0)).toMatchObject({ button: 'left', clickCount: 1 });
  });

  it.each([
    ['a letter, typed', key('é', 'KeyE'), [{ kind: 'text', text: 'é' }]],
    ['Enter, with its code and its carriage return', key('Enter', 'Enter'), [
      { kind: 'key', type: 'keyDown', key: 'Enter', code: 'Enter', modifiers: 0, windowsVirtualKeyCode: 13, text: '\r' },
      { kind: 'key', type: 'keyUp', key: 'Enter', code: 'Enter', modifiers: 0, windowsVirtualKeyCode: 13 },
    ]],
    ['a shortcut, pressed with its modifiers', key('a', 'KeyA', { ctrlKey: true, shiftKey: true }), [
      { kind: 'key', type: 'keyDown', key: 'a', code: 'KeyA', modifiers: 10, windowsVirtualKeyCode: 65 },
      { kind: 'key', type: 'keyUp', key: 'a', code: 'KeyA', modifiers: 10, windowsVirtualKeyCode: 65 },
    ]],
    ['a lone modifier, nothing', key('Shift', 'ShiftLeft', { shiftKey: true }), []],
  ])('sends %s', (_what, e, want) => {
    expect(keyInputs(e)).toEqual(want);
  });
});

describe('the panel store', () => {
  afterEach(() => useBridge(undefined));

  it('streams one tab, shows its images alone, and stops it for another', async () => {
    const calls: [string, unknown][] = [];
    let frames: ((e: { event: string; payload: unknown }) => void) | undefined;
    useBridge({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return { ok: true };
      },
      listen: async (event, h) => {
        if (event === 'browser_panel_frame') frames = h as never;
        return () => undefined;
      },
    });
    panel.listen();
    expect(await panel.show(7, 1280.4, 800)).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    frames!({ event: 'browser_panel_frame', payload: { tabId: 8, data: 'B', metadata: {} } });
    expect(panel.frame).toBeNull();
    frames!({ event: 'browser_panel_frame', payload: { tabId: 7, data: 'A', metadata: { deviceWidth: 10 } } });
    expect(panel.frame?.data).toBe('A');
    await panel.gesture({ kind: 'text', text: 'x' });
    await panel.show(9, 640, 400);
    expect(calls).toEqual([
      ['browser_panel_start', { tabId: 7, maxWidth: 1280, maxHeight: 800 }],
      ['browser_panel_input', { tabId: 7, input: { kind: 'text', text: 'x' } }],
      ['browser_panel_stop', { tabId: 7 }],
      ['browser_panel_start', { tabId: 9, maxWidth: 640, maxHeight: 400 }],
    ]);
  });
});
