// The preview window from the main window: the pane's "网页预览" opens the
// project's remembered page in a second window; closing that window hides it
// and leaves the application running; the same button shows it again. A
// local address printed in the terminal opens there when clicked.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  Kovra,
  build,
  exe,
  freePort,
  hasRow,
  hostOf,
  launchBrowser,
  sleep,
  startSession,
  waitFor,
  waitScreen,
  withProjectPage,
} from './harness.mjs';

const x11 = join(build, 'tests', 'kovra-x11-tool');
const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;
const TITLE = '页面预览 - KOVRA';

describe('the preview window', { skip }, () => {
  let browser;
  let server;
  const served = [];
  before(async () => {
    browser = await launchBrowser();
    server = createServer((req, res) => {
      served.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>dev server</title><p>hello from the dev server</p>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });

  test('网页预览 opens the remembered page, and closing the window only hides it', async () => {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    const folder = join(app.home, 'demo-project');
    const devUrl = `http://127.0.0.1:${server.address().port}/app`;
    const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
    const config = JSON.parse(readFileSync(configFile, 'utf8'));
    writeFileSync(configFile, JSON.stringify({ ...config, previewUrls: { [folder]: devUrl } }));

    await withProjectPage(browser, app, async ({ page, bridge }) => {
      const tabId = await startSession(page);
      const button = page.getByRole('button', { name: '网页预览' }).first();
      assert.equal(await button.isDisabled(), false);
      await button.click();
      assert.equal(spawnSync(x11, ['wait-shown', TITLE]).status, 0, 'the preview window did not show');
      await waitFor(() => served.includes('/app'), 'the page view loading the dev server');
      const state = await waitFor(async () => {
        const r = await bridge.invoke('preview_get_state', {});
        return r.ok && r.value.url === devUrl ? r.value : null;
      }, 'the preview state');
      assert.equal(state.open, true);
      assert.equal(state.pickerOn, false);
      assert.equal(state.target.tabId, tabId);
      assert.equal(state.target.projectPath, folder);

      const refreshes = (await bridge.events('preview-ui-refresh')).length;
      assert.equal(spawnSync(x11, ['close', TITLE]).status, 0);
      await waitFor(async () => (await bridge.events('preview-ui-refresh')).length > refreshes, 'the refresh after the close');
      await sleep(1000);
      assert.equal(app.child.exitCode, null, 'closing the preview ended the application');
      assert.equal((await bridge.events('app-quitting')).length, 0);
      assert.equal((await bridge.invoke('preview_get_state', {})).value.open, true);

      await button.click();
      assert.equal(spawnSync(x11, ['wait-shown', TITLE]).status, 0, 'the preview window did not show again');
    });
  });

  test('a local address clicked in the terminal opens in the preview window', async () => {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    const devUrl = `http://127.0.0.1:${server.address().port}/from-terminal`;
    await withProjectPage(browser, app, async ({ page, bridge }) => {
      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      await hostOf(page, tabId).click();
      await page.keyboard.type(devUrl);
      await page.keyboard.press('Enter');
      await waitScreen(page, tabId, (rows) => rows.some((r) => r.includes(`line: ${devUrl}`)), 'the echoed address');
      // The middle of the address's port, where the pointer would be.
      const point = await page.evaluate(
        ([tabId, url]) => {
          const host = document.querySelector(`[data-testid=terminal-host][data-tab-id="${tabId}"]`);
          for (const row of host.querySelectorAll('.xterm-rows > div')) {
            if (!row.textContent.replace(/\u00a0/g, ' ').includes(`line: ${url}`)) continue;
            const target = row.textContent.indexOf(url) + url.indexOf(':', 6) + 2;
            const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
            let seen = 0;
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              const length = node.textContent.length;
              if (seen + length > target) {
                const range = document.createRange();
                range.setStart(node, target - seen);
                range.setEnd(node, target - seen + 1);
                const r = range.getBoundingClientRect();
                return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
              }
              seen += length;
            }
          }
          return null;
        },
        [tabId, devUrl],
      );
      assert.ok(point, 'the address on the screen');
      await page.mouse.move(point.x, point.y);
      await sleep(300);
      await page.mouse.click(point.x, point.y);
      assert.equal(spawnSync(x11, ['wait-shown', TITLE]).status, 0, 'the preview window did not show');
      await waitFor(() => served.includes('/from-terminal'), 'the page view loading the address');
      const state = (await bridge.invoke('preview_get_state', {})).value;
      assert.equal(state.url, devUrl);
      assert.equal(state.target.tabId, tabId);
    });
  });
});
