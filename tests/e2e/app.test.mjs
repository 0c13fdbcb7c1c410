// The real executable under Xvfb, driven from Chromium through the bridge:
// the main window's page, commands and their errors, events, the second
// launch, refused connections and the quit handshake.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, build, connectBridge, exe, launchBrowser, sleep, waitFor } from './harness.mjs';

const x11 = join(build, 'tests', 'kovra-x11-tool');
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;


// Whether a socket to `url` opens, tried from a page at `origin`.
async function opens(page, url) {
  return page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => {
          ws.close();
          resolve(true);
        };
        ws.onerror = () => resolve(false);
      }),
    url,
  );
}

describe('the desktop application', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // Starts an application, opens its main page and connects it to the bridge.
  async function withApp(settings, body) {
    const app = new Kovra(settings);
    try {
      const url = await app.start();
      const page = await browser.newPage();
      await page.goto(url);
      const bridge = await connectBridge(page);
      await sleep(500);  // the real window has shown its page too
      await body({ app, url, page, bridge });
      await page.close();
    } finally {
      await app.stop();
    }
  }

  test('serves its page, answers commands, sends events and takes a second launch', () =>
    withApp({}, async ({ app, page, bridge }) => {
      assert.equal(await page.title(), 'Velindrox Code');
      const config = await bridge.invoke('get_config', null);
      assert.equal(config.ok, true);
      assert.equal(config.value.settings.theme, 'system');
      assert.deepEqual(config.value.projects, []);

      assert.deepEqual(await bridge.invoke('quit_ready', {}), {
        id: 2,
        ok: false,
        error: 'invalid args `attemptId` for command `quit_ready`: command quit_ready missing required key attemptId',
      });
      const wrongType = await bridge.invoke('quit_ready', { attemptId: 'one' });
      assert.equal(wrongType.error, 'invalid args `attemptId` for command `quit_ready`: invalid type: string "one", expected u32');
      assert.equal((await bridge.invoke('pty-spawn', {})).error, 'Command pty-spawn not found');
      assert.equal((await bridge.invoke('quit_ready', { attemptId: 7 })).error, '本次退出请求已失效。');

      // A second launch hands its folder over: the project is added and announced.
      const folder = mkdtempSync(join(app.home, 'project-'));
      const second = app.second(['--open', folder]);
      assert.equal(second.status, 0, second.stderr);
      const opened = await waitFor(async () => (await bridge.events()).find((e) => e.event === 'open-project'), 'open-project');
      assert.deepEqual(opened.payload, { path: folder, isNew: true });
      // The window's own page takes it instead when it was still starting up.
      const taken = (await bridge.invoke('take_pending_open', null)).value;
      if (taken !== null) assert.deepEqual(taken, { path: folder, isNew: true });
      assert.equal((await bridge.invoke('get_config', null)).value.projects[0].path, folder);

      // The real window on the screen.
      await sleep(1000);
      const shot = join(build, 'e2e-main-window.png');
      assert.equal(spawnSync(x11, ['shot', shot]).status, 0);
      assert.ok(existsSync(shot));
    }));

  test('refuses sockets without the window token or from another page', () =>
    withApp({}, async ({ url, page }) => {
      const port = new URL(url).port;
      const token = new URL(url).hash.slice('#token='.length);
      assert.equal(await opens(page, `ws://127.0.0.1:${port}/bridge`), false);
      assert.equal(await opens(page, `ws://127.0.0.1:${port}/bridge?token=${'0'.repeat(64)}`), false);
      assert.equal(await opens(page, `ws://127.0.0.1:${port}/bridge?token=${token}`), true);
      // The same token from a page of another origin (as a previewed site would be).
      const other = await browser.newPage();
      await other.goto('about:blank');
      assert.equal(await opens(other, `ws://127.0.0.1:${port}/bridge?token=${token}`), false);
      await other.close();
    }));

  test('closing the window with closeToTray off asks the front end, and quit_ready ends with 0', () =>
    withApp({ closeToTray: false }, async ({ app, page, bridge }) => {
      assert.equal(spawnSync(x11, ['close', 'Velindrox Code']).status, 0);
      const quitting = await waitFor(async () => (await bridge.events()).find((e) => e.event === 'app-quitting'), 'app-quitting');
      assert.equal(quitting.payload, 1);
      // The page's own front end may answer first and the page go with the
      // application; then this second answer has nowhere to go.
      await bridge.send({ id: 99, cmd: 'quit_ready', args: { attemptId: quitting.payload } }).catch(() => {});
      const exit = await Promise.race([app.exited, sleep(5000).then(() => null)]);
      assert.ok(exit, 'the application did not end');
      assert.equal(exit.code, 0);
    }));

  // The window's own page runs the quit handshake: it answers before the
  // 6 s watchdog would end the application.
  test('the page in the window answers the attempt itself', () =>
    withApp({ closeToTray: false }, async ({ app, bridge }) => {
      const asked = Date.now();
      assert.equal(spawnSync(x11, ['close', 'Velindrox Code']).status, 0);
      await waitFor(async () => (await bridge.events()).some((e) => e.event === 'app-quitting'), 'app-quitting');
      const exit = await Promise.race([app.exited, sleep(15000).then(() => null)]);
      assert.ok(exit, 'the application did not end');
      assert.equal(exit.code, 0);
      const took = exit.at - asked;
      assert.ok(took < 5500, `ended after ${took} ms: the watchdog, not the page`);
    }));

  // No StatusNotifier host on this session: the window is minimised, not
  // hidden, and its sessions keep running until a second launch shows it.
  test('closing with closeToTray on but no tray shown minimises the window and keeps its sessions', async () => {
    const agy = join(mkdtempSync(join(tmpdir(), 'kovra-agy-')), 'agy');
    writeFileSync(agy, '#!/bin/sh\nexec sleep 120\n', { mode: 0o755 });
    await withApp({ closeToTray: true, agyPath: agy }, async ({ app, bridge }) => {
      const spawned = await bridge.invoke('pty_spawn', {
        tabId: 'kept', cwd: app.home, args: [], cols: 80, rows: 24, colorScheme: 'dark',
      });
      assert.equal(spawned.ok, true, JSON.stringify(spawned));
      const closed = spawnSync(x11, ['close-expect-minimize', 'Velindrox Code']);
      assert.equal(closed.status, 0, 'the window did not ask to be minimised');
      await sleep(1000);
      assert.equal(app.child.exitCode, null, 'the application ended');
      assert.equal((await bridge.events()).some((e) => e.event === 'app-quitting' || e.event === 'pty-exit'), false);
      assert.equal((await bridge.invoke('active_session_count', null)).value, 1);

      const second = app.second([]);
      assert.equal(second.status, 0, second.stderr);
      assert.equal(spawnSync(x11, ['wait-shown', 'Velindrox Code']).status, 0, 'the second launch did not show the window');
    });
    rmSync(dirname(agy), { recursive: true, force: true });
  });
});
