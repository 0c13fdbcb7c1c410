// Scheduled tasks end to end, through the task centre's own controls: a
// built-in to-do count created, saved and run at once succeeds with its
// counts; a delivery task run at once waits for approval with its dangerous
// items, is approved once, and its delivery (the stand-in agy as implementer
// and reviewer) is carried to its end and opens from the run. A task row that
// no longer reads stops only itself and is deleted from its own card.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DELIVERY_ITEM, exe, git, Kovra, launchBrowser, pendingCount, waitFor, withDeliveryProject, withProjectPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

/** The project's markers: two counted files, and files the count passes over. */
function addMarkers(folder) {
  mkdirSync(join(folder, 'docs'));
  mkdirSync(join(folder, 'node_modules', 'x'), { recursive: true });
  writeFileSync(join(folder, 'src', 'main.ts'), '// TODO one\n// TODOTODO and todo, FIXME\n');
  writeFileSync(join(folder, 'docs', 'notes.md'), '- TODO write the notes\n');
  writeFileSync(join(folder, 'src', 'plain.txt'), 'TODO not a source file\n');
  writeFileSync(join(folder, 'node_modules', 'x', 'index.js'), '// TODO vendored\n');
  writeFileSync(join(folder, '.gitignore'), 'node_modules/\n');
  git(folder, 'add', '-A');
  git(folder, 'commit', '-q', '-m', 'markers');
}

/** Fills the editor's common fields and saves; the list shows the task afterwards. */
async function saveTask(page, name, fill) {
  const center = page.getByTestId('task-center');
  await center.getByRole('button', { name: '新建任务', exact: true }).click();
  const editor = center.getByTestId('task-editor');
  await editor.waitFor();
  await editor.getByLabel('任务名称', { exact: true }).fill(name);
  await editor.getByLabel('时区（IANA）', { exact: true }).fill('Asia/Shanghai');
  await fill(editor);
  await editor.getByTestId('preview-line').filter({ hasText: /^下次计划　\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Asia\/Shanghai$/ }).waitFor();
  await editor.getByRole('button', { name: '保存任务' }).click();
  await editor.waitFor({ state: 'detached' });
  const card = center.getByTestId('task-card').filter({ hasText: name });
  await card.waitFor();
  return card;
}

/** Runs SQL on the application's scheduler.sqlite as another program would, waiting out its locks. */
function schedulerSql(app, sql) {
  const out = spawnSync('sqlite3', ['-cmd', '.timeout 10000', join(app.home, 'cfg', 'kovra', 'scheduler.sqlite'), sql], { encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout.trim();
}

/** The history's card of the run that "立即运行" opened, once it has `status`. */
async function runReaching(page, status, timeoutMs = 30000) {
  const run = page.getByTestId('run-card').first();
  await run.getByTestId('run-details').waitFor();
  try {
    await waitFor(async () => (await run.getAttribute('data-status')) === status, `the run ${status}`, timeoutMs);
  } catch (err) {
    err.message += `\n--- run card ---\n${await run.textContent()}`;
    throw err;
  }
  return run;
}

describe('scheduled tasks', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a to-do count and an approved delivery run from the task centre', { timeout: 180000 }, async () => {
    await withDeliveryProject(browser, async ({ page, folder }) => {
      addMarkers(folder);

      await page.getByRole('button', { name: '自动化任务' }).first().click();
      const center = page.getByTestId('task-center');
      await center.getByText('还没有计划任务').waitFor();

      // The built-in count: the defaults name the project as its folder.
      const todo = await saveTask(page, '统计待办', async (editor) => {
        assert.equal(await editor.getByLabel('工作目录（绝对路径，项目根或项目内子目录）').inputValue(), folder);
      });
      assert.match(await todo.textContent(), /只读待办统计/);
      assert.match(await todo.textContent(), /每天 09:00 Asia\/Shanghai　下次运行 /);
      await todo.getByRole('button', { name: '立即运行' }).click();
      const counted = await runReaching(page, 'succeeded');
      assert.equal(await counted.getByTestId('run-detail').textContent(), '检查 2 个源码和文档文件，TODO 4 处，FIXME 1 处，跳过 0 项');
      assert.match(await counted.textContent(), /成功/);
      assert.match(await counted.textContent(), /偏差 晚 /);
      // A succeeded run is a result that waits in 待处理 until it is read.
      await waitFor(async () => (await pendingCount(page)) === 1, 'the count with the finished run');

      // The delivery: prepared, then waiting for the user with its dangerous items.
      await center.getByRole('button', { name: /^计划任务/ }).click();
      const delivery = await saveTask(page, '夜间交付', async (editor) => {
        await editor.getByLabel('执行方式', { exact: true }).selectOption('delivery');
        await editor.getByLabel('目标', { exact: true }).fill('在 src/a.txt 记一行');
        await editor.getByLabel('允许改动的相对路径（每行一项，目录以 / 结尾）').fill('src/');
        await editor.getByLabel('验收命令（JSON 参数数组）').fill('[["sh", "-c", "true"]]');
        await editor.getByLabel('验收标准（每行一项）').fill(DELIVERY_ITEM);
      });
      assert.match(await delivery.textContent(), /逐次确认交付/);
      await delivery.getByRole('button', { name: '立即运行' }).click();
      const waitingRun = await runReaching(page, 'pending');
      assert.match(await waitingRun.textContent(), /待确认/);
      assert.equal(await waitingRun.getByTestId('run-detail').textContent(), '后台交付需要逐次确认');
      assert.match(await waitingRun.getByTestId('run-request').textContent(), /本次执行内容（不自动提交）/);
      const approve = waitingRun.getByRole('button', { name: '仅确认本次执行' });
      const flags = await waitingRun.getByTestId('run-flag').all();
      assert.ok(flags.length > 0, 'the shell command is a dangerous item');
      assert.equal(await approve.isDisabled(), true);
      // The run to approve counts too, until it is approved.
      await waitFor(async () => (await pendingCount(page)) === 2, 'the count with the run to approve');
      for (const box of flags) await box.check();
      await approve.click();
      await waitFor(async () => (await pendingCount(page)) === 1 || (await waitingRun.getAttribute('data-status')) === 'succeeded', 'the approved run off the count');

      // Approved once: the run carries its delivery to the end and opens it.
      const done = await runReaching(page, 'succeeded', 120000);
      const details = done.getByTestId('run-details');
      const id = (await details.textContent()).match(/运行编号　([0-9a-f]{32})/)[1];
      assert.match(await details.textContent(), new RegExp(`交付编号　${id}`));
      assert.match(await details.textContent(), /仓库基线　[0-9a-f]{40}/);

      // The history lists the runs newest first; an opened run moves to the top.
      const names = () => center.getByTestId('run-card').evaluateAll((cards) => cards.map((c) => c.querySelector('strong')?.textContent));
      await done.getByRole('button', { name: '收起' }).click();
      assert.deepEqual(await names(), ['夜间交付', '统计待办']);
      await center.getByTestId('run-card').nth(1).getByRole('button', { name: '详情' }).click();
      assert.deepEqual(await names(), ['统计待办', '夜间交付']);
      await center.getByTestId('run-card').first().getByRole('button', { name: '收起' }).click();
      assert.deepEqual(await names(), ['夜间交付', '统计待办']);

      // Both results wait in 待处理; reading one leaves the other.
      await waitFor(async () => (await pendingCount(page)) === 2, 'the count with both finished runs');
      await page.getByRole('button', { name: '2 个待处理事项' }).first().click();
      const inbox = page.getByTestId('pending-dialog');
      const finished = inbox.getByTestId('pending-item').filter({ hasText: '夜间交付' });
      assert.match(await finished.textContent(), /demo-project · 任务已完成/);
      await finished.getByText('查看结果').click();
      await inbox.waitFor({ state: 'detached' });
      assert.equal(await pendingCount(page), 1);
      const reopened = center.getByTestId('run-card').first();
      await reopened.getByTestId('run-details').waitFor();
      await reopened.getByRole('button', { name: '查看交付结果' }).click();
      const report = page.locator(`[data-testid=delivery-task]`).first();
      await report.waitFor();
      assert.equal(await report.getAttribute('data-stage'), 'ready');
    });
  });

  test('a task row that no longer reads stops only itself and is deleted from its card', { timeout: 120000 }, async () => {
    const app = new Kovra();
    await withProjectPage(browser, app, async ({ page }) => {
      await page.getByRole('button', { name: '自动化任务' }).first().click();
      const center = page.getByTestId('task-center');
      await center.getByText('还没有计划任务').waitFor();
      const todo = await saveTask(page, '统计待办', async () => {});
      const id = schedulerSql(app, 'SELECT id FROM tasks');
      assert.match(id, /^[0-9a-f]{32}$/);

      // Outside the window: a damaged row of another project, and the saved
      // task made due two seconds from now.
      const at = Date.now() + 2000;
      schedulerSql(
        app,
        `INSERT INTO tasks VALUES('bad','/elsewhere',0,'{"id":"bad"}');` +
          `UPDATE tasks SET due=${at}, data=json_set(data,'$.nextAt',${at}) WHERE id='${id}';`,
      );

      // The damaged row shows with the reader's text, beside the task.
      const bad = center.getByTestId('unreadable-task');
      await bad.waitFor();
      assert.equal(await bad.getByText(/^任务编号/).textContent(), '任务编号　bad');
      assert.equal(await bad.getByText(/^读取失败/).textContent(), '读取失败　missing field `version` at line 1 column 12');
      assert.equal(await center.getByTestId('tasks-load-error').count(), 0);
      await todo.waitFor();

      // The due task fires on time all the same.
      await center.getByRole('button', { name: /^运行历史/ }).click();
      const run = center.getByTestId('run-card').filter({ hasText: '统计待办' });
      await waitFor(async () => (await run.count()) === 1 && (await run.getAttribute('data-status')) === 'succeeded', 'the fired run', 30000);
      assert.ok(!app.stderr.includes('调度失败'), app.stderr);

      // Deleted through its own confirmation: that row goes, the task stays.
      await center.getByRole('button', { name: /^计划任务/ }).click();
      await bad.getByRole('button', { name: '删除' }).click();
      await bad.getByRole('button', { name: '确认删除记录' }).click();
      await bad.waitFor({ state: 'detached' });
      assert.equal(schedulerSql(app, 'SELECT id FROM tasks'), id);
      await center.getByTestId('task-card').filter({ hasText: '统计待办' }).waitFor();
    });
  });
});
