// The review inbox of the real program: a finished delivery leaves a card,
// and a rejection with a reason is recorded in the review store.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { deliverFromPanel, exe, launchBrowser, waitFor, withDeliveryProject } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('review inbox', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a finished delivery shows as a card, and "退回" records the reason', { timeout: 150000 }, async () => {
    await withDeliveryProject(browser, async ({ page }) => {
      const { drawer } = await deliverFromPanel(page);
      await page.locator('[data-testid=engineering-capsule]').click();
      await drawer.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: '审核收件箱', exact: true }).first().click();
      const inbox = page.getByRole('region', { name: '审核收件箱' });
      await inbox.waitFor();
      const card = inbox.getByRole('article', { name: '自动交付 · 在 src/a.txt 记一行' });
      await card.waitFor();
      assert.match(await card.getAttribute('data-review-id'), /^rev-/);
      assert.match(await card.textContent(), /待审核/);
      assert.match(await card.textContent(), /已通过验收和独立审核，已提交至本地任务分支/);

      // Without a reason nothing is sent.
      await card.getByRole('button', { name: '退回' }).click();
      assert.equal(await card.getByRole('alert').textContent(), '请填写退回意见。');

      await card.getByRole('textbox', { name: '审核意见' }).fill('  缺少边界测试  ');
      await card.getByRole('button', { name: '退回' }).click();
      await card.getByRole('status').filter({ hasText: '已记录退回意见，未派发修订。' }).waitFor();
      assert.match(await card.textContent(), /退回意见 · 缺少边界测试/);
      assert.equal(await card.getByRole('button', { name: '核对修订计划' }).count(), 1);

      // The verdict is the store's: a fresh list reads it back.
      await inbox.getByRole('button', { name: '刷新' }).click();
      await waitFor(async () => /审核意见 · 缺少边界测试/.test(await card.textContent()), 'the reloaded card with its reason');
      assert.match(await card.textContent(), /已退回/);
      assert.equal(await card.getByRole('textbox', { name: '审核意见' }).count(), 0);
    });
  });
});
