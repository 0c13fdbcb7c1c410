// Terminal sessions end to end: the real executable starts a session through
// the window's own new-session dialog, the session's output is drawn by
// xterm.js in Chromium, typed keys reach the child, a question of the tool is
// answered through `decision_answer`, and killing or closing the tab ends the
// child with `pty-exit`. A stand-in tool (tools/fake-agy) and a real TUI
// (vim) take the place of agy.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  Kovra,
  alive,
  build,
  closeLiveTab,
  exe,
  freePort,
  hasRow,
  hostOf,
  launchBrowser,
  postHook,
  screen,
  startRecord,
  startSession,
  waitFor,
  waitScreen,
  withProjectPage,
} from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const vim = '/usr/bin/vim';
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

// What tools/fake-agy asks and how it draws the question.
const QUESTION = 'Which fruit should the test pick?';
const OPTIONS = ['Apple', 'Banana', 'Cherry'];

const askEvent = (conversationId, cwd, callId) => ({
  hookEventName: 'PreToolUse',
  conversationId,
  cwd,
  toolCall: { name: 'ask_question', id: callId, args: { questions: [{ question: QUESTION, options: OPTIONS }] } },
});

// The pane's status text for the exit code in `pty-exit`.
const exitText = (code) => (code === undefined || code === null ? '会话已断开' : code === 0 ? '会话已退出' : `异常退出（${code}）`);

describe('terminal sessions in the window', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // An application whose agy is `agyPath`, with one registered project
  // folder, its main page open on that project, and a bridge socket of the test.
  async function withProject(agyPath, body) {
    const hookPort = await freePort();
    const app = new Kovra({ agyPath, hookPort });
    const out = join(app.home, 'fake-agy-out');
    mkdirSync(out);
    app.env.FAKE_AGY_OUT = out;
    await withProjectPage(browser, app, (opened) => body({ ...opened, out, hookPort }));
  }

  // A session of tools/fake-agy started through the dialog, at its prompt.
  async function fakeSession(page, out) {
    const tabId = await startSession(page);
    await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
    const started = await startRecord(out, tabId);
    return { tabId, started, gen: Number(started.env.KOVRA_PTY_GEN), token: started.env.KOVRA_ENGINEERING_HOOK_TOKEN };
  }

  // The tool shows its question, and the hook route hears of it.
  async function ask(page, bridge, s, hook) {
    await page.keyboard.type('ask');
    await page.keyboard.press('Enter');
    await waitScreen(page, s.tabId, hasRow('> Apple'), 'the question menu');
    const seen = (await bridge.events('session-status')).length;
    const r = await postHook(hook.port, s.tabId, s.gen, s.token, askEvent(hook.conversation, hook.cwd, hook.callId));
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { decision: 'allow' });
    const status = await waitFor(
      async () => (await bridge.events('session-status')).slice(seen).find((p) => p.tabId === s.tabId && p.waitingKind === 'question'),
      'session-status with the question',
    );
    await page.locator('[data-testid=decision-menu]').waitFor();
    return status;
  }

  test('the stand-in tool: start, typed input, a question answered with decision_answer, kill and close', { timeout: 60000 }, () =>
    withProject(fakeAgy, async ({ page, bridge, folder, out, hookPort }) => {
      const s = await fakeSession(page, out);
      const { tabId, started, gen, token } = s;

      // How the session was started.
      assert.ok(gen > 0);
      assert.equal(started.cwd, folder);
      assert.equal(started.env.KOVRA_TAB_ID, tabId);
      assert.equal(started.env.KOVRA_HOOK_PORT, String(hookPort));
      assert.equal(started.env.TERM, 'xterm-256color');
      assert.match(token, /^[0-9a-f]{32}$/);
      assert.equal(started.argv[0], '--settings');
      const settingsFile = started.argv[1];
      assert.equal(basename(settingsFile), `${tabId}-${gen}.json`);
      const settings = JSON.parse(readFileSync(settingsFile, 'utf8'));
      assert.match(settings.statusLine.command, new RegExp(` --statusline-relay --port ${hookPort} --tab ${tabId} --gen ${gen}$`));
      const rows = await screen(page, tabId);
      assert.ok(rows.includes(`KOVRA_TAB_ID=${tabId}`), rows.join('\n'));
      assert.ok(rows.includes(`KOVRA_PTY_GEN=${gen}`), rows.join('\n'));
      assert.ok(rows.includes('hook token: 32 characters'), rows.join('\n'));
      const data = (await bridge.events('pty-data')).filter((p) => p.tabId === tabId);
      assert.ok(data.length > 0 && data.every((p) => p.ptyGen === gen));

      // Typed keys reach the child and its echo is drawn.
      await hostOf(page, tabId).click();
      await page.keyboard.type('hello from e2e');
      await page.keyboard.press('Enter');
      await waitScreen(page, tabId, hasRow('line: hello from e2e'), 'the echo of the typed line');
      assert.ok((await screen(page, tabId)).includes('ready$ hello from e2e'));
      await page.keyboard.type('abx');
      await page.keyboard.press('Backspace');
      await page.keyboard.type('c');
      await page.keyboard.press('Enter');
      await waitScreen(page, tabId, hasRow('line: abc'), 'the line after a backspace');

      // A hook event with a forged token is answered but changes nothing.
      const conversation = 'conv-e2e-terminal';
      const forged = await postHook(hookPort, tabId, gen, '0'.repeat(32), askEvent(conversation, folder, 'call-0'));
      assert.equal(forged.status, 200);
      const status = await ask(page, bridge, s, { port: hookPort, conversation, cwd: folder, callId: 'call-1' });
      assert.equal((await bridge.events('session-status')).filter((p) => p.tabId === tabId).length, 1);
      assert.equal(status.ptyGen, gen);
      assert.equal(status.sessionId, conversation);
      assert.equal(status.state, 'waiting');
      assert.equal(status.message, 'Antigravity 正在等待你回答问题');
      const decision = status.decision;
      assert.deepEqual(Object.keys(decision).sort(), ['id', 'options', 'ptyGen', 'question', 'tabId']);
      assert.match(decision.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(decision.question, QUESTION);
      assert.deepEqual(decision.options, OPTIONS);
      assert.equal(decision.tabId, tabId);
      assert.equal(decision.ptyGen, gen);
      const menu = page.locator('[data-testid=decision-menu]');
      assert.equal(await menu.locator('.decision-question').textContent(), QUESTION);
      assert.equal(await menu.locator('[data-testid=decision-option]').count(), OPTIONS.length);
      assert.equal(await page.locator('[data-testid=pane-status]').textContent(), '待处理');

      // Answers that fail their checks write nothing.
      const answer = (o) =>
        bridge.invoke('decision_answer', { tabId, sessionId: conversation, ptyGen: gen, decisionId: decision.id, current: 0, selected: 2, ...o });
      const refusals = [
        [{ current: 12 }, '问题或选项无效'],
        [{ selected: 12 }, '问题或选项无效'],
        [{ ptyGen: 0 }, '问题或选项无效'],
        [{ sessionId: '' }, '问题或选项无效'],
        [{ tabId: 'no-such-tab' }, '终端进程已退出。'],
        [{ ptyGen: gen + 1 }, '终端进程代次已改变。'],
        [{ sessionId: 'no-such-conversation' }, '会话已结束'],
        [{ decisionId: '00000000-0000-4000-8000-000000000000' }, '问题、选项或会话状态已变化，请前往会话核对'],
        [{ selected: 3 }, '问题、选项或会话状态已变化，请前往会话核对'],
      ];
      for (const [change, text] of refusals) {
        const r = await answer(change);
        assert.equal(r.ok, false, JSON.stringify(change));
        assert.equal(r.error, text, JSON.stringify(change));
      }
      const missing = await bridge.invoke('decision_answer', { tabId, sessionId: conversation, ptyGen: gen, current: 0, selected: 0 });
      assert.equal(missing.ok, false);
      assert.match(missing.error, /^invalid args `decisionId` for command `decision_answer`/);
      const shown = await screen(page, tabId);
      assert.ok(shown.includes('> Apple') && shown.includes('  Cherry'), shown.join('\n'));

      // A move (Down twice) leaves the question pending; then the confirmation (Enter).
      const moved = await answer({});
      assert.equal(moved.ok, true, moved.error);
      assert.equal(moved.value, null);
      await waitScreen(page, tabId, hasRow('> Cherry'), 'the highlight on the third option');
      assert.ok((await screen(page, tabId)).includes('  Apple'));
      const back = await answer({ current: 2, selected: 1 });
      assert.equal(back.ok, true, back.error);
      await waitScreen(page, tabId, hasRow('> Banana'), 'the highlight moved up');
      const confirmed = await answer({ current: 1, selected: 1 });
      assert.equal(confirmed.ok, true, confirmed.error);
      await waitScreen(page, tabId, hasRow('chosen: Banana'), 'the confirmed choice');
      assert.equal((await answer({ current: 1, selected: 1 })).error, '问题已失效或已提交');

      // The tool's own report of the answer ends the question in the pane.
      const done = await postHook(hookPort, tabId, gen, token, { ...askEvent(conversation, folder, 'call-1'), hookEventName: 'PostToolUse' });
      assert.equal(done.status, 200);
      await menu.waitFor({ state: 'detached' });
      await waitFor(async () => (await page.locator('[data-testid=pane-status]').textContent()) === '运行中', 'the working status');

      // pty_kill ends the child: pty-exit with the generation, the settings file gone.
      assert.ok(alive(started.pid));
      assert.deepEqual((await bridge.invoke('pty_kill', { tabId })).value, null);
      const exit = await waitFor(async () => (await bridge.events('pty-exit')).find((p) => p.tabId === tabId), 'pty-exit');
      assert.equal(exit.ptyGen, gen);
      await waitFor(() => !alive(started.pid), 'the end of the child');
      assert.equal(existsSync(settingsFile), false);
      await waitFor(async () => (await page.locator('[data-testid=pane-status]').textContent()) === exitText(exit.exitCode), 'the exited status');
      const late = await bridge.invoke('pty_write', { tabId, data: 'x', ptyGen: gen, application: false });
      assert.equal(late.error, '终端进程已退出。');
      await page.locator('[data-testid=close-tab]').click();
      await hostOf(page, tabId).waitFor({ state: 'detached' });
      assert.deepEqual((await bridge.invoke('pty_kill', { tabId })).value, null);

      // Closing the tab of a live session ends its child too.
      const next = await fakeSession(page, out);
      assert.ok(next.gen > gen);
      await closeLiveTab(page);
      await hostOf(page, next.tabId).waitFor({ state: 'detached' });
      const nextExit = await waitFor(async () => (await bridge.events('pty-exit')).find((p) => p.tabId === next.tabId), 'pty-exit of the closed tab');
      assert.equal(nextExit.ptyGen, next.gen);
      await waitFor(() => !alive(next.started.pid), 'the end of the second child');
    }));

  // The pane's menu reads the highlighted option off the xterm.js screen,
  // moves it and confirms through decision_answer.
  test('the stand-in tool: a question answered from the pane menu', { timeout: 60000 }, (t) =>
    withProject(fakeAgy, async ({ page, bridge, folder, out, hookPort }) => {
      const account = await bridge.invoke('account_switch_status', null);
      if (!account.ok && /not found/.test(account.error)) {
        // Without the account-switch state the window holds all application input back.
        t.skip(`account_switch_status: ${account.error}`);
        return;
      }
      const s = await fakeSession(page, out);
      await hostOf(page, s.tabId).click();
      const status = await ask(page, bridge, s, { port: hookPort, conversation: 'conv-e2e-menu', cwd: folder, callId: 'call-1' });
      await page.locator(`[data-testid=decision-menu] input[name="decision-${status.decision.id}"]`).nth(2).check();
      await page.locator('[data-testid=decision-submit]').click();
      await waitScreen(page, s.tabId, hasRow('chosen: Cherry'), 'the choice made in the pane').catch(async (err) => {
        err.message += `\n--- decision menu ---\n${await page.locator('[data-testid=decision-menu]').innerText()}`;
        throw err;
      });
      await waitFor(async () => (await page.locator('[data-testid=decision-submit]').textContent()) === '已提交，等待会话继续', 'the submitted state');
      await closeLiveTab(page);
      await waitFor(async () => (await bridge.events('pty-exit')).some((p) => p.tabId === s.tabId), 'pty-exit');
      await waitFor(() => !alive(s.started.pid), 'the end of the child');
    }));

  test('vim as the tool: its screen drawn by xterm.js, then :q! ends it with 0', { skip: !existsSync(vim) && `${vim} is missing`, timeout: 60000 }, async () => {
    // A wrapper in place of agy: vim on a known file, whatever the arguments.
    const work = mkdtempSync(join(tmpdir(), 'kovra-e2e-vim-'));
    const wrapper = join(work, 'vim-as-agy');
    const file = join(work, 'notes.txt');
    writeFileSync(file, 'Velindrox vim end-to-end check\nsecond line of the file\n三行：终端渲染\n');
    writeFileSync(wrapper, `#!/bin/sh\nexec ${vim} -u NONE -N -n -i NONE '${file}'\n`, { mode: 0o755 });
    try {
      await withProject(wrapper, async ({ page, bridge }) => {
        const tabId = await startSession(page);
        const rows = await waitScreen(page, tabId, hasRow('Velindrox vim end-to-end check'), 'the file in vim');
        assert.equal(rows[0], 'Velindrox vim end-to-end check');
        assert.equal(rows[1], 'second line of the file');
        assert.equal(rows[2], '三行：终端渲染');
        assert.ok(rows.includes('~'), 'the empty-line markers of vim');

        // Keys reach vim: line numbers on.
        await hostOf(page, tabId).click();
        await page.keyboard.type(':set number');
        await page.keyboard.press('Enter');
        await waitScreen(page, tabId, (r) => r.some((row) => /^ +1 Velindrox vim end-to-end check$/.test(row)), 'numbered lines');
        await page.screenshot({ path: join(build, 'e2e-terminal-vim.png') });
        assert.ok(statSync(join(build, 'e2e-terminal-vim.png')).size > 0);

        const { ptyGen } = (await bridge.events('pty-data')).find((p) => p.tabId === tabId);
        await page.keyboard.type(':q!');
        await page.keyboard.press('Enter');
        const exit = await waitFor(async () => (await bridge.events('pty-exit')).find((p) => p.tabId === tabId), 'pty-exit of vim');
        assert.equal(exit.ptyGen, ptyGen);
        assert.equal(exit.exitCode, 0);
        await waitFor(async () => (await page.locator('[data-testid=pane-status]').textContent()) === '会话已退出', 'the exited status');
      });
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });

  // agy is missing: the failure shows in the conversation view, and once agy
  // is installed where the settings point, 重启终端 there starts it.
  test('a failed agy start shows in 对话 mode and 重启终端 starts it once agy is there', { timeout: 60000 }, () => {
    const bin = mkdtempSync(join(tmpdir(), 'kovra-bin-'));
    const agy = join(bin, 'agy');
    return withProject(agy, async ({ page, out }) => {
      await page.locator('[data-testid=new-session]').click();
      await page.getByTestId('new-session-agy-unavailable').waitFor();
      await page.locator('[data-testid=new-session-launch]').click();
      await page.locator('[data-testid=new-session-dialog]').waitFor({ state: 'detached' });
      await page.locator('[data-testid=mode-chat]').click();
      const failure = page.getByTestId('spawn-failure');
      await failure.waitFor();
      assert.match(await failure.textContent(), /^启动 agy 失败: .*No such file or directory \(os error 2\)/);
      assert.match(await page.getByTestId('chat-input').getAttribute('placeholder'), /重启终端/);

      writeFileSync(agy, readFileSync(fakeAgy));
      chmodSync(agy, 0o755);
      await page.getByTestId('chat-restart').click();
      await failure.waitFor({ state: 'detached' });
      const tabId = await page.locator('[data-testid=terminal-host]').first().getAttribute('data-tab-id');
      const started = await startRecord(out, tabId);
      assert.equal(started.env.KOVRA_TAB_ID, tabId);
      assert.equal(await page.getByTestId('chat-restart').count(), 0);
    }).finally(() => rmSync(bin, { recursive: true, force: true }));
  });
});
