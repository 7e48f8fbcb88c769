// The README's pictures, taken from a session that reads as a person's work: a project of its
// own, a chat that looks into a bug with a tool and answers with the fix, the office with its
// desk. Run by hand beside the window tests (node --test e2e/readme-shots.mjs, same environment);
// the pictures land in the tests' output folder, to be copied into docs/screenshots/.
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, shot, text } from './window.mjs';

const out = (v) => `out ${JSON.stringify(v)}`;
const ANSWER = [
  'The total is rounded twice, before and after the discount: a 10 % code on **€19.99** gives €17.98 in the cart, while the receipt rounds once and prints €17.99.',
  '',
  'Round once, at the end:',
  '',
  '```ts',
  'export function totalOf(lines: Line[], discount: number): number {',
  '  const raw = lines.reduce((sum, l) => sum + l.price * l.quantity, 0);',
  '  return Math.round(raw * (1 - discount) * 100) / 100;',
  '}',
  '```',
  '',
  'I changed `src/cart/total.ts` and added a test for the 10 % case; `npm test` passes.',
].join('\n');
const steps = [
  out({ type: 'system', subtype: 'init', session_id: 's-cart', model: 'claude-sonnet-4-5', tools: [] }),
  'read',
  out({ type: 'assistant', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'Let me look at how the total is computed.' }, { type: 'tool_use', id: 'tu-1', name: 'Read', input: { file_path: 'src/cart/total.ts' } }], usage: { input_tokens: 900, output_tokens: 40 } } }),
  out({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu-1', content: 'export function totalOf(lines, discount) {\n  const raw = round(lines.reduce(...));\n  return round(raw * (1 - discount));\n}' }] } }),
  out({ type: 'assistant', message: { id: 'm2', role: 'assistant', content: [{ type: 'text', text: ANSWER }], usage: { input_tokens: 1400, output_tokens: 210 } } }),
  out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 8400, total_cost_usd: 0.0132, result: 'ok' }),
  'hang',
];

test('the README pictures', { timeout: 180000 }, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'shop-front', steps) });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys('Cart rounding bug');
  await (await byRole(d, 'button', 'Open chat')).click();
  await byRole(d, 'heading', 'Cart rounding bug');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('The cart total is one cent off the receipt with a discount code. Can you find why?', Key.ENTER);
  await text(d, 'Round once, at the end');
  await text(d, 'Turn done');
  await shot(d, 'readme-chat');
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'heading', 'shop-front');
  await shot(d, 'readme-office');
});
