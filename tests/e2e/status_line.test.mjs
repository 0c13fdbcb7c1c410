// Status lines of a session reach its tab through the program's own
// --statusline-relay, started as the tool starts it (the command of the
// tab's settings file, with the session's environment).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, freePort, hasRow, launchBrowser, sleep, startRecord, startSession, waitFor, waitScreen, withProjectPage } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('status lines in the window', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a status line that names no agent state leaves a waiting question and an idle tab as they are', { timeout: 90000 }, async () => {
    const hookPort = await freePort();
    const app = new Kovra({ agyPath: fakeAgy, hookPort });
    const out = join(app.home, 'fake-agy-out');
    mkdirSync(out);
    app.env.FAKE_AGY_OUT = out;
    await withProjectPage(browser, app, async ({ page, bridge, folder }) => {
      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      const started = await startRecord(out, tabId);
      const gen = Number(started.env.KOVRA_PTY_GEN);
      const token = started.env.KOVRA_ENGINEERING_HOOK_TOKEN;
      const settings = JSON.parse(readFileSync(started.argv[1], 'utf8'));
      const env = { ...process.env, ...started.env };
      const statusLine = (line) => {
        const r = spawnSync('sh', ['-c', settings.statusLine.command], { input: JSON.stringify(line), env, encoding: 'utf8', timeout: 20000 });
        assert.equal(r.status, 0, r.stderr);
      };
      const hook = (body) =>
        fetch(`http://127.0.0.1:${hookPort}/kovra-hook?tab=${encodeURIComponent(tabId)}&gen=${gen}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-KOVRA-Hook-Token': token },
          body: JSON.stringify(body),
        });
      const reports = async () => (await bridge.events('session-status')).filter((p) => p.tabId === tabId && p.event === 'StatusLine');
      const pane = page.locator('[data-testid=pane-status]');
      const dot = pane.locator('xpath=preceding-sibling::span[contains(@class, "status-dot")]');
      const conversation = 'conv-status-line';

      // The tool asks a question; the window offers its answers.
      const ask = await hook({
        hookEventName: 'PreToolUse',
        conversationId: conversation,
        cwd: folder,
        toolCall: { name: 'ask_question', id: 'q1', args: { questions: [{ question: '用哪个？', options: ['甲', '乙'] }] } },
      });
      assert.equal(ask.status, 200);
      await page.locator('[data-testid=decision-menu]').waitFor();
      assert.equal(await pane.textContent(), '待处理');

      // Its status line carries only the account: the question stays.
      statusLine({ conversation_id: conversation, email: 'dev@example.com' });
      const light = await waitFor(async () => (await reports()).at(-1), 'the status line in session-status');
      assert.equal(light.state, '');
      assert.equal(light.email, 'dev@example.com');
      await sleep(300);
      assert.equal(await pane.textContent(), '待处理');
      assert.equal(await page.locator('[data-testid=decision-menu]').count(), 1);

      // The turn ends; the next such status line keeps the tab ready.
      await hook({ hookEventName: 'Stop', conversationId: conversation, cwd: folder });
      await waitFor(async () => (await dot.getAttribute('class')) === 'status-dot idle', 'the idle tab');
      const seen = (await reports()).length;
      statusLine({ conversation_id: conversation, email: 'dev@example.com' });
      await waitFor(async () => (await reports()).length > seen, 'the second status line');
      await sleep(300);
      assert.equal(await dot.getAttribute('class'), 'status-dot idle');
    });
  });
});
