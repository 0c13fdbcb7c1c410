// Browser end-to-end harness: Debian's Chromium driven by playwright-core
// (no browser download), against the page named by KOVRA_E2E_URL, or, with
// KOVRA_E2E_PREVIEW=1, against `vite preview` of web/dist (no native side).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { delimiter, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = fileURLToPath(new URL('../../web/', import.meta.url));
const require = createRequire(join(webDir, 'package.json'));

/** The first Chromium on PATH. */
export function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const path = join(dir, name);
      try {
        accessSync(path, constants.X_OK);
        return path;
      } catch {
        // next
      }
    }
  }
  throw new Error('chromium was not found on PATH (scripts/setup installs it)');
}

/** Headless Chromium; `args` are further command-line switches. */
export async function launchBrowser(args = []) {
  const { chromium } = require('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...(root ? ['--no-sandbox'] : []), ...args],
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHttp(url, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`vite preview exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${url} did not answer within ${timeoutMs} ms`);
}

/**
 * The page to test: { url, native, close }. `native` is true when the URL
 * comes from the real executable (the bridge answers). Null: nothing to test.
 */
export async function e2eTarget() {
  const given = process.env.KOVRA_E2E_URL;
  if (given) return { url: given, native: true, close: async () => {} };
  if (process.env.DISPLAY && existsSync(exe) && process.env.KOVRA_E2E_PREVIEW !== '1') {
    const app = new Kovra();
    const url = await app.start();
    return { url, native: true, close: () => app.stop() };
  }
  if (process.env.KOVRA_E2E_PREVIEW !== '1') return null;

  const port = await freePort();
  const vite = join(webDir, 'node_modules', 'vite', 'bin', 'vite.js');
  const child = spawn(process.execPath, [vite, 'preview', '--host', '127.0.0.1', '--port', String(port), '--strictPort'], {
    cwd: webDir,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const url = `http://127.0.0.1:${port}/index.html`;
  try {
    await waitForHttp(url, child, 20000);
  } catch (err) {
    child.kill();
    throw err;
  }
  return {
    url,
    native: false,
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill();
      }),
  };
}

/** The same server's other page, keeping the query and fragment. */
export function pageUrl(url, page) {
  const u = new URL(url);
  u.pathname = `/${page}`;
  return u.toString();
}

const root = fileURLToPath(new URL('../../', import.meta.url));
/** The build folder and the executable under test. */
export const build = process.env.KOVRA_BUILD_DIR ?? join(root, 'build');
export const exe = join(build, 'kovra');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// One application in a home of its own; `settings` go into config.json.
export class Kovra {
  constructor(settings = {}) {
    this.home = mkdtempSync(join(tmpdir(), 'kovra-e2e-'));
    this.runtime = join(this.home, 'run');
    mkdirSync(this.runtime, { mode: 0o700 });
    this.urlFile = join(this.home, 'url');
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, 'cfg'),
      XDG_RUNTIME_DIR: this.runtime,
      KOVRA_WINDOW_URL_FILE: this.urlFile,
    };
    const data = join(this.home, 'cfg', 'kovra');
    mkdirSync(data, { recursive: true });
    writeFileSync(
      join(data, 'config.json'),
      JSON.stringify({
        settings: { theme: 'system', closeToTray: true, notifyOnAttention: true, notifyOnDone: true, ...settings },
      }),
    );
  }

  async start() {
    this.stderr = '';
    this.child = spawn(exe, [], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
    this.url = await waitFor(() => existsSync(this.urlFile) && readFileSync(this.urlFile, 'utf8'), 'the window URL');
    return this.url;
  }

  second(args) {
    return spawnSync(exe, args, { env: this.env, timeout: 20000, encoding: 'utf8' });
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

/**
 * A bridge socket of the test's own in the page: `invoke` answers
 * {id, ok, value | error}; `events()` every event so far, `events(name)` the
 * payloads of one kind; `send` a raw frame.
 */
export async function connectBridge(page) {
  await page.evaluate(() => {
    // The page moves its token from the address into the tab's session storage.
    const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? sessionStorage.getItem('kovra.bridgeToken');
    const ws = new WebSocket(`ws://${location.host}/bridge?token=${token}`);
    window.__e2e = { ws, next: 1, pending: new Map(), events: [] };
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if ('event' in msg) window.__e2e.events.push(msg);
      else window.__e2e.pending.get(msg.id)?.(msg);
    };
    return new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('bridge refused'));
    });
  });
  return {
    invoke: (cmd, args) =>
      page.evaluate(
        ([cmd, args]) =>
          new Promise((resolve) => {
            const k = window.__e2e;
            const id = k.next++;
            k.pending.set(id, resolve);
            k.ws.send(JSON.stringify({ id, cmd, args }));
          }),
        [cmd, args],
      ),
    events: (name) =>
      page.evaluate(
        (name) => (name ? window.__e2e.events.filter((e) => e.event === name).map((e) => e.payload) : window.__e2e.events),
        name,
      ),
    send: (frame) => page.evaluate((frame) => window.__e2e.ws.send(JSON.stringify(frame)), frame),
  };
}

/**
 * The first screen of a fresh home adds `folder` through its own button; the
 * application answers the folder chooser with KOVRA_TEST_FOLDER_CHOICE (set
 * in its environment before it starts, see the bridge router).
 */
export async function addProjectFromWelcome(page, folder) {
  await page.getByTestId('welcome').waitFor();
  await page.getByTestId('welcome-add-project').click();
  await page.locator(`[data-testid="sidebar-projects"] button[title="${folder}"]`).waitFor();
  await page.getByTestId('project-home').waitFor();
}

/**
 * Starts `app` (a Kovra not yet started), opens its main page and runs
 * `body(page)`. Fails on an error in the page, adds the application's stderr
 * to a failure, and always closes the page and stops the application.
 */
export async function withPage(browser, app, body) {
  let page;
  try {
    const url = await app.start();
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url);
    await body(page);
    assert.deepEqual(errors, []);
  } catch (err) {
    if (app.stderr) err.message += `\n--- kovra stderr ---\n${app.stderr.slice(-4000)}`;
    throw err;
  } finally {
    await page?.close().catch(() => {});
    await app.stop();
  }
}

/**
 * `withPage` with the folder `demo-project` in the app's home added as its
 * one project from the first screen and shown; runs
 * `body({ app, page, bridge, folder })`.
 */
export async function withProjectPage(browser, app, body) {
  const folder = join(app.home, 'demo-project');
  mkdirSync(folder);
  app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
  await withPage(browser, app, async (page) => {
    await addProjectFromWelcome(page, folder);
    const bridge = await connectBridge(page);
    await page.locator(`button[title="${folder}"]`).first().click();
    await body({ app, page, bridge, folder });
  });
}

/** What the stand-in agy's delivery report says it changed. */
export const DELIVERY_ITEM = 'src/a.txt 记录了实现者的改动';

/**
 * Runs `body` on a project page whose folder is a repository with a user of
 * its own (deliveries commit as it), with the stand-in agy as implementer and
 * reviewer writing src/a.txt (or what `env` sets for it).
 */
export async function withDeliveryProject(browser, body, env = {}) {
  const app = new Kovra({ agyPath: fileURLToPath(new URL('./tools/fake-agy', import.meta.url)), hookPort: await freePort() });
  app.env.FAKE_AGY_WRITE = 'src/a.txt';
  app.env.FAKE_AGY_ITEMS = DELIVERY_ITEM;
  Object.assign(app.env, env);
  await withProjectPage(browser, app, async (ctx) => {
    initRepo(ctx.folder);
    git(ctx.folder, 'config', 'user.name', 'T');
    git(ctx.folder, 'config', 'user.email', 't@example.invalid');
    await body(ctx);
  });
}

/**
 * In a project of `withDeliveryProject` with a session shown: has the model
 * draft a delivery from its engineering panel, typing the form key by key,
 * and starts it with every danger item acknowledged. Resolves to the drawer,
 * the panel and the task's card.
 */
export async function startDeliveryFromPanel(page, goal = '在 src/a.txt 记一行') {
  await page.locator('[data-testid=engineering-capsule]').click();
  const drawer = page.getByTestId('session-drawer');
  const panel = drawer.getByTestId('delivery-task-panel');
  await panel.waitFor();
  // Typed key by key, as a person does, while the flags are classified again.
  const typeInto = async (id, text) => {
    const field = panel.getByTestId(id);
    await field.fill('');
    await field.pressSequentially(text, { delay: 20 });
    assert.equal(await field.inputValue(), text, `what was typed into ${id}`);
  };

  // The model drafts the request; scope, command and acceptance are filled in.
  await typeInto('delivery-goal-text', goal);
  await panel.getByTestId('delivery-draft').click();
  await panel.getByTestId('delivery-start').waitFor();
  assert.equal(await panel.getByTestId('delivery-goal').inputValue(), goal);
  await typeInto('delivery-scope', 'src/');
  await typeInto('delivery-commands', '[["git","status","--short"]]');
  await typeInto('delivery-acceptance', DELIVERY_ITEM);
  // Any dangerous item the classification returns is acknowledged one by one.
  await page.waitForFunction(() => !document.querySelector('[data-testid=delivery-start]')?.disabled || document.querySelector('[data-testid=delivery-flags]'));
  for (const box of await panel.getByTestId('delivery-flag').all()) await box.check();
  assert.equal(await panel.getByTestId('delivery-start').textContent(), '确认并启动（授权本地提交）');
  await panel.getByTestId('delivery-start').click();

  const card = panel.getByTestId('delivery-task').first();
  await card.waitFor();
  return { drawer, panel, card };
}

/** Waits until the task card shows `stage`; a timeout names what the card says. */
export async function waitStage(card, stage, timeoutMs = 90000) {
  try {
    await waitFor(async () => (await card.getAttribute('data-stage')) === stage, `the task ${stage}`, timeoutMs);
  } catch (err) {
    err.message += `\n--- task card ---\n${await card.textContent()}`;
    throw err;
  }
}

/**
 * In a project of `withDeliveryProject`: starts a session, drafts and starts
 * a delivery from its engineering panel (`startDeliveryFromPanel`) and waits
 * until it is "completed".
 */
export async function deliverFromPanel(page) {
  await startSession(page);
  const started = await startDeliveryFromPanel(page);
  await waitStage(started.card, 'completed');
  return started;
}

/** The number the sidebar's 待处理 button shows (0 when nothing waits). */
export async function pendingCount(page) {
  const label = await page.getByRole('button', { name: /个待处理事项$|^待处理收件箱$/ }).first().getAttribute('aria-label');
  const m = /^(\d+) 个待处理事项$/.exec(label);
  return m ? Number(m[1]) : 0;
}

/** The names `search_symbols` finds for `query`, asked of `kovra --mcp-index` as a coding tool would. */
export function symbolNames(app, folder, query) {
  const call = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search_symbols', arguments: { query } } };
  const r = spawnSync(exe, ['--mcp-index', '--project', folder], {
    env: app.env,
    input: `${JSON.stringify(call)}\n`,
    encoding: 'utf8',
    timeout: 20000,
  });
  assert.equal(r.status, 0, r.stderr);
  const reply = JSON.parse(r.stdout.trim().split('\n')[0]);
  if (reply.result?.isError) return [];
  const text = reply.result.content[0].text;
  // A first scan still under way: no index yet.
  if (text.startsWith('索引尚未建立')) return [];
  const hits = JSON.parse(text);
  return Array.isArray(hits) ? hits.map((h) => h.name) : [];
}

// --- repositories -------------------------------------------------------------

export function git(folder, ...args) {
  const r = spawnSync('git', ['-C', folder, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

/** Makes `folder` a repository on `main` with one commit of src/a.txt. */
export function initRepo(folder) {
  mkdirSync(join(folder, 'src'));
  writeFileSync(join(folder, 'src', 'a.txt'), 'one\n');
  git(folder, 'init', '-q', '-b', 'main');
  git(folder, '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', 'add', '-A');
  git(folder, '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', 'commit', '-q', '-m', 'first');
}

// --- terminals in the page ---------------------------------------------------

export const hostOf = (page, tabId) => page.locator(`[data-testid=terminal-host][data-tab-id="${tabId}"]`);

// The rows xterm.js draws for the tab, trailing blanks cut.
export function screen(page, tabId) {
  return page.evaluate((tabId) => {
    const host = document.querySelector(`[data-testid=terminal-host][data-tab-id="${tabId}"]`);
    const rows = host ? [...host.querySelectorAll('.xterm-rows > div')] : [];
    return rows.map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd());
  }, tabId);
}

export async function waitScreen(page, tabId, check, what, timeoutMs = 15000) {
  let last = [];
  try {
    return await waitFor(
      async () => {
        last = await screen(page, tabId);
        return check(last) && last;
      },
      what,
      timeoutMs,
    );
  } catch (err) {
    err.message += `\n--- screen ---\n${last.join('\n')}`;
    throw err;
  }
}

export const hasRow = (row) => (rows) => rows.includes(row);

// Starts a session through the new-session dialog and shows its terminal;
// resolves to the new tab's id.
export async function startSession(page) {
  const before = await page.locator('[data-testid=terminal-host]').evaluateAll((hosts) => hosts.map((h) => h.dataset.tabId));
  await page.locator('[data-testid=new-session]').click();
  const dialog = page.locator('[data-testid=new-session-dialog]');
  await dialog.waitFor();
  await page.locator('[data-testid=new-session-launch]').click();
  await dialog.waitFor({ state: 'detached' });
  const tabId = await waitFor(
    () =>
      page
        .locator('[data-testid=terminal-host]')
        .evaluateAll((hosts, before) => hosts.map((h) => h.dataset.tabId).find((id) => !before.includes(id)), before),
    'the new tab',
  );
  await page.locator('[data-testid=mode-terminal]').click();
  await hostOf(page, tabId).waitFor({ state: 'visible' });
  return tabId;
}

/** Closes the shown live tab through its pane header, confirming the question it asks. */
export async function closeLiveTab(page) {
  await page.getByTestId('close-tab').first().click();
  const confirm = page.getByRole('dialog');
  await confirm.getByText('关闭终端标签').waitFor();
  await confirm.getByRole('button', { name: '关闭', exact: true }).click();
}

// The record tools/fake-agy wrote when it started in the tab.
export async function startRecord(dir, tabId) {
  return waitFor(
    () => {
      for (const name of readdirSync(dir)) {
        const m = /^(.+)-(\d+)\.json$/.exec(name);
        if (m && m[1] === tabId) return JSON.parse(readFileSync(join(dir, name), 'utf8'));
      }
      return null;
    },
    `the start record of tab ${tabId}`,
  );
}

/** A hook of tab `tabId`'s session `gen`, posted to the status server at `port` as the tool's relay posts it. */
export function postHook(port, tabId, gen, token, body) {
  return fetch(`http://127.0.0.1:${port}/kovra-hook?tab=${encodeURIComponent(tabId)}&gen=${gen}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-KOVRA-Hook-Token': token },
    body: JSON.stringify(body),
  });
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/**
 * One resumable conversation `id` of `folder` in the tool's data below `home`:
 * its transcript of `steps`, its conversation file and its summary. Returns
 * the conversation's own folder.
 */
export function writeToolConversation(home, { id, title, folder, steps }) {
  const root = join(home, '.gemini', 'antigravity-cli');
  const brain = join(root, 'brain', id);
  const logs = join(brain, '.system_generated', 'logs');
  mkdirSync(logs, { recursive: true });
  mkdirSync(join(root, 'conversations'), { recursive: true });
  writeFileSync(join(root, 'conversations', `${id}.pb`), 'x');
  writeFileSync(join(logs, 'transcript.jsonl'), steps.map((s) => `${JSON.stringify(s)}\n`).join(''));
  writeConversationSummary(root, id, title, folder);
  return brain;
}

/** The tool's conversation summaries in its data folder `root`: one conversation `id` of `folder`. */
function writeConversationSummary(root, id, title, folder) {
  const sql = (s) => `'${s.replace(/'/g, "''")}'`;
  const script = [
    'CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT, preview TEXT, last_modified_time TEXT, workspace_uris TEXT, app_data_dir TEXT, nesting_depth INTEGER, parent_conversation_id TEXT);',
    `INSERT INTO conversation_summaries VALUES (${sql(id)}, ${sql(title)}, NULL, '2026-01-02T03:04:05Z', ${sql(JSON.stringify([`file://${folder}`]))}, NULL, 0, NULL);`,
  ].join('\n');
  const r = spawnSync('sqlite3', [join(root, 'conversation_summaries.db')], { input: script, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}
