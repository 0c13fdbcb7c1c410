// The preview window from the main window: the pane's "网页预览" opens the
// project's remembered page in a second window; closing that window hides it
// and leaves the application running; the same button shows it again.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, build, exe, freePort, launchBrowser, sleep, startSession, waitFor, withProjectPage } from './harness.mjs';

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
});
