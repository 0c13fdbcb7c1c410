// A delivery task whose program is killed while the implementer codes: after
// a restart the task is paused with the crash text, and its resume codes
// again in the same worktree. The implementer is the scriptable fake tool
// standing in for agy, sleeping until it is killed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Kovra, build, connectBridge, exe, launchBrowser, waitFor } from './harness.mjs';

const fakeTool = join(build, 'tests', 'kovra-fake-tool');
const skip = !process.env.DISPLAY
  ? 'needs a display (xvfb-run)'
  : !existsSync(exe) || !existsSync(fakeTool)
    ? 'the executable and the fake tool are not built'
    : false;

function git(folder, ...args) {
  const r = spawnSync('git', ['-C', folder, '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', ...args], {
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// The fake implementer's runs so far, one parsed line each.
function runsOf(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

function killQuietly(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

describe('delivery restore', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('killed while coding: paused after the restart, resumed in the same worktree', { timeout: 120000 }, async () => {
    const bin = mkdtempSync(join(tmpdir(), 'kovra-e2e-agy-'));
    const agy = join(bin, 'agy');
    const records = join(bin, 'runs.jsonl');
    copyFileSync(fakeTool, agy);
    spawnSync('chmod', ['+x', agy]);
    writeFileSync(join(bin, 'agy.fake.json'), JSON.stringify({ record: records, readStdin: false, sleepMs: 600000 }));

    const app = new Kovra({ agyPath: agy });
    const project = join(app.home, 'demo-project');
    mkdirSync(join(project, 'src'), { recursive: true });
    writeFileSync(join(project, 'src', 'a.txt'), 'one\n');
    git(project, 'init', '-q', '-b', 'main');
    git(project, 'add', '-A');
    git(project, 'commit', '-q', '-m', 'first');

    // Opens the window's page and a bridge of the test's own.
    const open = async () => {
      rmSync(app.urlFile, { force: true });
      const url = await app.start();
      const page = await browser.newPage();
      await page.goto(url);
      return { page, bridge: await connectBridge(page) };
    };
    const taskOf = async (bridge, id) => {
      const answer = await bridge.invoke('auto_delivery_list', { projectPath: project });
      assert.equal(answer.ok, true, answer.error);
      return answer.value.find((t) => t.id === id);
    };
    const coding = (bridge, id, count) =>
      waitFor(
        async () => runsOf(records).length >= count && (await taskOf(bridge, id))?.stage === 'coding' && (await taskOf(bridge, id)),
        `run ${count} of the implementer`,
        60000,
      );

    let page;
    try {
      const first = await open();
      page = first.page;
      const started = await first.bridge.invoke('auto_delivery_start', {
        projectPath: project,
        sourcePath: project,
        request: { goal: '把 a.txt 改成 two', scope: ['src/'], commands: [['git', 'status']], autoCommit: false },
      });
      assert.equal(started.ok, true, started.error);
      assert.equal(started.value.stage, 'queued');
      const id = started.value.id;
      const worktree = (await coding(first.bridge, id, 1)).worktree;
      assert.ok(worktree, 'the task has its worktree');
      assert.equal(runsOf(records)[0].cwd, worktree);

      // The program dies; its implementer is ended by hand, as the text asks.
      app.child.kill('SIGKILL');
      await app.exited;
      killQuietly(runsOf(records)[0].pid);
      await page.close();

      const second = await open();
      page = second.page;
      const paused = await waitFor(async () => {
        const t = await taskOf(second.bridge, id);
        return t?.stage === 'paused' && t;
      }, 'the restored stage');
      assert.equal(paused.detail, '应用异常退出。请确认原编码或验收进程已结束，再恢复任务。');

      const resumed = await second.bridge.invoke('auto_delivery_resume', { id });
      assert.equal(resumed.ok, true, resumed.error);
      assert.equal(resumed.value.stage, 'queued');
      const again = await coding(second.bridge, id, 2);
      assert.equal(again.worktree, worktree);
      assert.equal(runsOf(records)[1].cwd, worktree);
      const listed = git(project, 'worktree', 'list', '--porcelain')
        .split('\n')
        .filter((line) => line.startsWith('branch refs/heads/kovra/delivery-'));
      assert.deepEqual(listed, [`branch refs/heads/kovra/delivery-${id}`]);
    } catch (err) {
      if (app.stderr) err.message += `\n--- kovra stderr ---\n${app.stderr.slice(-4000)}`;
      throw err;
    } finally {
      await page?.close().catch(() => {});
      await app.stop();
      for (const run of runsOf(records)) killQuietly(run.pid);
      rmSync(bin, { recursive: true, force: true });
    }
  });
});
