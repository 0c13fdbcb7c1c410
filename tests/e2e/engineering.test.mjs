// Engineering mode end to end: a session of the stand-in tool begun from the
// pane, its hooks sent through the program's own --hook-relay, a plan
// approved in the side drawer's engineering page once its dangerous check
// command is acknowledged, a write let through by the gate, the approved
// acceptance command run from that page with its result shown, and a file
// written behind the gate turning the result stale and showing in 改动.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, freePort, hasRow, hostOf, initRepo, launchBrowser, startSession, waitFor, waitScreen, withProjectPage } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('engineering mode', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a batch begun from the pane, approved, a write let through and VERIFY run', { timeout: 90000 }, async () => {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    await withProjectPage(browser, app, async ({ page, folder }) => {
      // The project is a repository with one commit.
      initRepo(folder);

      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      const typeLine = async (text) => {
        await hostOf(page, tabId).click();
        await page.keyboard.type(text);
        await page.keyboard.press('Enter');
      };
      await typeLine('hook SessionStart');
      await waitScreen(page, tabId, hasRow('hook SessionStart: {}'), 'the answer to SessionStart');

      // The capsule opens the drawer on the tab's engineering panel; a new
      // ENG batch, then its approval.
      const capsule = page.locator('[data-testid=engineering-capsule]');
      await capsule.click();
      const drawer = page.getByTestId('session-drawer');
      await drawer.getByRole('tab', { name: '工程', selected: true }).waitFor();
      const panel = drawer.locator('[data-testid=engineering-panel]');
      await panel.getByRole('tab', { name: '门禁' }).click();
      assert.match(await panel.locator('.engineering-head').textContent(), /demo-project/);
      await panel.getByText('开启 ENG 批次').click();
      await panel.locator('[data-testid=engineering-plan]').waitFor();
      assert.equal(await panel.locator('[data-testid=engineering-hook]').textContent(), 'Hook 在线');
      await panel.locator('[data-testid=engineering-plan]').fill('改 src/a.txt');
      await panel.locator('[data-testid=engineering-paths]').fill('src/');
      // A shell as the check command is a dangerous item: the approval waits for its acknowledgement.
      await panel.locator('[data-testid=engineering-commands]').fill('[["sh","-c","git status --short"]]');
      await panel.locator('[data-testid=engineering-confirm]').check();
      const flags = panel.getByTestId('danger-flags');
      const flag = flags.getByLabel('验收命令使用了解释器、shell 或具备联网与破坏能力的程序：sh');
      await flag.waitFor();
      assert.equal(await panel.locator('[data-testid=engineering-approve]').isDisabled(), true);
      await flag.check();
      await panel.locator('[data-testid=engineering-approve]').click();
      await panel.locator('[data-testid=engineering-scope]').waitFor();
      assert.equal(await panel.locator('[data-testid=engineering-scope]').textContent(), 'src/');
      assert.equal(await panel.locator('[data-testid=engineering-notice]').textContent(), '本批次已批准，可以实施');
      assert.equal(await capsule.textContent(), 'ENG · 实施中');
      // The capsule's second click closes the drawer.
      await capsule.click();
      await drawer.waitFor({ state: 'detached' });

      // A write outside the scope is denied with its reason; one inside passes.
      await typeLine('hook PreToolUse README.md');
      await waitScreen(page, tabId, (rows) => rows.some((r) => r.includes('"decision":"deny"')), 'the denied write');
      assert.equal(await capsule.textContent(), 'ENG · 拦截');
      await typeLine('hook PreToolUse src/b.txt');
      await waitScreen(page, tabId, hasRow('hook PreToolUse: {"decision":"allow"}'), 'the allowed write');
      await typeLine('hook PostToolUse src/b.txt');
      await waitScreen(page, tabId, hasRow('hook PostToolUse: {}'), 'the end of the write');
      assert.equal(await capsule.textContent(), 'ENG · 实施中');

      // VERIFY from the drawer opened by the pane's "辅助", on its 工程 page:
      // the approved command runs in the folder and passes.
      await page.getByTestId('open-drawer').click();
      await drawer.getByRole('tab', { name: '队列' }).click();
      await drawer.getByRole('tab', { name: '工程' }).click();
      await panel.getByRole('tab', { name: 'VERIFY' }).click();
      await panel.locator('[data-testid=engineering-run-verify]').click();
      const card = panel.locator('[data-testid=engineering-verify-card]');
      await card.getByText(/已通过 · [0-9a-f]{8}/).waitFor({ timeout: 30000 });
      assert.match(await card.textContent(), /\["sh","-c","git status --short"\] → 0/);
      assert.equal(await capsule.textContent(), 'ENG · 已验收');

      // The session menu's delegation entry turns the drawer to its delegation form.
      await page.getByTestId('session-menu-button').click();
      await page.getByTestId('session-menu').getByText('阶段 6 实现委派面板').click();
      await drawer.getByRole('tab', { name: '委派', selected: true }).waitFor();
      assert.match(await drawer.getByTestId('agy-delegation').textContent(), /demo-project/);

      // A file written behind the gate makes the result stale, and the pane's
      // "改动" shows it on the drawer's change review.
      writeFileSync(join(folder, 'src', 'behind.txt'), 'written outside\n');
      await waitFor(async () => (await capsule.textContent()) === 'ENG · 过期', 'the stale capsule');
      await page.getByTestId('open-review').first().click();
      await drawer.getByRole('tab', { name: '改动', selected: true }).waitFor();
      await drawer.getByTestId('change-review').getByText('behind.txt').first().waitFor();
      await page.getByTestId('open-review').first().click();
      await drawer.waitFor({ state: 'detached' });
    });
  });
});
