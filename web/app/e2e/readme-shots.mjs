// The README's pictures, taken from a session that reads as a person's work: a project of its
// own, a chat that looks into a bug with a tool and answers with the fix, the office with its
// desk, two shells side by side, and a chat of another project waiting for the owner's leave. Run by hand beside the window tests (node --test e2e/readme-shots.mjs, same environment);
// the pictures land in the tests' output folder, to be copied into docs/screenshots/.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, folder, invoke, openChat, openWindow, removeFolder, shot, text, until } from './window.mjs';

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
const migration = [
  out({ type: 'system', subtype: 'init', session_id: 's-billing', model: 'claude-sonnet-4-5', tools: [] }),
  'read',
  out({ type: 'assistant', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'The new `invoices.due_on` column needs its migration run on staging first.' }], usage: { input_tokens: 700, output_tokens: 30 } } }),
  out({ type: 'control_request', request_id: 'r-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'npm run db:migrate -- --env staging' }, tool_use_id: 'tu-1' } }),
  'await r-1 allow',
  out({ type: 'result', subtype: 'success', is_error: false, result: 'ok' }),
  'hang',
];

// The rows a terminal pane draws, as text; its input is reached by clicking its screen.
const screen = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     return pane ? [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n') : null;`,
    `Terminal: ${name}`,
  );
async function typeInto(d, name, line) {
  await until(`the prompt of ${name}`, async () => /[#$] *$/m.test((await screen(d, name)) ?? ''));
  const pane = await byRole(d, 'region', `Terminal: ${name}`);
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys(line, Key.ENTER).perform();
}
async function renameTab(d, name) {
  await (await byRole(d, 'button', 'Rename')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys(name);
  await (await byRole(d, 'button', 'Save name')).click();
  await byRole(d, 'tab', new RegExp(`^${name}`));
}

test('the README pictures', { timeout: 300000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-shots-daemon-'));
  const daemon = await startDaemon(root);
  const w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  t.after(async () => {
    await w.close(t);
    await daemon.stop();
    removeFolder(root);
  });
  const d = w.driver;
  const shop = folder(w.scratch, 'shop-front', steps);
  mkdirSync(join(shop, 'src', 'cart'), { recursive: true });
  for (const f of ['total.ts', 'total.test.ts', 'discount.ts']) writeFileSync(join(shop, 'src', 'cart', f), '// cart\n');
  writeFileSync(join(shop, 'TODO.md'), '- round the cart total once\n- show the discount on the receipt\n- move prices to cents\n');
  const front = await invoke(d, 'add_project', { path: shop });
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

  // The agents of this machine, live from its daemon.
  await (await byRole(d, 'link', 'Agents')).click();
  await text(d, "Cette machine : aucun agent pour l'instant.");
  await (await byRole(d, 'textbox', 'Nom du nouvel agent')).sendKeys('Mona');
  await (await byRole(d, 'textbox', 'Rôle du nouvel agent')).sendKeys('Répond aux clients de la boutique');
  await (await byRole(d, 'button', "Créer l'agent")).click();
  await byRole(d, 'link', /^Mona : /);
  await shot(d, 'readme-agents');

  // Two shells of the project side by side.
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await typeInto(d, 'Terminal 1', 'ls src/cart');
  await until('the listing', async () => /discount\.ts/.test((await screen(d, 'Terminal 1')) ?? ''));
  await renameTab(d, 'Files');
  await (await byRole(d, 'button', 'New terminal')).click();
  await typeInto(d, 'Terminal 2', 'cat TODO.md');
  await until('the notes', async () => /move prices to cents/.test((await screen(d, 'Terminal 2')) ?? ''));
  await renameTab(d, 'Notes');
  const beside = await d.findElement(By.xpath("//label[starts-with(normalize-space(.), 'Beside')]/select"));
  await (await beside.findElement(By.xpath(".//option[normalize-space(.)='Files']"))).click();
  await until('two panes shown', async () => (await d.executeScript(`return [...document.querySelectorAll('.xterm')].filter((x) => x.offsetParent !== null).length`)) === 2);
  await shot(d, 'readme-tabs-side-by-side');

  // A chat of another project asks leave to run a migration; the owner is back in the shop.
  const billing = await invoke(d, 'add_project', { path: folder(w.scratch, 'billing-api', migration) });
  await invoke(d, 'switch_project', { id: billing.id });
  await d.navigate().refresh();
  await openChat(d, 'Invoice due dates');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Add a due date to invoices, 30 days after issue by default.', Key.ENTER);
  await byRole(d, 'group', 'Permission asked: Bash');
  await until('the tab saved with its session', async () =>
    (await invoke(d, 'load_sessions', { projectId: billing.id })).some((s) => s.session_id === 's-billing'));
  await invoke(d, 'switch_project', { id: front.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'heading', 'shop-front');
  await byRole(d, 'link', 'Boîte de réception : 1 en attente');
  await shot(d, 'readme-waiting-other-project');
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente')).click();
  await text(d, 'Permission de chat');
  await text(d, 'Invoice due dates');
  await shot(d, 'readme-inbox');
});
