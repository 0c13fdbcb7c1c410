// Automatic delivery end to end: a request drafted and started from the
// engineering drawer's 自动任务 page, run in the background by the stand-in
// agy as implementer and reviewer, followed to "completed" with its commit,
// and shown as a finished result in the pending inbox.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { deliverFromPanel, exe, git, launchBrowser, withDeliveryProject } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('automatic delivery', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a task started from the panel reaches "completed" and the inbox shows it', { timeout: 120000 }, async () => {
    await withDeliveryProject(browser, async ({ page, folder }) => {
      const { drawer, card } = await deliverFromPanel(page);
      assert.equal(await card.getByTestId('delivery-stage').textContent(), '已提交');
      await card.getByText('打开任务产物').click();
      const commit = await card.getByTestId('delivery-artifacts').locator('details', { hasText: '本地提交' }).locator('pre').textContent();
      assert.match(commit, /^[0-9a-f]{7,}/);
      assert.match(git(folder, 'log', '-1', '--format=%B', commit.trim().split(/\s/)[0]), /KOVRA-Delivery:/);

      // The finished result waits in the pending inbox until it is looked at.
      await page.locator('[data-testid=engineering-capsule]').click();
      await drawer.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /个待处理事项/ }).first().click();
      const inbox = page.getByTestId('pending-dialog');
      const item = inbox.getByTestId('pending-item');
      await item.waitFor();
      assert.match(await item.textContent(), /在 src\/a\.txt 记一行demo-project · 交付已完成/);
      await item.getByText('查看结果').click();
      await inbox.waitFor({ state: 'detached' });
      await page.locator('[data-testid=delivery-task][data-stage=completed]').waitFor();
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('kovra.readResults.v1'))).length, 1);
    });
  });
});
