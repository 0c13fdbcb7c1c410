// The phone page as the real gateway serves it, in a phone-sized browser: it
// logs in with the token the settings page shows and lists the project, the
// desktop's terminal tab and the project's files; a session it starts opens
// on the desktop.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, freePort, launchBrowser, startRecord, startSession, waitFor, withProjectPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;
const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));

// The program with the fake agy and the phone gateway on 127.0.0.1:`port`.
async function gatewayApp(port, settings = {}) {
  return new Kovra({
    agyPath: fakeAgy,
    hookPort: await freePort(),
    mobileEnabled: true,
    mobileBindAddress: '127.0.0.1',
    mobilePort: port,
    ...settings,
  });
}

// Opens the phone page of the gateway on `port` in a phone-sized context and
// logs in with the token as the desktop user reads it off the settings page.
async function phoneLoggedIn(browser, page, port) {
  await page.getByRole('button', { name: '系统设置' }).click();
  const rows = page.getByTestId('mobile-addresses');
  await rows.getByText(/令牌：[0-9a-f-]{36}/).waitFor({ timeout: 20000 });
  const token = /令牌：([0-9a-f-]{36})/.exec(await rows.textContent())[1];
  const context = await browser.newContext({ viewport: { width: 390, height: 760 }, hasTouch: true });
  const phone = await context.newPage();
  const errors = [];
  phone.on('pageerror', (e) => errors.push(String(e)));
  await phone.goto(`http://127.0.0.1:${port}/`);
  await phone.locator('input[name=addr]').fill(`ws://127.0.0.1:${port}`);
  await phone.locator('input[name=token]').fill(token);
  await phone.getByRole('button', { name: '保存并连接' }).click();
  await phone.getByText('活动会话（点击进入实时镜像）').waitFor({ timeout: 20000 });
  return { context, phone, errors };
}

describe('the phone page against the real gateway', { skip }, () => {
  test('logs in with the token, lists the project and the live tab, and browses the files', async () => {
    const browser = await launchBrowser();
    try {
      const port = await freePort();
      const app = await gatewayApp(port, { mobileFsEnabled: true });
      await withProjectPage(browser, app, async ({ page, folder }) => {
        writeFileSync(join(folder, 'readme.md'), '# demo\n');
        const tabId = await startSession(page);
        const { context, phone, errors } = await phoneLoggedIn(browser, page, port);
        try {
          assert.equal(await phone.title(), 'KOVRA 移动端网关');
          await phone.locator(`.row[data-tab="${tabId}"]`).waitFor({ timeout: 20000 });
          const project = phone.locator('.row', { hasText: folder }).last();
          await project.getByText('demo-project', { exact: true }).waitFor();

          await phone.getByRole('button', { name: '文件', exact: true }).click();
          await phone.getByText('文件管理').waitFor();
          await phone.getByText('▸ demo-project', { exact: true }).click();
          await phone.getByText('· readme.md', { exact: true }).waitFor({ timeout: 20000 });
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    } finally {
      await browser.close();
    }
  });

  test('a session started on the phone opens on the desktop in the chosen mode', async () => {
    const browser = await launchBrowser();
    try {
      const port = await freePort();
      const app = await gatewayApp(port);
      const out = join(app.home, 'fake-agy-out');
      mkdirSync(out);
      app.env.FAKE_AGY_OUT = out;
      await withProjectPage(browser, app, async ({ page, folder }) => {
        const hosts = () => page.locator('[data-testid=terminal-host]').evaluateAll((h) => h.map((x) => x.dataset.tabId));
        const before = await hosts();
        const { context, phone, errors } = await phoneLoggedIn(browser, page, port);
        try {
          await phone.locator('.row', { hasText: folder }).last().click();
          await phone.getByRole('button', { name: '＋新建' }).click();
          await phone.getByText('新建 Antigravity 会话').waitFor();
          await phone.getByRole('button', { name: '计划模式 plan' }).click();
          const tabId = await waitFor(async () => (await hosts()).find((id) => !before.includes(id)), 'the tab the phone asked for');
          const started = await startRecord(out, tabId);
          assert.equal(started.cwd, folder);
          assert.deepEqual(started.argv.slice(started.argv.indexOf('--mode'), started.argv.indexOf('--mode') + 2), ['--mode', 'plan']);
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    } finally {
      await browser.close();
    }
  });
});
