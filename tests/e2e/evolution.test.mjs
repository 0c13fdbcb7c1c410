// The evolution page of the real program: two delivery cards rejected in the
// review inbox with the same reason become a rule proposal, which is applied
// to the project's rule file; two more rejections raise the degradation
// alert, whose rollback restores the file. The sidecar line is the one
// evolution_sidecar_status gives.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { exe, git, launchBrowser, startDeliveryFromPanel, startSession, waitFor, withDeliveryProject } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const RULES = '.kovra/rules/rsi-learned.md';
const REASON = '缺少边界测试';

describe('evolution page', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('rejections become a rule, the alert after it rolls it back', { timeout: 600000 }, async () => {
    await withDeliveryProject(browser, async ({ page, bridge, folder }) => {
      // The team's own rule file, committed before any of this.
      const original = '# 团队规则\n- 提交前自查。\n';
      mkdirSync(join(folder, '.kovra', 'rules'), { recursive: true });
      writeFileSync(join(folder, RULES), original);
      git(folder, 'add', '-A');
      git(folder, 'commit', '-q', '-m', 'rules');

      const sessionTab = page.locator(`[data-testid="project-${folder}"] .sb-tab`).first();
      let delivered = 0;
      const deliver = async (goal) => {
        const { drawer, panel } = await startDeliveryFromPanel(page, goal);
        delivered += 1;
        // The panel lists this session's earlier tasks too: all of them have to be done.
        const done = panel.locator('[data-testid=delivery-task][data-stage=completed]');
        await waitFor(async () => (await done.count()) === delivered, `delivery ${delivered} committed`, 120000);
        await page.locator('[data-testid=engineering-capsule]').click();
        await drawer.waitFor({ state: 'detached' });
      };
      const rejectInInbox = async (goals) => {
        await page.getByRole('button', { name: '审核收件箱', exact: true }).first().click();
        const inbox = page.getByRole('region', { name: '审核收件箱' });
        await inbox.waitFor();
        for (const goal of goals) {
          const card = inbox.getByRole('article', { name: `自动交付 · ${goal}` });
          await card.getByRole('textbox', { name: '审核意见' }).fill(REASON);
          await card.getByRole('button', { name: '退回' }).click();
          await card.getByRole('status').filter({ hasText: '已记录退回意见，未派发修订。' }).waitFor();
        }
      };
      const evolution = page.getByTestId('evolution-page');
      const openEvolution = async () => {
        await page.getByRole('button', { name: '自我进化', exact: true }).first().click();
        await evolution.getByRole('group', { name: '审核轨迹' }).waitFor();
      };
      const status = (text) => evolution.getByRole('status').filter({ hasText: text }).waitFor();

      await startSession(page);
      await deliver('在 src/a.txt 记一行 甲');
      await deliver('在 src/a.txt 记一行 乙');
      await rejectInInbox(['在 src/a.txt 记一行 甲', '在 src/a.txt 记一行 乙']);

      await openEvolution();
      assert.equal(await evolution.getByRole('group', { name: '人工退回' }).textContent(), '人工退回2');
      assert.equal(await evolution.getByRole('group', { name: '通过率' }).textContent(), '通过率0%');
      // The page's sidecar line is what the command says.
      const sidecar = await bridge.invoke('evolution_sidecar_status', {});
      assert.equal(sidecar.ok, true);
      assert.equal(await evolution.getByTestId('sidecar-detail').textContent(), sidecar.value.detail);

      await evolution.getByRole('button', { name: '运行 L1 聚类分析' }).click();
      await status('已生成 1 条新的进化候选，请审阅 Diff 后决定是否生效。');
      const proposal = evolution.getByRole('article', { name: `沉淀项目规范：${REASON}` });
      await proposal.waitFor();
      assert.match(await proposal.textContent(), /待人工审批/);
      assert.match(await proposal.textContent(), /连续\/多次人工退回（2 次），集中出现在「缺少边界测试」。/);
      assert.match(await proposal.locator('pre').textContent(), /^--- a\/\.kovra\/rules\/rsi-learned\.md\n\+\+\+ b\/\.kovra\/rules\/rsi-learned\.md\n\+## 规避项：缺少边界测试\n/);

      await proposal.getByRole('button', { name: '批准并生效' }).click();
      await status(`已写入 ${RULES}（版本 `);
      await proposal.getByText('已生效').waitFor();
      const applied = readFileSync(join(folder, RULES), 'utf8');
      assert.ok(applied.startsWith(`${original.trimEnd()}\n## 规避项：${REASON}\n`), applied);
      assert.equal(await evolution.getByRole('region', { name: '线上通过率劣化告警' }).count(), 0);

      // Two more rejections after the change.
      await sessionTab.click();
      await deliver('在 src/a.txt 记一行 丙');
      await deliver('在 src/a.txt 记一行 丁');
      await rejectInInbox(['在 src/a.txt 记一行 丙', '在 src/a.txt 记一行 丁']);
      await openEvolution();
      const alert = evolution.getByRole('region', { name: '线上通过率劣化告警' });
      await alert.waitFor();
      assert.match(await alert.textContent(), new RegExp(`线上通过率劣化告警 · ${RULES.replaceAll('.', '\\.')}`));
      assert.match(await alert.textContent(), /生效后连续出现 2 次退回或失败，建议一键回滚至安全父版本 v-[0-9a-f]{10}。/);

      await alert.getByRole('button', { name: '一键回滚至安全父版本' }).click();
      await status(`已按劣化告警一键无损回滚 ${RULES}（SHA-256 `);
      await alert.waitFor({ state: 'detached' });
      assert.equal(readFileSync(join(folder, RULES), 'utf8'), original);
      const history = evolution.locator('.ev-version');
      assert.equal(await history.count(), 3);
      // Oldest first: the baseline, the applied rule, the rollback.
      assert.match(await history.first().textContent(), /初始基线 · 自动基线快照/);
      assert.match(await history.last().textContent(), /一键回滚/);
    });
  });
});
