// Automatic delivery end to end: a request drafted and started from the
// engineering drawer's 自动任务 page, run in the background by the stand-in
// agy as implementer and reviewer, followed to "completed" with its commit,
// and shown as a finished result in the pending inbox.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { DELIVERY_ITEM, exe, git, launchBrowser, startSession, waitFor, withDeliveryProject } from './harness.mjs';

// The front end lists the commands whose native side is not built yet.
const pending = JSON.parse(readFileSync(new URL('../../web/src/api/pending-commands.json', import.meta.url), 'utf8'));
const waiting = ['auto_delivery_start', 'auto_delivery_draft'].filter((c) => pending.includes(c));
const skip = !process.env.DISPLAY
  ? 'needs a display (xvfb-run)'
  : !existsSync(exe)
    ? `${exe} is not built`
    : waiting.length > 0
      ? `waits for the native ${waiting.join(', ')}`
      : false;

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
      await startSession(page);
      await page.locator('[data-testid=engineering-capsule]').click();
      const drawer = page.getByTestId('session-drawer');
      const panel = drawer.getByTestId('delivery-task-panel');
      await panel.waitFor();

      // The model drafts the request; scope, command and acceptance are filled in.
      await panel.getByTestId('delivery-goal-text').fill('在 src/a.txt 记一行');
      await panel.getByTestId('delivery-draft').click();
      await panel.getByTestId('delivery-start').waitFor();
      assert.equal(await panel.getByTestId('delivery-goal').inputValue(), '在 src/a.txt 记一行');
      await panel.getByTestId('delivery-scope').fill('src/');
      await panel.getByTestId('delivery-commands').fill('[["git","status","--short"]]');
      await panel.getByTestId('delivery-acceptance').fill(DELIVERY_ITEM);
      // Any dangerous item the classification returns is acknowledged one by one.
      await page.waitForFunction(() => !document.querySelector('[data-testid=delivery-start]')?.disabled || document.querySelector('[data-testid=delivery-flags]'));
      for (const box of await panel.getByTestId('delivery-flag').all()) await box.check();
      assert.equal(await panel.getByTestId('delivery-start').textContent(), '确认并启动（授权本地提交）');
      await panel.getByTestId('delivery-start').click();

      const card = panel.getByTestId('delivery-task').first();
      await card.waitFor();
      try {
        await waitFor(async () => (await card.getAttribute('data-stage')) === 'completed', 'the task completed', 90000);
      } catch (err) {
        err.message += `\n--- task card ---\n${await card.textContent()}`;
        throw err;
      }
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
