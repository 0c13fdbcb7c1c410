// The built phone page in headless Chromium against the fake gateway:
// connect with the token, list, attach and mirror a terminal, type, reload
// and reconnect.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { findChromium } from '../../tests/e2e/harness.mjs';
import { FakeGateway } from './fake-gateway.mjs';

const buildDir = process.env.KOVRA_BUILD_DIR || fileURLToPath(new URL('../../build', import.meta.url));
const page = process.env.KOVRA_MOBILE_PAGE || `${buildDir}/mobile/dist/mobile.html`;

const TOKEN = 'tok-3f9a';
const tabs = [
  { model: '', projectPath: '/w/demo', sessionId: 'sess-aaaaaaaa-1', status: 'working', tabId: 't1', title: '修复登录', worktreeBranch: '', worktreePath: '' },
  { model: '', projectPath: '/w/demo', sessionId: 'sess-bbbbbbbb-2', status: 'exited', tabId: 't2', title: '旧会话', worktreeBranch: '', worktreePath: '' },
];

let gw, browser;
/** The script errors of every page, checked at the end. */
const phones = [];

before(async () => {
  assert.ok(existsSync(page), `the phone page is not built: ${page} (build the kovra_assets target)`);
  gw = await new FakeGateway({ page, token: TOKEN, tabs }).start();
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  // Without WebGL the terminal falls back to its DOM renderer, whose rows the test reads.
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [...(root ? ['--no-sandbox'] : []), '--disable-webgl', '--disable-3d-apis'],
  });
});

after(async () => {
  assert.deepEqual(phones.flat(), [], 'script errors in the page');
  await browser?.close();
  await gw?.stop();
});

async function phone() {
  const context = await browser.newContext({ viewport: { width: 390, height: 760 }, hasTouch: true });
  const p = await context.newPage();
  const dialogs = [];
  const errors = [];
  p.on('pageerror', (e) => errors.push(String(e)));
  phones.push(errors);
  p.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  return { context, page: p, dialogs };
}

const terminalText = (p) => p.locator('#term-box .xterm-rows').innerText();

async function waitForTerminal(p, text) {
  await p.waitForFunction(
    (t) => document.querySelector('#term-box .xterm-rows')?.textContent?.includes(t),
    text,
    { timeout: 20000, polling: 100 },
  );
}

const lastConn = () => gw.connCount;

describe('phone page against the gateway', () => {
  it('serves a Chinese page titled for the gateway', async () => {
    const { context, page: p } = await phone();
    await p.goto(gw.url());
    assert.equal(await p.title(), 'KOVRA 移动端网关');
    assert.equal(await p.locator('html').getAttribute('lang'), 'zh-CN');
    await p.getByText('还没有保存的连接，在下面新增一个').waitFor();
    await context.close();
  });

  it('a wrong token ends on the connection screen without retrying', async () => {
    const { context, page: p, dialogs } = await phone();
    await p.goto(gw.url());
    await p.locator('input[name=addr]').fill(gw.wsUrl());
    await p.locator('input[name=token]').fill(TOKEN.toUpperCase());
    const before = gw.connCount;
    await p.getByRole('button', { name: '保存并连接' }).click();
    await gw.waitFor(() => gw.connCount > before && gw.of(gw.connCount, 'hello').length, 'the hello');
    assert.equal(gw.of(gw.connCount, 'hello')[0].token, TOKEN.toUpperCase());
    await p.getByText('已保存的连接').waitFor();
    await new Promise((r) => setTimeout(r, 2500));
    assert.deepEqual(dialogs, ['错误：鉴权失败']);
    assert.equal(gw.connCount, before + 1, 'no reconnection after an authentication error');
    assert.equal(await p.evaluate(() => localStorage.getItem('kovra-session')), null);
    await context.close();
  });

  it('connects, mirrors a terminal, types, survives a reload and a lost network', async () => {
    const { context, page: p } = await phone();
    await p.goto(gw.url());

    // Connect with the token.
    await p.locator('input[name=addr]').fill(gw.wsUrl());
    await p.locator('input[name=token]').fill(TOKEN);
    await p.getByRole('button', { name: '保存并连接' }).click();
    const first = await gw.waitFor(() => gw.of(lastConn(), 'list').length && lastConn(), 'list after hello');
    assert.deepEqual(gw.of(first)[0], { type: 'hello', token: TOKEN });
    assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('kovra-conns'))), [{ name: '', addr: gw.wsUrl(), token: TOKEN }]);

    // The session list: the running tab, the exited one, the project and the quota.
    await p.getByText('活动会话（点击进入实时镜像）').waitFor();
    await p.getByText('修复登录').waitFor();
    await p.getByText('demo · 点击恢复').waitFor();
    await p.getByText('Gemini 5h').waitFor();

    // Attach: a size first, then the attach; the snapshot and live output appear.
    gw.output('t1', 'RING-LINE\r\n');
    await p.locator('.row[data-tab=t1]').click();
    await gw.waitFor(() => gw.of(first, 'attach').length, 'attach');
    const order = gw.of(first).map((m) => m.type).filter((t) => t === 'resize' || t === 'attach');
    assert.equal(order[0], 'resize');
    assert.equal(order.indexOf('attach'), order.length - 1);
    const resize = gw.of(first, 'resize')[0];
    assert.equal(resize.tabId, 't1');
    assert.ok(resize.cols > 20 && resize.rows > 5, JSON.stringify(resize));
    await waitForTerminal(p, 'SNAP t1');
    await waitForTerminal(p, '早前的问题');
    gw.output('t1', 'LIVE-OUTPUT 你好\r\n');
    await waitForTerminal(p, 'LIVE-OUTPUT 你好');

    // Typing through the input bar, then a key of the key bar.
    await p.locator('#term-input').fill('echo hi');
    await p.locator('#term-input').press('Enter');
    await gw.waitFor(() => gw.of(first, 'input').length >= 2, 'two inputs');
    const typed = gw.of(first, 'input').map((m) => Buffer.from(m.data, 'base64').toString('utf8'));
    assert.deepEqual(typed.slice(0, 2), ['echo hi', '\r']);
    await waitForTerminal(p, 'echo hi');
    await p.getByRole('button', { name: 'Ctrl-C' }).click();
    await gw.waitFor(() => gw.of(first, 'input').some((m) => m.data === 'Aw=='), 'Ctrl-C');

    // Reload: the page comes back to the same tab on a new connection.
    await p.reload();
    const second = await gw.waitFor(() => lastConn() > first && gw.of(lastConn(), 'attach').length && lastConn(), 're-attach after reload');
    assert.equal(gw.of(second, 'hello')[0].token, TOKEN);
    assert.equal(gw.of(second, 'attach')[0].tabId, 't1');
    await waitForTerminal(p, 'SNAP t1');
    await waitForTerminal(p, 'echo hi');

    // A lost network: the bar shows, the page reconnects and re-attaches.
    gw.dropAll();
    await p.getByText('连接已断开，正在重连…').waitFor();
    const third = await gw.waitFor(() => lastConn() > second && gw.of(lastConn(), 'attach').length && lastConn(), 're-attach after reconnect');
    assert.equal(gw.of(third, 'attach')[0].tabId, 't1');
    await p.getByText('连接已断开，正在重连…').waitFor({ state: 'hidden' });
    gw.output('t1', 'AFTER-RECONNECT\r\n');
    await waitForTerminal(p, 'AFTER-RECONNECT');
    assert.ok((await terminalText(p)).includes('AFTER-RECONNECT'));

    // Back detaches; the list shows again.
    await p.getByRole('button', { name: '‹' }).click();
    await gw.waitFor(() => gw.of(third, 'detach').length, 'detach');
    await p.getByText('活动会话（点击进入实时镜像）').waitFor();
    await context.close();
  });

  it('a session opened elsewhere (close code 4000) ends for good, also after a reload', async () => {
    const { context, page: p } = await phone();
    await connect(p);
    await p.locator('.row[data-tab=t1]').click();
    await gw.waitFor(() => gw.of(lastConn(), 'attach').length, 'attach');
    assert.ok(await p.evaluate(() => localStorage.getItem('kovra-session')));
    const count = gw.connCount;
    gw.closeAll(4000);
    await p.getByText('连接已在别处打开（另一标签页/App），本页已断开').waitFor();
    await p.getByText('已保存的连接').waitFor();
    assert.equal(await p.evaluate(() => localStorage.getItem('kovra-session')), null);
    await p.reload();
    await p.getByText('已保存的连接').waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(gw.connCount, count, 'nothing reconnects');
    await context.close();
  });

  it('mirrors a desktop window over its video link and sends taps', async () => {
    const { context, page: p } = await phone();
    // A JPEG picture made by the browser itself.
    const b64 = await p.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 200;
      const g = c.getContext('2d');
      g.fillStyle = '#c33';
      g.fillRect(0, 0, 320, 200);
      return c.toDataURL('image/jpeg', 0.9).split(',')[1];
    });
    gw.jpeg = { width: 320, height: 200, bytes: Buffer.from(b64, 'base64') };
    await connect(p);
    const conn = lastConn();
    await p.getByRole('button', { name: '远控' }).click();
    await p.getByText('选择要镜像的窗口（点击开始）').waitFor();
    await p.getByText('已最小化').waitFor();
    await p.getByText('编辑器窗口').click();
    const start = (await gw.waitFor(() => gw.of(conn, 'remoteStart')[0], 'remoteStart'));
    assert.equal(start.hwnd, 1001);
    assert.equal(start.quality, 'auto');
    assert.equal(typeof start.h264, 'boolean');
    // The video link said hello with the same link id before the start.
    const videoHello = gw.requests.find((r) => r.msg.type === 'hello' && r.msg.kind === 'video' && r.msg.link === start.link);
    assert.ok(videoHello, 'a video hello with the link of remoteStart');
    assert.notEqual(videoHello.conn, conn);
    await p.waitForFunction(() => document.querySelector('#remote-stage canvas')?.width === 320, null, { timeout: 20000 });
    await p.getByText(/^GPU JPEG 自动·… 捕0 发0 收/).waitFor();
    // A tap in the middle of the picture lands in the middle of the frame.
    const box = await p.locator('#remote-stage').boundingBox();
    await p.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const tap = await gw.waitFor(() => gw.of(conn, 'remoteInput')[0], 'a tap');
    assert.equal(tap.kind, 'tap');
    assert.deepEqual([tap.fw, tap.fh], [320, 200]);
    assert.ok(Math.abs(tap.x - 160) <= 2 && Math.abs(tap.y - 100) <= 2, JSON.stringify(tap));
    // Ctrl applies to the next key only.
    await p.getByRole('button', { name: 'Ctrl', exact: true }).click();
    await p.getByRole('button', { name: 'Esc', exact: true }).click();
    await p.getByRole('button', { name: 'Tab', exact: true }).click();
    await gw.waitFor(() => gw.of(conn, 'remoteKey').length >= 2, 'two keys');
    assert.deepEqual(gw.of(conn, 'remoteKey').map((k) => [k.key, k.mods]), [['esc', 1], ['tab', 0]]);
    await p.getByRole('button', { name: '‹' }).click();
    await gw.waitFor(() => gw.of(conn, 'remoteStop').length, 'remoteStop');
    await context.close();
  });

  it('browses the desktop folders, shows a file and downloads it in chunks', async () => {
    gw.fsEnabled = true;
    const text = 'const 问候 = "你好";\nexport default 问候;\n';
    gw.files.set('/w/hello.ts', text);
    const { context, page: p } = await phone();
    await connect(p);
    const conn = lastConn();
    await p.getByRole('button', { name: '文件', exact: true }).click();
    await p.getByText('此电脑').waitFor();
    await p.locator('#s-files .row', { hasText: '▸ /' }).click();
    await p.locator('#s-files .row', { hasText: '▸ w' }).click();
    assert.deepEqual(gw.of(conn, 'fsWatch').map((m) => m.path), ['/', '/w']);
    await p.locator('#s-files .row', { hasText: '· hello.ts' }).locator('.name').click();
    await p.locator('#fileview').getByText('export default').waitFor();
    await p.locator('#fileview').getByRole('button', { name: '‹ 返回' }).click();
    await p.locator('#s-files .row', { hasText: '· hello.ts' }).getByRole('button', { name: '⋯' }).click();
    const download = p.waitForEvent('download');
    await p.getByRole('button', { name: '下载' }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), 'hello.ts');
    const { readFile } = await import('node:fs/promises');
    assert.equal(await readFile(await file.path(), 'utf8'), text);
    assert.deepEqual(gw.of(conn, 'fsDownload'), [{ type: 'fsDownload', reqId: 'dl1', path: '/w/hello.ts' }]);
    await p.getByText('已开始下载：hello.ts').waitFor();
    // Leaving the manager stops the watch.
    await p.getByRole('button', { name: '‹' }).click();
    await gw.waitFor(() => gw.of(conn).at(-1)?.type === 'fsUnwatch', 'fsUnwatch');
    gw.fsEnabled = false;
    await context.close();
  });

  it('saves an edited file with the line breaks it had', async () => {
    gw.fsEnabled = true;
    gw.files.set('/w/crlf.txt', 'one\r\ntwo\r\n');
    gw.files.set('/w/lf.txt', 'one\ntwo\n');
    const { context, page: p } = await phone();
    await connect(p);
    await p.getByRole('button', { name: '文件', exact: true }).click();
    await p.locator('#s-files .row', { hasText: '▸ /' }).click();
    await p.locator('#s-files .row', { hasText: '▸ w' }).click();
    for (const [name, saved] of [
      ['crlf.txt', 'one!\r\ntwo\r\n'],
      ['lf.txt', 'one!\ntwo\n'],
    ]) {
      await p.locator('#s-files .row', { hasText: `· ${name}` }).getByRole('button', { name: '⋯' }).click();
      await p.getByRole('button', { name: '编辑' }).click();
      const area = p.locator('#editor textarea');
      await p.waitForFunction(() => !document.querySelector('#editor textarea').disabled);
      await area.evaluate((t) => t.setSelectionRange(3, 3));
      await area.pressSequentially('!');
      await p.locator('#editor').getByRole('button', { name: '保存' }).click();
      await gw.waitFor(() => gw.files.get(`/w/${name}`).includes('!'), 'the save');
      assert.equal(gw.files.get(`/w/${name}`), saved, name);
      await p.locator('#editor').getByRole('button', { name: '‹ 返回' }).click();
    }
    gw.fsEnabled = false;
    await context.close();
  });

  it('a file viewed from the reference browser lies above it and goes back to it', async () => {
    gw.files.set('/w/view.ts', 'export const shown = 1;\n');
    const { context, page: p } = await phone();
    await connect(p);
    const conn = lastConn();
    await p.locator('.row[data-tab=t1]').click();
    await gw.waitFor(() => gw.of(conn, 'attach').length, 'attach');
    await p.getByRole('button', { name: '＋', exact: true }).click();
    await p.getByRole('button', { name: '引用目录' }).click();
    const row = p.locator('#modal .row', { hasText: '· view.ts' });
    await row.getByRole('button', { name: '查看' }).click();
    const view = p.locator('#fileview');
    await view.getByText('export const shown').waitFor();
    // What a finger on the view's back button touches is the button itself.
    const back = view.getByRole('button', { name: '‹ 返回' });
    const box = await back.boundingBox();
    const touched = await p.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('#fileview'), [box.x + box.width / 2, box.y + box.height / 2]);
    assert.equal(touched, true, 'the reference browser covers the file view');
    await back.click();
    await view.waitFor({ state: 'hidden' });
    await row.getByRole('button', { name: '引用' }).click();
    const typed = await gw.waitFor(() => gw.of(conn, 'input').map((m) => Buffer.from(m.data, 'base64').toString()).find((t) => t.includes('view.ts')), 'the reference typed');
    assert.equal(typed, '"/w/view.ts" ');
    await context.close();
  });

  it('collects review notes on the diff and queues them as one prompt', async () => {
    gw.diff = {
      isGitRepo: true,
      files: [{
        path: 'src/app.ts', added: 1, deleted: 1, isBinary: false,
        hunks: [{ header: '@@ -1,2 +1,2 @@', lines: [
          { kind: 'del', oldLine: 1, newLine: 0, content: 'let a = 1;' },
          { kind: 'add', oldLine: 0, newLine: 1, content: 'const a = 1;' },
          { kind: 'ctx', oldLine: 2, newLine: 2, content: 'export { a };' },
        ] }],
      }],
    };
    const { context, page: p } = await phone();
    await connect(p);
    const conn = lastConn();
    await p.locator('.row[data-tab=t1]').click();
    await gw.waitFor(() => gw.of(conn, 'attach').length, 'attach');
    await p.getByRole('button', { name: 'Diff' }).click();
    const req = await gw.waitFor(() => gw.of(conn, 'gitDiff')[0], 'gitDiff');
    assert.deepEqual(req, { type: 'gitDiff', tabId: 't1', projectPath: '/w/demo', reqId: 'diff-1' });
    await p.getByText('点击任意代码行添加评审意见').waitFor();
    await p.locator('#diff .line', { hasText: 'const a = 1;' }).click();
    await p.getByPlaceholder('输入对这一行的评审意见…').fill('  keep let  ');
    await p.getByRole('button', { name: '保存批注' }).click();
    await p.getByText('已收集 1 条批注').waitFor();
    await p.getByRole('button', { name: '发到队列 (1)' }).click();
    const q = await gw.waitFor(() => gw.of(conn, 'queueAdd')[0], 'queueAdd');
    assert.equal(q.tabId, 't1');
    assert.equal(q.sendAt, undefined);
    assert.equal(q.text.split('\n').slice(2).join('\n'), '1. 文件「src/app.ts」第 1 行（新增）：\n   const a = 1;\n   评审意见：keep let');
    await p.locator('#diff').waitFor({ state: 'hidden' });
    await context.close();
  });
});

async function connect(p) {
  await p.goto(gw.url());
  await p.locator('input[name=addr]').fill(gw.wsUrl());
  await p.locator('input[name=token]').fill(TOKEN);
  const before = gw.connCount;
  await p.getByRole('button', { name: '保存并连接' }).click();
  await gw.waitFor(() => gw.connCount > before && gw.of(gw.connCount, 'list').length, 'list after hello');
  await p.getByText('活动会话（点击进入实时镜像）').waitFor();
}

