// The README's pictures, taken from a session that reads as a person's work: a project of its
// own, a chat that looks into a bug with a tool and answers with the fix, the office with its
// desk, two shells side by side, a chat of another project waiting for the owner's leave, an
// edit refused because the file changed on disk, the chat's report card, a schedule run and the
// board in the dark theme. Run by hand beside the window tests (node --test e2e/readme-shots.mjs,
// same environment); the pictures land in the tests' output folder, to be copied into
// docs/screenshots/.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { lab, noLab } from './lab.mjs';
import { byRole, folder, invoke, openChat, openWindow, removeFolder, screen, section, select, shot, text, until } from './window.mjs';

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
  for (const f of ['total.test.ts', 'discount.ts']) writeFileSync(join(shop, 'src', 'cart', f), '// cart\n');
  const total = join(shop, 'src', 'cart', 'total.ts');
  const TOTAL = [
    "import type { Line } from './line';",
    '',
    'export function totalOf(lines: Line[], discount: number): number {',
    '  const raw = lines.reduce((sum, l) => sum + l.price * l.quantity, 0);',
    '  return Math.round(raw * (1 - discount) * 100) / 100;',
    '}',
    '',
  ].join('\n');
  writeFileSync(total, TOTAL);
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

  // The total edited in the window while the chat's fix lands on disk: the write is refused. The
  // stand-in's script was read when its chat started: the project's tree shows the shop's files.
  rmSync(join(shop, 'fake-claude-scenario'));
  await (await byRole(d, 'link', 'Files')).click();
  await byRole(d, 'heading', 'Files of shop-front');
  await (await byRole(d, 'button', /src\/$/)).click();
  await (await byRole(d, 'button', /cart\/$/)).click();
  await (await byRole(d, 'button', 'total.ts')).click();
  await byRole(d, 'heading', 'total.ts');
  await (await byRole(d, 'button', 'Edit')).click();
  await (await byRole(d, 'textbox', 'Text of total.ts')).sendKeys('// prices are in euros');
  writeFileSync(total, TOTAL.replace('(1 - discount)', '(1 - Math.min(discount, 0.5))'));
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Not saved: the file changed on disk since it was opened. Nothing was written.');
  await until('the difference drawn', async () =>
    /prices are in euros/.test(await d.executeScript(`return document.querySelector('figure.diff pre')?.textContent ?? ''`)));
  await shot(d, 'readme-files-conflict');
  await (await byRole(d, 'button', 'Reload from disk')).click();

  // The chat's report card and the project's board, as the session tool server writes them.
  const data = join(w.home, '.kestrune');
  mkdirSync(join(data, 'reports'), { recursive: true });
  writeFileSync(join(data, 'reports', 'term-cart.json'), JSON.stringify({
    headline: 'Cart total rounds once',
    status: 'working',
    progress: 80,
    metrics: [{ label: 'Tests', value: '128', delta: '+2', tone: 'good' }],
    blockers: [{ text: 'The receipt printer rounds on its own', tone: 'bad' }],
    next: ['Check the receipt against the cart for every discount code'],
    actions: [{ label: 'Run the cart tests', prompt: 'npm test -- cart' }],
    widgets: [],
    reported_ms: Date.now(),
    project_id: front.id,
    session_id: 's-cart',
  }));
  await (await byRole(d, 'link', 'Workspace')).click();
  await byRole(d, 'heading', 'Cart total rounds once');
  writeFileSync(join(data, 'projects', front.id, 'dashboard.json'), JSON.stringify({
    title: 'Spring sale', subtitle: 'Opens on Monday', widgets: [
      { type: 'stat', label: 'Open bugs', value: '3', tone: 'warn' },
      { type: 'progress', label: 'Checkout work', value: 5, max: 7 },
      { type: 'text', label: 'Note', body: 'Discount codes go live with the sale banner.' },
    ] }));
  await byRole(d, 'heading', 'Spring sale');
  await shot(d, 'readme-workspace-overview');

  // A schedule that runs the tests every morning in the chat, run once at once.
  await (await byRole(d, 'link', 'Automation')).click();
  await byRole(d, 'heading', 'Automation');
  await (await byRole(d, 'textbox', 'Name')).sendKeys('Morning tests');
  const chosen = async (name, words) =>
    (await (await select(d, name)).findElement(By.xpath(`./option[normalize-space(.)=${JSON.stringify(words)}]`))).click();
  await chosen('Session', 'Cart rounding bug');
  await (await byRole(d, 'textbox', 'Prompt')).sendKeys('Run npm test and tell me what broke overnight.');
  const every = await d.findElement(By.css('input[aria-label="Every"]'));
  await every.clear();
  await every.sendKeys('1');
  await chosen('Unit', 'days');
  await (await byRole(d, 'button', 'Create schedule')).click();
  await text(d, "Schedule 'Morning tests' created.");
  await (await byRole(d, 'button', 'Run Morning tests now')).click();
  await byRole(d, 'button', "Dismiss notification: Schedule 'Morning tests' ran");
  await text(d, 'last ran');
  await shot(d, 'readme-automation-schedule-ticked');

  // The board in the dark theme: its button types its prompt into the project's chat, and the
  // title bar counts the tasks.
  await (await byRole(d, 'link', 'Workspace')).click();
  await section(d, 'Settings');
  await chosen('Theme', 'dark');
  await (await byRole(d, 'button', 'Save settings')).click();
  await text(d, 'Settings saved.');
  writeFileSync(join(data, 'projects', front.id, 'tasks.json'), JSON.stringify({ tasks: [
    { id: 'a', text: 'Round the cart total once', status: 'completed' },
    { id: 'b', text: 'Show the discount on the receipt', status: 'in_progress' },
    { id: 'c', text: 'Move prices to cents', status: 'pending' },
  ] }));
  await byRole(d, 'link', 'Tasks of this project: 2 open, 1 of 3 done');
  writeFileSync(join(data, 'projects', front.id, 'dashboard.json'), JSON.stringify({ title: 'Spring sale', subtitle: 'Opens on Monday', widgets: [
    { type: 'stat', label: 'Open bugs', value: '3', tone: 'warn' },
    { type: 'progress', label: 'Checkout work', value: 5, max: 7 },
    { type: 'actions', label: 'Actions', buttons: [{ label: 'Check the receipts', prompt: 'Compare the receipt and the cart for every discount code.' }] },
  ] }));
  await (await byRole(d, 'link', 'Overview')).click();
  await byRole(d, 'group', 'Checkout work');
  await (await byRole(d, 'button', 'Check the receipts', 30000)).click();
  await text(d, 'Compare the receipt and the cart for every discount code.');
  await (await byRole(d, 'button', 'Send this prompt')).click();
  await text(d, 'Sent to Cart rounding bug.');
  await shot(d, 'readme-board-actions');
});

// A server whose host key changed, beside this machine's daemon at work: the throwaway machine
// the machines' window test uses (tests/support/vps_lab.sh).
test("the README's machines picture", { timeout: 240000, skip: noLab ?? false }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-lab-'));
  const root = mkdtempSync(join(tmpdir(), 'kestrune-shots-daemon-'));
  const daemon = await startDaemon(root);
  let w;
  t.after(async () => {
    await w?.close(t);
    await daemon.stop();
    removeFolder(root);
    lab('down', dir);
  });
  lab('up', dir);
  lab('claude', dir, '2.1.328');
  const known = join(dir, 'known_hosts');
  const good = readFileSync(known, 'utf8');
  w = await openWindow({ env: { PATH: `${dir}/bin:/usr/bin:/bin`, KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  const d = w.driver;
  execFileSync('sh', ['-c', `mkdir -p "${w.home}/.ssh" && cp "${dir}/ssh_config" "${w.home}/.ssh/config"`]);
  await (await byRole(d, 'link', 'Machines')).click();
  await byRole(d, 'heading', 'Machines');
  await (await byRole(d, 'button', "Prendre l'hôte SSH kt-vps")).click();
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'foreign')], { stdio: 'ignore' });
  writeFileSync(known, `${good.slice(0, good.indexOf(' '))} ${readFileSync(join(dir, 'foreign.pub'), 'utf8')}`);
  await (await byRole(d, 'textbox', 'Nom')).sendKeys('Staging');
  await (await byRole(d, 'textbox', 'Fichier de clé SSH')).sendKeys(join(dir, 'client_key'));
  await (await byRole(d, 'button', 'Ajouter la machine')).click();
  await text(d, 'la clé du serveur a changé', 90000);
  await shot(d, 'readme-machines-host-key-changed');
});
