// The phone rows of the settings page against the real gateway: switching
// the remote on shows the token and the connection count, a phone that says
// hello is counted, and 重置令牌 ends it and makes a new token.
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, freePort, launchBrowser, waitFor, withPage } from './harness.mjs';

const require = createRequire(new URL('../mobile/client/package.json', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

function phone(port, token) {
  const WebSocket = require('ws');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  const state = { messages: [], closed: false, ws };
  ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', token })));
  ws.on('message', (data) => state.messages.push(JSON.parse(data.toString())));
  ws.on('close', () => (state.closed = true));
  ws.on('error', () => (state.closed = true));
  return state;
}

describe('phone remote settings', { skip }, () => {
  test('the gateway switch, the token, the phone count and 重置令牌', async () => {
    const browser = await launchBrowser();
    try {
      const port = await freePort();
      const app = new Kovra({ mobileBindAddress: '127.0.0.1', mobilePort: port });
      const credsFile = join(app.home, 'cfg', 'kovra', 'mobile.json');
      await withPage(browser, app, async (page) => {
        await page.getByRole('button', { name: '系统设置' }).click();
        await page.getByRole('switch', { name: '移动端 App 远程映射' }).click();
        const rows = page.getByTestId('mobile-addresses');
        await rows.getByText(/令牌：[0-9a-f-]{36}/).waitFor({ timeout: 20000 });
        const token = JSON.parse(readFileSync(credsFile, 'utf8')).token;
        assert.match(await rows.textContent(), new RegExp(`令牌：${token}`));
        assert.match(await rows.textContent(), new RegExp(`ws://127\\.0\\.0\\.1:${port}`));

        const p = phone(port, token);
        await waitFor(() => p.messages.length >= 3 || null, 'the hello answers');
        assert.deepEqual(p.messages[0], { type: 'ok', what: 'hello' });
        await page.getByTestId('mobile-conn-count').getByText('1').waitFor({ timeout: 20000 });

        await page.getByText('重置令牌').click();
        await waitFor(() => p.closed || null, 'the phone to be let go');
        await page.getByTestId('mobile-conn-count').getByText('0').waitFor({ timeout: 20000 });
        await waitFor(() => {
          const now = existsSync(credsFile) && JSON.parse(readFileSync(credsFile, 'utf8')).token;
          return (now && now !== token) || null;
        }, 'a new token');
      });
    } finally {
      await browser.close();
    }
  });
});
