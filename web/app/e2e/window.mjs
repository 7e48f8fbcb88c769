// The window under WebDriver: WebKitWebDriver starts kestrune-agent for automation, with the
// stand-in claude first on PATH, and the session drives the app's own view. Elements are found by
// role and accessible name, as a person using assistive technology finds them.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Builder, By, Key } from 'selenium-webdriver';

export const OUT = process.env.KESTRUNE_E2E_OUT ?? join(tmpdir(), 'kestrune-e2e');
const WAIT_MS = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function reachable(url) {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`${url}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not answer at ${url}`);
}

// The programs WebKitWebDriver started: the app it drives.
function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// Every process below `pid` now: each thread's children, as the app starts its own from threads.
function descendantsOf(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const found = [];
  for (const task of tasks) {
    let kids = [];
    try {
      kids = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
    } catch {
      // the thread ended meanwhile
    }
    for (const kid of kids) found.push(kid, ...descendantsOf(kid));
  }
  return found;
}

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
  } catch {
    return '';
  }
}

// The mark the app's run gives the children it starts in groups or sessions of their own, which
// pass it on to all they start, wherever that runs: "KESTRUNE_RUN=<pid>-<start>-<boot>".
function runMarkOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const start = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
    const boot = readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim();
    return `KESTRUNE_RUN=${pid}-${start}-${boot}`;
  } catch {
    return null;
  }
}

// Every process now that carries one of `marks` in its environment, reparented or not.
function markedBy(marks) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').some((e) => marks.includes(e))) found.push(Number(name));
    } catch {
      // ended meanwhile, or another user's
    }
  }
  return found;
}

// Running, not merely unreaped: an app that has ended stays a zombie until the driver reaps it.
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

async function endedWithin(pids, ms) {
  const until = Date.now() + ms;
  while (pids.some(running)) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

function signal(pids, name) {
  for (const pid of pids.filter(running)) {
    try {
      process.kill(pid, name);
    } catch {
      // ended meanwhile
    }
  }
}

// `claude` names the program the app finds as claude (the stand-in unless told); `programs` more
// programs it finds by name (a stand-in `grok`, `codex`); `env` adds to the app's environment.
// `again`: the scratch folder of a window closed with `keep`, whose home the app starts on anew,
// as a person's relaunch does.
export async function openWindow({ claude = process.env.FAKE_CLAUDE_BIN, programs = {}, env: extra = {}, again = null } = {}) {
  const agent = process.env.KESTRUNE_AGENT_BIN;
  if (!agent || !claude) throw new Error('KESTRUNE_AGENT_BIN and FAKE_CLAUDE_BIN name the programs under test');
  const scratch = again ?? mkdtempSync(join(tmpdir(), 'kestrune-e2e-'));
  const bin = join(scratch, 'bin');
  rmSync(bin, { recursive: true, force: true });
  mkdirSync(bin);
  symlinkSync(claude, join(bin, 'claude'));
  for (const [name, path] of Object.entries(programs)) {
    if (!path) throw new Error(`no program given for ${name}`);
    symlinkSync(path, join(bin, name));
  }
  mkdirSync(OUT, { recursive: true });
  const port = await freePort();
  // A home of each window's own: one test's projects and sessions never reach the next.
  const home = join(scratch, 'home');
  mkdirSync(home, { recursive: true });
  const env = {
    // Ten seconds in, the app looks for newer engine programs and installs them: a window run by
    // hand, outside `make test`, would put the registry's latest claude over this machine's own.
    KESTRUNE_NPM_REGISTRY: 'http://127.0.0.1:9',
    ...process.env,
    PATH: `${bin}:/usr/bin:/bin`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    ...extra,
  };
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const url = `http://127.0.0.1:${port}`;
  let driver;
  try {
    await reachable(url);
    driver = await new Builder()
      .usingServer(url)
      .withCapabilities({
        browserName: 'kestrune-agent',
        'webkitgtk:browserOptions': { binary: agent, args: ['--automation'] },
      })
      .build();
  } catch (e) {
    // No session to close: the driver would keep the test process alive until its timeout.
    driverProcess.kill('SIGTERM');
    if (!again) rmSync(scratch, { recursive: true, force: true });
    throw e;
  }
  return {
    driver,
    scratch,
    home,
    driverPid: driverProcess.pid,
    // The terminals the app's children read from now (a pty terminal's program and what it runs).
    ttys() {
      const found = new Set();
      for (const pid of childrenOf(driverProcess.pid).flatMap(descendantsOf)) {
        try {
          const tty = readlinkSync(`/proc/${pid}/fd/0`);
          if (tty.startsWith('/dev/pts/')) found.add(tty);
        } catch {
          // ended meanwhile
        }
      }
      return found;
    },
    // Given the test's context (in its `after`, never for a restart the test makes itself: a test
    // still running has not passed), a test that failed leaves the window as it was (a screenshot
    // beside the others) and what the page said; the app's own log is on the test's output.
    // `keep`: the scratch folder stays, for a window opened `again` on it.
    async close(t, { keep = false } = {}) {
      if (t && !t.passed) await failedWindow(driver, t.name);
      const apps = childrenOf(driverProcess.pid);
      // What the app started (chats, terminals' shells, one-shot calls) ends with it, however
      // the session ends it.
      const started = apps.flatMap(descendantsOf);
      const marks = apps.map(runMarkOf).filter(Boolean);
      let left = [];
      try {
        await driver.quit();
      } catch (e) {
        // Closing its one window ends the app: the session may find no window to close.
        if (e?.name !== 'NoSuchWindowError') throw e;
      } finally {
        // The session's end closes the window, and that ends the app. One still running (seen
        // with several windows at once on a loaded machine) would hold the test's output open:
        // it is stopped, said, then killed.
        if (!(await endedWithin(apps, 10000))) {
          console.error(`the app outlived its session: stopping ${apps.join(' ')}`);
          signal(apps, 'SIGTERM');
          if (!(await endedWithin(apps, 10000))) signal(apps, 'SIGKILL');
        }
        // They end in their own time: a group's guard gives its group a second between SIGTERM
        // and SIGKILL, and WebKit's processes end when they find the app gone; a machine loaded
        // to four times its cores has been seen to take over 10 s. A child still there after
        // 30 s was left running.
        // What the run marked counts too: a tool a chat's CLI ran in a session of its own is
        // no descendant of the app once that CLI has gone.
        const ours = [...new Set([...started, ...markedBy(marks)])];
        if (!(await endedWithin(ours, 30000))) {
          left = ours.filter(running).map((pid) => `${pid} ${commandOf(pid)}`);
          signal(ours, 'SIGKILL');
        }
        driverProcess.kill('SIGTERM');
        // The app's last children (a real claude ends its session in its own time) may still be
        // writing their files as it ends: a folder they keep busy is left behind, said, not failed.
        if (!keep) removeFolder(scratch);
      }
      if (left.length > 0) throw new Error(`the app left its children running:\n${left.join('\n')}`);
    },
  };
}

// The tests' loopback model server, playing `answers` as its script; its
// address is its first line, and closing its input stops it. `asked(n)` resolves once the model
// was asked for its n-th answer.
export async function modelServer(...answers) {
  const child = spawn(process.env.MODEL_SERVER_BIN, answers, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [url] = await new Promise((resolve, reject) => {
    child.once('error', reject);
    lines.once('line', (l) => resolve([l.trim()]));
  });
  const asked = (n) =>
    new Promise((resolve, reject) => {
      lines.once('line', (l) => (l.trim() === `asked ${n}` ? resolve() : reject(new Error(`the model was not asked for answer ${n}: ${l}`))));
      child.stdin.write(`asked ${n}\n`);
    });
  return { url, asked, stop: () => child.stdin.end() };
}

// A test's folder, removed; one a late child still writes in (WebKit's shader cache, a real
// claude's session files) is left behind and said. rmSync backs off linearly: its retries are
// kept to seconds, where 50 of 200 ms waited over four minutes.
// The rows the terminal pane of that name draws, as text (null while it has none).
export const screen = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     return pane ? [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n') : null;`,
    `Terminal: ${name}`,
  );

export function removeFolder(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 8, retryDelay: 100 });
  } catch (e) {
    console.error(`left ${dir}: ${e?.message ?? e}`);
  }
}

// A folder with the steps the stand-in claude plays when a chat starts in it.
export function folder(root, name, scenario) {
  const dir = join(root, name);
  mkdirSync(dir, { recursive: true });
  if (scenario) writeFileSync(join(dir, 'fake-claude-scenario'), scenario.join('\n') + '\n');
  return dir;
}

const SELECTORS = {
  button: 'button, [role="button"]',
  link: 'a[href], [role="link"]',
  textbox: 'input[type="text"], input:not([type]), textarea, [role="textbox"]',
  checkbox: 'input[type="checkbox"], [role="checkbox"]',
  heading: 'h1, h2, h3, [role="heading"]',
  combobox: 'select, [role="combobox"]',
  list: 'ul, ol, [role="list"]',
  group: '[role="group"], fieldset',
  toolbar: '[role="toolbar"]',
  alert: '[role="alert"]',
  status: '[role="status"]',
  tab: '[role="tab"]',
  region: '[role="region"], section[aria-label]',
  log: '[role="log"]',
};

// The accessible name and role as the browser's accessibility tree computes them (WebDriver's
// "computed label" and "computed role"); where the driver has not those commands, the rules of
// the page's own markup: aria-label, then the label of a control, then its text.
let computed = true;
async function named(driver, el) {
  if (computed) {
    try {
      return { name: (await el.getAccessibleName()).trim(), role: await el.getAriaRole() };
    } catch (e) {
      if (!/unknown command|unsupported|not implemented/i.test(String(e))) throw e;
      computed = false;
    }
  }
  return driver.executeScript(
    `const el = arguments[0];
     const tag = el.tagName.toLowerCase();
     const roles = { a: 'link', button: 'button', input: 'textbox', textarea: 'textbox', select: 'combobox',
       h1: 'heading', h2: 'heading', h3: 'heading', ul: 'list', ol: 'list', fieldset: 'group' };
     const role = el.getAttribute('role') || roles[tag] || '';
     const label = el.getAttribute('aria-label') || (el.labels && el.labels[0] && el.labels[0].textContent) || el.textContent || '';
     return { name: label.trim().replace(/\s+/g, ' '), role };`,
    el,
  );
}

// The visible element of that role whose accessible name is `name` (or matches it).
export async function byRole(driver, role, name, timeout = WAIT_MS) {
  const matches = (text) => (name instanceof RegExp ? name.test(text) : text === name);
  let seen = [];
  const found = await driver
    .wait(async () => {
      seen = [];
      // While the page redraws, the driver may refuse a search: it is asked again.
      const els = await driver.findElements(By.css(SELECTORS[role])).catch(() => []);
      for (const el of els) {
        try {
          if (!(await el.isDisplayed())) continue;
          const got = await named(driver, el);
          seen.push(got.name);
          if (matches(got.name) && got.role === role) return el;
        } catch {
          // gone while read: the page moved on
        }
      }
      return false;
    }, timeout)
    .catch(() => null);
  if (!found) throw new Error(`no ${role} named ${name}; seen: ${JSON.stringify(seen)}`);
  return found;
}

export async function gone(driver, role, name, timeout = WAIT_MS) {
  await driver.wait(async () => {
    const els = await driver.findElements(By.css(SELECTORS[role])).catch(() => null);
    if (els === null) return false;
    for (const el of els) {
      const shown = await el.isDisplayed().catch(() => false);
      if (shown && (await named(driver, el).catch(() => ({ name: '' }))).name === name) return false;
    }
    return true;
  }, timeout);
}

export async function text(driver, wanted, timeout = WAIT_MS) {
  const xpath = By.xpath(`//*[contains(normalize-space(.), ${JSON.stringify(wanted)})]`);
  await driver.wait(async () => (await driver.findElements(xpath).catch(() => [])).length > 0, timeout);
}

// New chat once what it says of Claude is in: the login, the folder's trust and the account
// choice come in above Open chat and move it down, so that a click aimed at it before they are
// read lands on what took its place.
export async function newChatRead(driver) {
  await byRole(driver, 'status', 'Claude login');
  await byRole(driver, 'region', 'Project trust');
  const account = By.xpath("//form//label[span[normalize-space()='Account']]/select");
  await driver.wait(async () => (await driver.findElements(account).catch(() => [])).length > 0, WAIT_MS);
}

// A new chat of the current project, named as the person names it, open once its title shows.
export async function openChat(driver, name) {
  await (await byRole(driver, 'link', 'New chat')).click();
  await newChatRead(driver);
  await (await byRole(driver, 'textbox', 'Tab name')).sendKeys(name);
  await (await byRole(driver, 'button', 'Open chat')).click();
  await byRole(driver, 'heading', name);
}

// A message typed into the open chat, once its answer shows. Shown is not kept: the answer
// streams in before its turn ends, so a test that then kills the chat waits for `stored` first.
export async function say(driver, words, answer) {
  await (await byRole(driver, 'textbox', 'Message')).sendKeys(words, Key.ENTER);
  await text(driver, answer, 90000);
}

// claude writes its transcript a moment after it prints, and a killed claude writes nothing more.
export async function stored(driver, projectCwd, sessionId, words) {
  await until(`"${words}" in the stored conversation`, async () =>
    (await invoke(driver, 'chat_load_history', { projectCwd, sessionId })).some((l) => l.includes(words)), 60000);
}

// The window of a failed test: its screenshot and its words, each said where the test's output
// tells it. A window that cannot answer any more is said too, never a second failure.
async function failedWindow(driver, testName) {
  const name = `failed-${testName.replace(/[^a-zA-Z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 80)}`;
  try {
    await shot(driver, name);
    console.error(`the failed window: ${join(OUT, `${name}.png`)}`);
    console.error(`the page said:\n${await driver.executeScript('return document.body.innerText')}`);
  } catch (e) {
    console.error(`no picture of the failed window: ${e?.message ?? e}`);
  }
}

export async function shot(driver, name) {
  const png = await driver.takeScreenshot();
  writeFileSync(join(OUT, `${name}.png`), Buffer.from(png, 'base64'));
}

// A call of the app's command bridge from the test itself, for what no view of this page does yet.
export async function invoke(driver, cmd, args = {}) {
  const result = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__KESTRUNE__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`,
    cmd,
    args,
  );
  if ('error' in result) throw new Error(`${cmd}: ${result.error}`);
  return result.ok;
}

// Polls `probe` every 100 ms until it answers something truthy. A probe that throws counts as
// not yet (a file half written, a page redrawing); the last error is told if time runs out.
export async function until(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const got = await probe();
      if (got) return got;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The window at `rect`'s size once the page has it: the driver answers before the page is told,
// and a layout for short windows may still be in place when it does.
export async function setSize(d, rect) {
  await d.manage().window().setRect(rect);
  await until(`the page at ${rect.width}×${rect.height}`, () =>
    d.executeScript('return innerWidth === arguments[0] && innerHeight === arguments[1]', rect.width, rect.height));
}

// A select by its accessible name: the driver reads no role of a select in this window.
export async function select(d, name, tag = 'select') {
  const css = By.css(`${tag}[aria-label=${JSON.stringify(name)}]`);
  // While the page redraws, the driver may refuse a search: it is asked again.
  return d.wait(async () => (await d.findElements(css).catch(() => []))[0] ?? false, 30000);
}

// A section of a view, by the link that opens it and the heading it shows.
export async function section(d, name) {
  await (await byRole(d, 'link', name)).click();
  await byRole(d, 'heading', name);
}

// Whether a person can see and click `el` where it is: its centre inside the window and, at that
// point, the element itself (or something inside it) on top. What is on top instead is told.
export async function reach(driver, el) {
  return driver.executeScript(
    `const el = arguments[0];
     const r = el.getBoundingClientRect();
     const x = r.left + r.width / 2, y = r.top + r.height / 2;
     const where = Math.round(r.width) + '×' + Math.round(r.height) + ' at ' + Math.round(x) + ',' + Math.round(y);
     if (r.width < 1 || r.height < 1 || x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight)
       return { ok: false, said: where + ', outside the ' + window.innerWidth + '×' + window.innerHeight + ' window' };
     const hit = document.elementFromPoint(x, y);
     const ok = !!hit && (hit === el || el.contains(hit));
     const name = (e) => e ? e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\\s+/).join('.') : '') + ' "' + (e.textContent || '').trim().slice(0, 40) + '"' : 'nothing';
     return { ok, said: where + (ok ? '' : ', under ' + name(hit)) };`,
    el,
  );
}

// Fails unless every one of `els` (name → element) can be seen and clicked.
export async function reachAll(driver, els, where) {
  const missed = [];
  for (const [name, el] of Object.entries(els)) {
    const got = await reach(driver, el);
    if (!got.ok) missed.push(`${name}: ${got.said}`);
  }
  if (missed.length > 0) throw new Error(`${where}: out of reach: ${missed.join('; ')}`);
}
