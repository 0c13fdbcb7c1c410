// The account panel end to end: opened from the sidebar's usage panel of the
// real executable, a login-only switch begun with no session running reaches
// the login step and is written to account-switch.json, then cancelled.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, launchBrowser, waitFor, withProjectPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

// The switch record in the data folder, or null while there is none.
function switchFile(app) {
  const path = join(app.home, 'cfg', 'kovra', 'account-switch.json');
  if (!existsSync(path)) return null;
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return null;
  }
}

describe('account panel in the window', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a login-only switch with no session running: the login step, the switch file, and cancelling', { timeout: 60000 }, async () => {
    const app = new Kovra();
    await withProjectPage(browser, app, async ({ page }) => {
      // The usage panel's account entry ("切换" or, without a quota, "切换账号").
      const usage = page.locator('[data-testid=usage-panel]');
      await usage.locator('summary').click();
      await usage.locator('button[title="切换 agy 账号"]').first().click();
      const dialog = page.locator('[data-testid=account-switch-dialog]');
      await dialog.waitFor();
      assert.equal(await page.locator('.dialog-title').first().textContent(), 'agy 账号');
      assert.equal(await dialog.locator('[data-testid=account-stage]').textContent(), '准备');
      assert.equal(switchFile(app)?.record ?? null, null);

      const begin = page.getByRole('button', { name: '切换本机登录', exact: true });
      await waitFor(() => begin.isEnabled(), 'the begin button (the status read)');
      await begin.click();

      // The login step of the wizard.
      await waitFor(async () => (await dialog.locator('[data-testid=account-stage]').textContent()) === '登录', 'the login stage');
      assert.equal(await dialog.locator('[aria-current=step]').textContent(), '在浏览器完成官方登录');
      assert.equal(await page.getByRole('button', { name: '打开换登终端' }).count(), 1);
      await dialog.getByText('当前没有运行中的本机 agy 会话，请打开官方换登终端完成登录。').waitFor();

      const written = await waitFor(() => switchFile(app)?.record, 'account-switch.json with the record');
      assert.equal(written.mode, 'login_only');
      assert.equal(written.stage, 'awaiting_login');
      assert.equal(written.targetAccount, '');
      assert.equal(written.loginTerminalOpened, false);

      // Nothing opened yet, so cancelling asks nothing.
      await page.getByRole('button', { name: '取消', exact: true }).click();
      await waitFor(async () => (await dialog.locator('[data-testid=account-stage]').textContent()) === '已取消', 'the canceled stage');
      await page.getByRole('button', { name: '完成并清除记录' }).waitFor();
      await waitFor(() => switchFile(app)?.record?.stage === 'canceled', 'the canceled record in account-switch.json');
    });
  });
});
