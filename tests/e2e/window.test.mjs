// The window as a new user meets it, through its visible controls only: a
// fresh home, a project added from the first screen, a session of the
// stand-in tool (tools/fake-agy), typing and its echo, the file tree and the
// change review, closing the tab and quitting from the window. The one thing
// the test answers itself is the desktop's folder chooser, through the
// KOVRA_TEST_FOLDER_CHOICE hook of the application's environment.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  Kovra,
  addProjectFromWelcome,
  alive,
  build,
  closeLiveTab,
  exe,
  freePort,
  hasRow,
  hostOf,
  launchBrowser,
  sleep,
  startRecord,
  startSession,
  waitFor,
  waitScreen,
  withPage,
} from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

function git(cwd, ...args) {
  const r = spawnSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.test', ...args], { cwd, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A repository with one commit and two uncommitted changes.
function makeProject(folder) {
  mkdirSync(folder);
  git(folder, 'init', '-q', '-b', 'main');
  writeFileSync(join(folder, 'README.md'), '# 商店\n\nfirst line\n');
  git(folder, 'add', '.');
  git(folder, 'commit', '-q', '-m', 'start');
  writeFileSync(join(folder, 'README.md'), '# 商店\n\nfirst line\nchanged line [指南](docs/guide.md)\n');
  writeFileSync(join(folder, 'notes.txt'), 'new notes line\n');
}

describe('the window as a new user meets it', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  // A fresh home whose agy is the stand-in, its page open on the first screen.
  async function freshHome(body) {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    const folder = join(app.home, 'shop');
    makeProject(folder);
    const out = join(app.home, 'fake-agy-out');
    mkdirSync(out);
    app.env.FAKE_AGY_OUT = out;
    app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
    await withPage(browser, app, (page) => body({ app, page, folder, out }));
  }

  // The project added from the first screen and a session of the stand-in at its prompt.
  async function firstSession(page, folder, out) {
    await addProjectFromWelcome(page, folder);
    const tabId = await startSession(page);
    await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
    const started = await startRecord(out, tabId);
    assert.equal(started.cwd, folder);
    await hostOf(page, tabId).click();
    return { tabId, started };
  }

  test('add a project, start a session, type, browse files, review changes, close the tab and quit', { timeout: 90000 }, () =>
    freshHome(async ({ app, page, folder, out }) => {
      // No project yet: the first screen says how to add one and offers the button.
      const welcome = page.getByTestId('welcome');
      await welcome.waitFor();
      assert.match(await welcome.innerText(), /还没有项目/);
      await page.getByTestId('sidebar-projects').getByText('点击上方 + 添加项目目录').waitFor();
      assert.equal(await page.getByText('该功能尚未提供。').count(), 0);
      await page.screenshot({ path: join(build, 'e2e-window-first-screen.png') });

      const { tabId, started } = await firstSession(page, folder, out);
      await page.keyboard.type('hello from a new user');
      await page.keyboard.press('Enter');
      await waitScreen(page, tabId, hasRow('line: hello from a new user'), 'the echo of the typed line');
      assert.equal(await page.getByTestId('pane-status').textContent(), '可发送');
      await page.screenshot({ path: join(build, 'e2e-window-session.png') });
      assert.ok(statSync(join(build, 'e2e-window-session.png')).size > 0);

      // The file tree of the project previews a file.
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('tab', { name: '文件' }).click();
      const tree = sidebar.getByTestId('file-tree');
      await tree.getByText('README.md', { exact: true }).waitFor();
      await tree.getByText('notes.txt', { exact: true }).click();
      await page.getByTestId('file-preview').getByText('new notes line').waitFor();
      // Unsaved edits stay while another section of the project is shown.
      await page.getByTestId('file-preview').locator('.cm-content').click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.type('kept ');
      const topBar = page.getByTestId('top-bar');
      await topBar.getByRole('button', { name: '会话', exact: true }).click();
      await page.getByTestId('file-preview').waitFor({ state: 'detached' });
      await topBar.getByRole('button', { name: '* notes.txt', exact: true }).click();
      await page.getByTestId('file-preview').getByText('kept new notes line').waitFor();
      // Another file asks before it drops them.
      page.once('dialog', (dialog) => {
        assert.equal(dialog.message(), '当前预览文件有未保存的修改，放弃并切换？');
        void dialog.accept();
      });
      // A link in rendered Markdown leaves the window on the application.
      const appUrl = page.url();
      await tree.getByText('README.md', { exact: true }).click();
      await page.getByTestId('file-preview').getByRole('link', { name: '指南' }).click();
      await sleep(500);
      assert.equal(page.url(), appUrl);
      await page.getByTestId('file-preview').getByRole('heading', { name: '商店' }).waitFor();
      // The tree follows files written and removed outside the window.
      writeFileSync(join(folder, 'written-outside.txt'), 'outside\n');
      await tree.getByText('written-outside.txt', { exact: true }).waitFor();
      rmSync(join(folder, 'written-outside.txt'));
      await tree.getByText('written-outside.txt', { exact: true }).waitFor({ state: 'detached' });

      // Back to the session from the project list, then its change review.
      await sidebar.getByRole('tab', { name: '工作区' }).click();
      await sidebar.locator('.sb-tab', { hasText: '新会话' }).click();
      await hostOf(page, tabId).waitFor({ state: 'visible' });
      // "改动" opens it on the side drawer's page, and closes it again.
      await page.getByTestId('open-review').first().click();
      const drawer = page.getByTestId('session-drawer');
      await drawer.getByRole('tab', { name: '改动', selected: true }).waitFor();
      const review = drawer.getByTestId('change-review');
      await review.getByText(/^2 个文件 · \+\d+ \/ -0$/).waitFor();
      await review.getByText('README.md').first().waitFor();
      await review.getByText('notes.txt').first().waitFor();
      await page.getByTestId('open-review').first().click();
      await drawer.waitFor({ state: 'detached' });

      // Closing the live tab asks first, then ends the tool; the project's home section shows again.
      assert.ok(alive(started.pid));
      await closeLiveTab(page);
      await hostOf(page, tabId).waitFor({ state: 'detached' });
      await waitFor(() => !alive(started.pid), 'the end of the tool');
      await page.getByTestId('project-home').waitFor();

      // The window's own quit entry ends the application through the handshake.
      await page.getByTestId('quit').click();
      const exit = await Promise.race([app.exited, sleep(15000).then(() => null)]);
      assert.ok(exit, 'the application did not end');
      assert.equal(exit.code, 0);
    }));

  test('a file being edited warns only when its own text changes on disk', { timeout: 90000 }, () =>
    freshHome(async ({ page, folder }) => {
      await addProjectFromWelcome(page, folder);
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('tab', { name: '文件' }).click();
      const tree = sidebar.getByTestId('file-tree');
      await tree.getByText('notes.txt', { exact: true }).click();
      const preview = page.getByTestId('file-preview');
      await preview.getByText('new notes line').waitFor();
      await preview.locator('.cm-content').click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.type('mine ');

      // Another file of the project changes: the tree shows it, the editor does not warn.
      writeFileSync(join(folder, 'other.txt'), 'other\n');
      await tree.getByText('other.txt', { exact: true }).waitFor();
      // The same text written again is no change either.
      writeFileSync(join(folder, 'notes.txt'), 'new notes line\n');
      rmSync(join(folder, 'other.txt'));
      await tree.getByText('other.txt', { exact: true }).waitFor({ state: 'detached' });
      await sleep(500);
      assert.equal(await preview.getByText('文件已被外部修改。').count(), 0);
      // Saving is no conflict: the file holds the text the edits started from.
      await preview.getByRole('button', { name: '保存 (Ctrl+S)' }).click();
      await waitFor(() => readFileSync(join(folder, 'notes.txt'), 'utf8') === 'mine new notes line\n', 'the saved file');
      assert.equal(await page.getByText('保存冲突').count(), 0);

      // The shown file gets other text: now it warns, and the edits stay.
      await preview.locator('.cm-content').click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.type('more ');
      writeFileSync(join(folder, 'notes.txt'), 'theirs\n');
      await preview.getByText('文件已被外部修改。').waitFor();
      await preview.getByText('more mine new notes line').waitFor();
    }));

  test('plain Ctrl chords reach the tool in the terminal; Ctrl+Shift ones are the window’s', { timeout: 90000 }, () =>
    freshHome(async ({ page, folder, out }) => {
      const { tabId } = await firstSession(page, folder, out);
      // Each chord's byte as the tool names it; none opens anything of the window.
      const chords = [
        ['Control+K', 0x0b],
        ['Control+B', 0x02],
        ['Control+N', 0x0e],
        ['Control+P', 0x10],
        ['Control+J', 0x0a],
        ['Control+L', 0x0c],
        ['Control+R', 0x12],
        ['Control+A', 0x01],
        ['Control+E', 0x05],
        ['Control+Backslash', 0x1c],
      ];
      for (const [chord, byte] of chords) {
        await page.keyboard.press(chord);
        const row = `key: 0x${byte.toString(16).padStart(2, '0')}`;
        await waitScreen(page, tabId, hasRow(row), `${chord} in the tool`);
      }
      assert.equal(await page.getByRole('dialog').count(), 0, 'no palette and no new-session dialog');
      assert.equal(await page.locator('.sb-root.collapsed').count(), 0, 'the sidebar stays');
      assert.equal(await page.getByTestId('pane').count(), 1, 'no pane was added');

      // The window's chords in a terminal take Shift; the tool gets nothing of them.
      const keyRows = (rows) => rows.filter((r) => r.startsWith('key: 0x')).length;
      const before = keyRows(await waitScreen(page, tabId, () => true, 'the screen'));
      await page.keyboard.press('Control+Shift+B');
      await page.locator('.sb-root.collapsed').waitFor();
      await page.getByRole('button', { name: '展开侧边栏 (Ctrl+B)' }).click();
      await page.locator('.sb-root.collapsed').waitFor({ state: 'detached' });
      await hostOf(page, tabId).click();
      await page.keyboard.press('Control+Shift+K');
      await page.getByRole('dialog').getByText('命令面板与快速跳转').waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await hostOf(page, tabId).click();
      await page.keyboard.type('still here');
      await page.keyboard.press('Enter');
      const rows = await waitScreen(page, tabId, hasRow('line: still here'), 'the line after the chords');
      assert.equal(keyRows(rows), before, 'a window chord reached the tool');
    }));
});
