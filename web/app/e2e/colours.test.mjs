// The colours a person reads, measured on the screen in both themes: every text the views draw
// against the ground it is drawn on, a selected row's and a project's letter's included.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, shot, until } from './window.mjs';

// Each element that draws text of its own, with its colour and the ground under it (the first
// ancestor with a background, see-through ones laid over what is under them), and their WCAG
// contrast; those under 4.5:1. A disabled control is out of the count, as WCAG leaves it.
const LOW = `
  const rgba = (c) => { const p = (c.match(/[\\d.]+/g) || []).map(Number); return p.length < 3 ? null : [p[0], p[1], p[2], p.length > 3 ? p[3] : 1]; };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = (c) => { const [r, g, b] = c.slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const ratio = (a, b) => { const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
  const groundOf = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const b = rgba(getComputedStyle(e).backgroundColor);
      if (b && b[3] > 0) { layers.push(b); if (b[3] >= 1) break; }
    }
    return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
  };
  const low = [];
  let measured = 0;
  for (const el of document.querySelectorAll('body *')) {
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || s.visibility === 'hidden' || el.closest(':disabled, [aria-disabled="true"], option, svg')) continue;
    const ground = groundOf(el);
    const ratioOf = ratio(over(rgba(s.color), ground), ground);
    measured++;
    if (ratioOf < 4.5) low.push(el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).trim().split(/\\s+/).join('.') : '') + ' "' + el.textContent.trim().slice(0, 30) + '" ' + s.color + ' on rgb(' + ground.slice(0, 3).map(Math.round).join(', ') + ') ' + ratioOf.toFixed(2));
  }
  return { measured, low };`;

test('every text of the views reads at 4.5:1 on its ground, in the light and the dark theme', { timeout: 240000 }, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const project = await invoke(d, 'add_project', { path: folder(w.scratch, 'palette') });
  await invoke(d, 'add_project', { path: folder(w.scratch, 'other') });
  await invoke(d, 'switch_project', { id: project.id });
  for (const theme of ['light', 'dark']) {
    await invoke(d, 'write_global_config', { config: { theme_id: theme } });
    await d.navigate().refresh();
    await until(`the ${theme} theme`, async () => (await d.executeScript('return document.documentElement.dataset.theme')) === theme);
    // The views with a selected row: the project shown, the section of a view, the view in the bar.
    for (const [link, heading] of [['Projects', 'Projects'], ['Automation', 'Automation'], ['Workspace', 'Workspace'], ['Office', 'palette']]) {
      await (await byRole(d, 'link', link)).click();
      await byRole(d, 'heading', heading);
      const { measured, low } = await d.executeScript(LOW);
      await shot(d, `colours-${theme}-${link.toLowerCase()}`);
      assert.ok(measured > 10, `${theme} ${link}: ${measured} texts measured`);
      assert.deepEqual(low, [], `${theme} ${link}`);
    }
  }
});
