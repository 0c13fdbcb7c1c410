// A day's work on one fresh home through the window's own controls: a
// project added with the index on, an agy session, a file edited by another
// program and found by the index helper with the file list never opened, a
// delivery typed key by key that pauses once, is resumed and commits, its
// one review card approved and its result read, then a quit and a restart
// that keep the project, the delivery and the card.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  DELIVERY_ITEM,
  Kovra,
  addProjectFromWelcome,
  closeLiveTab,
  exe,
  freePort,
  git,
  initRepo,
  launchBrowser,
  pendingCount,
  sleep,
  startDeliveryFromPanel,
  startSession,
  symbolNames,
  waitFor,
  waitStage,
} from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const GOAL = '在 src/a.txt 记一行';
const TITLE = `自动交付 · ${GOAL}`;

describe('a day of work', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('index, session, delivery, review and restart on one home', { timeout: 300000 }, async () => {
    const app = new Kovra({
      indexEnabled: true,
      agyPath: fileURLToPath(new URL('./tools/fake-agy', import.meta.url)),
      hookPort: await freePort(),
    });
    const folder = join(app.home, 'day-project');
    mkdirSync(folder);
    initRepo(folder);
    git(folder, 'config', 'user.name', 'T');
    git(folder, 'config', 'user.email', 't@example.invalid');
    const source = join(folder, 'src', 'app.ts');
    writeFileSync(source, 'export function firstFunction() {\n  return 1;\n}\n');
    git(folder, 'add', '-A');
    git(folder, 'commit', '-q', '-m', 'app');
    app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
    app.env.FAKE_AGY_WRITE = 'src/a.txt';
    app.env.FAKE_AGY_ITEMS = DELIVERY_ITEM;
    app.env.FAKE_AGY_FAIL_ONCE = join(app.home, 'implementer-gave-up');

    const errors = [];
    let page;
    // One browser profile for both runs, as the window keeps its own storage.
    const profile = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const open = async () => {
      rmSync(app.urlFile, { force: true });
      const url = await app.start();
      page = await profile.newPage();
      page.on('pageerror', (err) => errors.push(err.message));
      await page.goto(url);
    };
    // The review inbox of the shown project and its cards.
    const reviewCards = async () => {
      await page.getByRole('button', { name: '审核收件箱', exact: true }).first().click();
      const inbox = page.getByRole('region', { name: '审核收件箱' });
      await inbox.waitFor();
      await inbox.getByRole('article').first().waitFor();
      return inbox.getByRole('article');
    };

    try {
      await open();
      await addProjectFromWelcome(page, folder);
      await startSession(page);
      assert.equal(await page.getByRole('tab', { name: '文件' }).getAttribute('aria-selected'), 'false');

      // Another program edits a file; the index follows without the file list.
      await waitFor(() => symbolNames(app, folder, 'firstFunction').includes('firstFunction'), 'the first scan', 60000);
      await sleep(1000);
      writeFileSync(source, 'export function firstFunction() {\n  return 1;\n}\n\nexport function addedAtNoon() {\n  return 2;\n}\n');
      await waitFor(() => symbolNames(app, folder, 'addedAtNoon').includes('addedAtNoon'), 'the edit in the index', 5000);
      assert.equal(await page.getByTestId('file-tree').count(), 0);

      // The delivery: its implementer gives up once, the task pauses and is resumed.
      const { drawer, card } = await startDeliveryFromPanel(page, GOAL);
      await waitStage(card, 'paused');
      assert.equal(await card.getByTestId('delivery-stage').textContent(), '已暂停');
      // The task is paused before its run lets it go ("此任务正在运行"): a refused resume is asked again.
      const resume = card.getByRole('button', { name: '恢复' });
      await waitFor(async () => {
        if ((await card.getAttribute('data-stage')) !== 'paused') return true;
        if (await resume.isEnabled().catch(() => false)) await resume.click().catch(() => {});
        await sleep(500);
        return false;
      }, 'the resumed task', 30000);
      await waitStage(card, 'completed');
      assert.equal(await card.getByTestId('delivery-stage').textContent(), '已提交');
      await card.getByText('打开任务产物').click();
      const commit = await card.getByTestId('delivery-artifacts').locator('details', { hasText: '本地提交' }).locator('pre').textContent();
      assert.match(git(folder, 'log', '-1', '--format=%B', commit.trim().split(/\s/)[0]), /KOVRA-Delivery:/);
      await page.locator('[data-testid=engineering-capsule]').click();
      await drawer.waitFor({ state: 'detached' });

      // One card for the task, its reason and stage in words; approved.
      const cards = await reviewCards();
      assert.equal(await cards.count(), 1);
      const review = cards.first();
      assert.equal(await review.getAttribute('aria-label'), TITLE);
      const text = await review.textContent();
      assert.match(text, /待审核/);
      assert.match(text, /已通过验收和独立审核，已提交至本地任务分支/);
      assert.match(text, /阶段 已提交/);
      assert.doesNotMatch(text, /阶段 completed|任务暂停/);
      await review.getByRole('button', { name: '批准' }).click();
      await review.getByRole('status').filter({ hasText: '已记录批准，未合并。' }).waitFor();
      assert.match(await review.textContent(), /已批准/);

      // The finished delivery waits in 待处理 until it is looked at.
      assert.equal(await pendingCount(page), 1);
      await page.getByRole('button', { name: '1 个待处理事项' }).first().click();
      const pending = page.getByTestId('pending-dialog');
      const items = pending.getByTestId('pending-item');
      await items.first().waitFor();
      assert.equal(await items.count(), 1);
      assert.match(await items.first().textContent(), /day-project · 交付已完成/);
      await items.first().getByText('查看结果').click();
      await pending.waitFor({ state: 'detached' });
      await page.locator('[data-testid=delivery-task][data-stage=completed]').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[data-testid=delivery-task]').waitFor({ state: 'detached' });
      await waitFor(async () => (await pendingCount(page)) === 0, 'the inbox count after reading');

      // Quit from the window, after closing the live session.
      await page.locator(`[data-testid="project-${folder}"] .sb-tab`).first().click();
      await closeLiveTab(page);
      await page.getByTestId('project-home').waitFor();
      const before = new URL(page.url()).host;
      await page.getByTestId('quit').click();
      const exit = await Promise.race([app.exited, sleep(20000).then(() => null)]);
      assert.ok(exit, 'the application did not end');
      assert.equal(exit.code, 0);
      await page.close();

      // The restart keeps the origin, the project, its delivery, the approved card and the read result.
      await open();
      assert.equal(new URL(page.url()).host, before);
      const project = page.locator(`[data-testid="project-${folder}"] .sb-project button`).first();
      await project.waitFor();
      await project.click();
      const again = await reviewCards();
      assert.equal(await again.count(), 1);
      assert.equal(await again.first().getAttribute('aria-label'), TITLE);
      assert.match(await again.first().textContent(), /已批准/);
      await project.click();
      await startSession(page);
      await page.locator('[data-testid=engineering-capsule]').click();
      const tasks = page.getByTestId('session-drawer').getByTestId('delivery-task');
      await tasks.first().waitFor();
      assert.equal(await tasks.count(), 1);
      assert.equal(await tasks.first().getAttribute('data-stage'), 'completed');
      // The result read before the restart stays read.
      const read = JSON.parse(await page.evaluate(() => localStorage.getItem('kovra.readResults.v1')));
      assert.equal(read.length, 1);
      assert.match(read[0], /^delivery:[0-9a-f]+:completed$/);
      assert.equal(await pendingCount(page), 0);
      assert.deepEqual(errors, []);
    } catch (err) {
      if (app.stderr) err.message += `\n--- kovra stderr ---\n${app.stderr.slice(-4000)}`;
      throw err;
    } finally {
      await profile.close().catch(() => {});
      await app.stop();
    }
  });
});
