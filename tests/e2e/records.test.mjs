// A project whose coding tool already holds one conversation (a fixture
// home: the summaries database, its transcript, its conversation file and
// one artifact with a diagram), met through the visible controls only: the project's
// history lists it, its record shows the transcript, the conversation
// search finds it, resuming it opens a tab on its conversation (and the
// drawer's record and artifacts), and the artifact center lists its artifact.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, addProjectFromWelcome, exe, freePort, launchBrowser, withPage, writeToolConversation } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const ID = 'conv-e2e-1';
const TITLE = '整理购物车结算流程';
const QUESTION = '请检查 blueberry-jam 结算页的折扣计算';
const ANSWER = '折扣在 **checkout.ts** 里按件计算，已给出修改方案。';

// The tool's data below HOME: one resumable conversation of `folder` with an artifact.
function toolData(home, folder) {
  const steps = [
    { source: 'USER_EXPLICIT', type: 'USER_INPUT', content: `<USER_REQUEST>${QUESTION}</USER_REQUEST>` },
    { source: 'MODEL', type: 'PLANNER_RESPONSE', content: ANSWER, model: 'gemini-x' },
  ];
  const brain = writeToolConversation(home, { id: ID, title: TITLE, folder, steps });
  writeFileSync(join(brain, 'checkout-plan.md'), '# 结算修复计划\n\n1. 按订单计算折扣\n\n```mermaid\ngraph TD; 购物车-->结算\n```\n');
  writeFileSync(join(brain, 'checkout-plan.md.metadata.json'), JSON.stringify({ summary: '结算修复计划' }));
}

describe('session records in the window', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('history, record, search, resume into the conversation view, and the artifact center', { timeout: 120000 }, async () => {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    const folder = join(realpathSync(app.home), 'shop');
    mkdirSync(folder);
    toolData(app.home, folder);
    app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
    await withPage(browser, app, async (page) => {
      await addProjectFromWelcome(page, folder);

      // The project's history lists the conversation; its record shows the transcript.
      const history = page.getByTestId('project-home');
      const row = history.locator('.history-row', { hasText: TITLE });
      await row.waitFor();
      assert.equal(await history.getByTestId('history-count').textContent(), '1 个会话');
      await row.getByRole('button', { name: '预览' }).click();
      const record = page.getByRole('dialog').filter({ hasText: `对话记录：${TITLE}` });
      await record.getByText(QUESTION).waitFor();
      await record.locator('strong', { hasText: 'checkout.ts' }).waitFor();
      await record.getByRole('button', { name: '关闭', exact: true }).click();
      await record.waitFor({ state: 'detached' });

      // The conversation search finds it by a word of the question.
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('button', { name: '更多', exact: true }).click();
      await sidebar.getByRole('button', { name: '全文检索' }).click();
      const search = page.getByTestId('search-page');
      await search.getByTestId('search-input').fill('blueberry-jam');
      const group = search.locator('.search-group', { hasText: TITLE });
      await group.waitFor();
      assert.match(await group.innerText(), /blueberry-jam/);
      await search.getByText(/^1 个会话 · \d+ 条命中$/).waitFor();

      // Resuming opens a tab on the conversation view, which shows the transcript.
      await group.getByRole('button', { name: '恢复', exact: true }).click();
      const resume = page.getByRole('dialog').filter({ hasText: `会话「${TITLE}」` });
      await resume.getByRole('button', { name: '恢复', exact: true }).click();
      const pane = page.getByTestId('conversation-pane');
      await pane.getByText(QUESTION).waitFor();
      await pane.locator('strong', { hasText: 'checkout.ts' }).waitFor();
      assert.equal(await page.getByTestId('mode-chat').getAttribute('class'), 'btn small on');

      // The drawer's record page shows the same conversation.
      await page.getByTestId('open-drawer').click();
      const drawer = page.getByTestId('session-drawer');
      await drawer.getByRole('tab', { name: '记录' }).click();
      await drawer.getByText(QUESTION).waitFor();
      // Its artifacts page renders the plan, with its diagram.
      await drawer.getByRole('tab', { name: '产物' }).click();
      await drawer.getByText('产物清单 · 1 项').waitFor();
      await drawer.getByRole('heading', { name: '结算修复计划' }).waitFor();
      await drawer.locator('.artifact-mermaid svg').waitFor();
      await drawer.getByRole('button', { name: '关闭侧边辅助面板' }).click();
      await drawer.waitFor({ state: 'detached' });

      // The artifact center lists the conversation's artifact and previews it.
      await sidebar.getByRole('button', { name: '产物中心' }).click();
      const center = page.getByTestId('artifact-center');
      const list = center.getByTestId('artifact-list');
      await list.getByText('checkout-plan.md').waitFor();
      const preview = center.getByTestId('artifact-preview');
      await preview.getByText('按订单计算折扣', { exact: false }).waitFor();
      assert.equal(await preview.getByRole('button', { name: '复制路径' }).isEnabled(), true);
    });
  });
});
