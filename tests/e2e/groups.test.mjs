// Task groups end to end: a three-task group filled in by hand in the
// auto-task dialog that the session menu opens on task groups, previewed,
// started, shown as a graph, and run by the stand-in agy task by task until
// the combined check in its integration worktree passes; the settled group
// then waits in the pending inbox.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { DELIVERY_ITEM, exe, git, launchBrowser, startSession, waitFor, withDeliveryProject } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

// Each task writes the first path of its scope; task 3 follows tasks 1 and 2.
const TASKS = [
  { goal: '在 src/a.txt 记一行', scope: 'src/a.txt', after: [] },
  { goal: '新建 src/b.txt', scope: 'src/b.txt', after: [] },
  { goal: '新建 src/c.txt', scope: 'src/c.txt', after: [1, 2] },
];

describe('task groups', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a three-task group started from its panel ends integrated', { timeout: 240000 }, async () => {
    await withDeliveryProject(
      browser,
      async ({ page, folder }) => {
        await startSession(page);
        await page.getByTestId('session-menu-button').first().click();
        await page.getByTestId('session-menu').getByText('并行任务组…').click();
        const list = page.getByTestId('group-list');
        await list.waitFor();
        await list.getByText('暂无任务组').waitFor();

        await list.getByTestId('group-new').click();
        const form = list.getByTestId('new-group-form');
        await form.getByTestId('group-goal').fill('三个文件各记一行');
        await form.getByRole('button', { name: '添加子任务（2/8）' }).click();
        const cards = form.getByTestId('group-node');
        for (const [i, t] of TASKS.entries()) {
          const card = cards.nth(i);
          await card.getByTestId('group-node-goal').fill(t.goal);
          await card.getByTestId('group-node-scope').fill(t.scope);
          await card.getByTestId('group-node-commands').fill('[["git","status","--short"]]');
          await card.getByTestId('group-node-acceptance').fill(DELIVERY_ITEM);
          for (const n of t.after) await card.getByTestId('group-node-preds').getByText(`任务 ${n}`, { exact: true }).click();
        }
        // The graph puts task 3 in a second column behind tasks 1 and 2.
        const graph = form.getByTestId('task-graph');
        const x = (i) => graph.getByTestId('task-graph-node').nth(i).evaluate((el) => el.style.left);
        assert.deepEqual([await x(0), await x(1), await x(2)], ['6px', '6px', '174px']);
        assert.equal(await graph.getByTestId('task-graph-edge').count(), 2);
        assert.equal(await form.getByTestId('group-integration-on').isDisabled(), true);

        await form.getByTestId('group-preview-run').click();
        const preview = form.getByTestId('group-preview');
        await preview.waitFor();
        const head = git(folder, 'rev-parse', 'HEAD').trim();
        assert.match(await preview.textContent(), new RegExp(`基线提交：${head}`));
        await preview.getByTestId('group-check-baseline').check();
        await preview.getByTestId('group-check-independent').check();
        for (const box of await preview.getByTestId('group-flag').all()) await box.check();
        await form.getByTestId('group-start').click();
        await form.waitFor({ state: 'detached' });

        const item = list.getByTestId('group-item').first();
        const detail = item.getByTestId('group-detail');
        await detail.waitFor();
        assert.equal(await detail.getByTestId('task-graph-node').count(), 4);
        try {
          await waitFor(async () => (await item.getAttribute('data-stage')) === 'integrated', 'the group integrated', 200000);
        } catch (err) {
          err.message += `\n--- group ---\n${await item.textContent()}`;
          throw err;
        }
        assert.equal(await item.getByTestId('group-progress').textContent(), '集成验收通过　子任务 3/3 通过');
        const badges = await detail.getByTestId('group-node-badge').allTextContents();
        assert.deepEqual(badges, ['已通过', '已通过', '已通过', '集成验收通过']);
        assert.match(await detail.textContent(), /组合验收通过，未自动提交或合并。/);
        assert.equal(await detail.getByTestId('group-controls').count(), 0);
        // Nothing was committed or merged into the project.
        assert.equal(git(folder, 'rev-parse', 'HEAD').trim(), head);

        // The settled group waits in the pending inbox and opens there alone.
        await page.getByRole('dialog').getByRole('button', { name: '关闭', exact: true }).last().click();
        await list.waitFor({ state: 'detached' });
        await page.getByRole('button', { name: /个待处理事项/ }).first().click();
        const inbox = page.getByTestId('pending-dialog');
        const entry = inbox.getByTestId('pending-item').filter({ hasText: '任务组集成验收通过' });
        await entry.waitFor();
        await entry.getByText('查看结果').click();
        await inbox.waitFor({ state: 'detached' });
        const alone = page.getByTestId('group-list');
        await alone.getByTestId('group-detail').waitFor();
        assert.equal(await alone.getByTestId('group-item').count(), 1);
        assert.equal(await alone.getByTestId('group-new').count(), 0);
        assert.equal(await alone.getByRole('tab').count(), 0);
      },
      { FAKE_AGY_WRITE: '@scope' },
    );
  });
});
