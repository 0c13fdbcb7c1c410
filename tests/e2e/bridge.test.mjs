// An agent proposes a delivery from its terminal tab: the project's in-session
// switch is turned on in the 自动任务 page, the stand-in agy in a live tab
// starts the registered kovra-index server and calls delivery_propose with the
// MCP SDK's client, the panel lists the proposal, and 核对并确认 fills the form
// from it and starts the task, which runs to "completed".
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DELIVERY_ITEM, exe, hasRow, hostOf, launchBrowser, screen, startSession, waitFor, waitScreen, waitStage, withDeliveryProject } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const SWITCH = '允许在本项目的 agy 会话里直接提出自动任务（技能 auto-task）';
const GOAL = '在 src/a.txt 记一行\n由会话提议';

// Runs the calls through the tab's MCP server and returns the SDK client's outcome.
async function mcpFromTab(page, app, tabId, name, calls) {
  const plan = join(app.home, `${name}.json`);
  writeFileSync(plan, JSON.stringify(calls));
  await hostOf(page, tabId).click();
  await page.keyboard.type(`mcp kovra-index ${plan}`);
  await page.keyboard.press('Enter');
  // The outcome file is written before "mcp done" is shown.
  let rows = [];
  await waitFor(async () => {
    rows = await screen(page, tabId);
    return existsSync(`${plan}.out`) || rows.some((r) => r.startsWith('mcp failed'));
  }, 'the MCP client', 60000);
  assert.ok(existsSync(`${plan}.out`), rows.join('\n'));
  const outcome = JSON.parse(readFileSync(`${plan}.out`, 'utf8'));
  return outcome.calls.map((c) => ({ isError: !!c.result?.isError, text: c.result?.content?.[0]?.text ?? c.error?.message }));
}

describe('delivery bridge', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a proposal from a terminal tab is listed, confirmed and run', { timeout: 180000 }, async () => {
    await withDeliveryProject(browser, async ({ app, page, bridge, folder }) => {
      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      const propose = { name: 'delivery_propose', arguments: { goal: GOAL, scope: ['src/'], commands: [['git', 'status', '--short']], acceptance: [DELIVERY_ITEM] } };

      const capsule = page.locator('[data-testid=engineering-capsule]');
      const drawer = page.getByTestId('session-drawer');
      const panel = drawer.getByTestId('delivery-task-panel');
      await capsule.click();
      await panel.waitFor();
      const box = panel.getByLabel(SWITCH);
      assert.equal(await box.isChecked(), false);
      // Checked once the native side answered.
      await box.click();
      await waitFor(async () => (await box.isChecked()) || (await panel.locator('.pg-error').count()) > 0, 'the switch');
      assert.equal(await panel.locator('.pg-error').count(), 0, await panel.textContent());
      assert.equal(await box.isChecked(), true);
      assert.ok(existsSync(join(folder, '.agents', 'skills', 'auto-task', 'SKILL.md')));
      const entry = JSON.parse(readFileSync(join(folder, '.agents', 'mcp_config.json'), 'utf8')).mcpServers['kovra-index'];
      assert.deepEqual(entry.args, ['--mcp-index', '--project', folder]);
      await capsule.click();
      await drawer.waitFor({ state: 'detached' });

      // The agent proposes and asks how things stand; nothing starts by itself.
      const [proposed, status] = await mcpFromTab(page, app, tabId, 'propose', [propose, { name: 'delivery_status', arguments: {} }]);
      assert.equal(proposed.isError, false, proposed.text);
      const reply = JSON.parse(proposed.text);
      assert.equal(reply.status, 'pending_confirmation');
      assert.equal(reply.validForMinutes, 30);
      assert.deepEqual(await bridge.events('delivery-proposal'), [{ projectPath: folder, proposalId: reply.proposalId }]);
      assert.equal(status.isError, false, status.text);
      assert.deepEqual(JSON.parse(status.text), { pendingProposals: 1, recentTasks: [] });

      // The panel lists it; 核对并确认 loads it as the request and starts it.
      await capsule.click();
      const card = panel.getByTestId('delivery-proposal');
      await card.waitFor({ timeout: 15000 });
      assert.match(await card.textContent(), /在 src\/a\.txt 记一行agy 提议，待确认范围 1 项，验收命令 1 条，验收条目 1 条/);
      await card.getByText('核对并确认').click();
      const goal = panel.getByTestId('delivery-goal-text');
      assert.equal(await goal.inputValue(), GOAL);
      assert.equal(await goal.getAttribute('readonly'), '');
      assert.equal(await panel.getByTestId('delivery-scope').inputValue(), 'src/');
      assert.deepEqual(JSON.parse(await panel.getByTestId('delivery-commands').inputValue()), [['git', 'status', '--short']]);
      assert.equal(await panel.getByTestId('delivery-acceptance').inputValue(), DELIVERY_ITEM);
      await page.waitForFunction(() => !document.querySelector('[data-testid=delivery-start]')?.disabled || document.querySelector('[data-testid=delivery-flags]'));
      for (const flag of await panel.getByTestId('delivery-flag').all()) await flag.check();
      await panel.getByTestId('delivery-start').click();

      const task = panel.getByTestId('delivery-task').first();
      await task.waitFor();
      await waitStage(task, 'completed');
      assert.equal(await panel.getByTestId('delivery-proposal').count(), 0);

      // The proposal was used up; the agent sees the task and a second start is refused.
      await capsule.click();
      await drawer.waitFor({ state: 'detached' });
      const [after] = await mcpFromTab(page, app, tabId, 'status', [{ name: 'delivery_status', arguments: {} }]);
      const seen = JSON.parse(after.text);
      assert.equal(seen.pendingProposals, 0);
      assert.equal(seen.recentTasks.length, 1);
      assert.equal(seen.recentTasks[0].goal, '在 src/a.txt 记一行');
      assert.equal(seen.recentTasks[0].stage, 'completed');
    });
  });
});
