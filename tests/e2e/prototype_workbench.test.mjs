// The prototype workbench of the real executable, driven in Chromium: an
// existing folder is mounted and previewed through the local preview server,
// then published to a real sshd on 127.0.0.1 through the share pop-up (plan,
// confirm, the public copy served) and revoked; and its port mapped through a
// temporary tunnel and unmapped again.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir, userInfo } from 'node:os';
import { join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, findChromium, freePort, launchBrowser, waitFor, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY
  ? 'needs a display (xvfb-run)'
  : !existsSync(exe)
    ? `${exe} is not built`
    : !existsSync('/usr/sbin/sshd') || !existsSync('/usr/bin/rsync')
      ? 'needs openssh-server and rsync'
      : false;

function keygen(file) {
  const r = spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', file]);
  assert.equal(r.status, 0, String(r.stderr));
}

/** sshd on 127.0.0.1 with keys of its own and an `ssh` on PATH that trusts it. */
async function startSshd(dir) {
  mkdirSync('/run/sshd', { recursive: true });
  mkdirSync(dir);
  keygen(join(dir, 'host_key'));
  keygen(join(dir, 'id_key'));
  writeFileSync(join(dir, 'authorized_keys'), readFileSync(join(dir, 'id_key.pub')));
  const port = await freePort();
  writeFileSync(
    join(dir, 'sshd_config'),
    [
      'ListenAddress 127.0.0.1',
      `Port ${port}`,
      `HostKey ${join(dir, 'host_key')}`,
      `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
      'StrictModes no',
      'UsePAM no',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin prohibit-password',
      `PidFile ${join(dir, 'sshd.pid')}`,
      '',
    ].join('\n'),
  );
  writeFileSync(join(dir, 'known_hosts'), `[127.0.0.1]:${port} ${readFileSync(join(dir, 'host_key.pub'), 'utf8')}`);
  mkdirSync(join(dir, 'bin'));
  const ssh = join(dir, 'bin', 'ssh');
  writeFileSync(ssh, `#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=${join(dir, 'known_hosts')} "$@"\n`);
  chmodSync(ssh, 0o755);
  const child = spawn('/usr/sbin/sshd', ['-D', '-f', join(dir, 'sshd_config')], { stdio: 'ignore' });
  await waitFor(
    () =>
      new Promise((resolve) => {
        const r = spawnSync(ssh, ['-i', join(dir, 'id_key'), '-p', String(port), '-o', 'BatchMode=yes', `${userInfo().username}@127.0.0.1`, 'true']);
        resolve(r.status === 0);
      }),
    'sshd on 127.0.0.1',
  );
  return { port, child, bin: join(dir, 'bin'), key: join(dir, 'id_key') };
}

/** The public side of the test server: the remote root over HTTP. */
function serveFolder(root) {
  const server = createServer((req, res) => {
    const path = normalize(join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
    const file = path.endsWith('/') ? join(path, 'index.html') : path;
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** A home with the project `shop` and the prototype folder `mall-proto` the folder chooser answers. */
function prototypeHome(app, settings = {}) {
  const project = join(app.home, 'shop-project');
  const proto = join(app.home, 'mall-proto');
  mkdirSync(project);
  mkdirSync(proto);
  writeFileSync(join(proto, 'index.html'), '<!doctype html><meta charset="utf-8"><title>商城</title><h1>原型首页</h1>');
  const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  config.projects = [{ path: project, name: 'shop' }];
  Object.assign(config.settings, settings);
  writeFileSync(configFile, JSON.stringify(config));
  app.env.KOVRA_TEST_FOLDER_CHOICE = proto;
  return { proto, configFile };
}

/** Opens the workbench from the sidebar and mounts the folder; resolves to the workbench and its preview port. */
async function mountFromWindow(page) {
  await page.getByRole('button', { name: '更多', exact: true }).click();
  await page.getByRole('button', { name: '原型工作台', exact: true }).click();
  const bench = page.getByTestId('sketch-workbench');
  await bench.getByText('原型工作台', { exact: true }).waitFor();
  await bench.getByRole('button', { name: '打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）' }).click();
  const mounted = bench.getByText(/^已挂载本地原型「mall-proto」（端口 \d+），可直接预览、开隧道或发布到测试服。$/);
  await mounted.waitFor();
  const port = Number((await mounted.textContent()).match(/端口 (\d+)/)[1]);
  return { bench, port };
}

const skillScripts = fileURLToPath(new URL('../preview/skill/', import.meta.url));

/** The stand-in sketch-to-web skill in the home's skill folder, and a stand-in Playwright module. */
function installSkill(app) {
  const scripts = join(app.home, '.gemini', 'config', 'skills', 'sketch-to-web', 'scripts');
  mkdirSync(scripts, { recursive: true });
  for (const name of ['sketch_dump.py', 'gen_html.py', 'shoot.py']) copyFileSync(join(skillScripts, name), join(scripts, name));
  const lib = join(app.home, 'pylib', 'playwright');
  mkdirSync(lib, { recursive: true });
  writeFileSync(join(lib, '__init__.py'), '');
  app.env.PYTHONPATH = join(app.home, 'pylib');
}

/** A .sketch archive whose pages hold the given artboards. */
function makeDesign(file, boards) {
  const pages = { 'pages/a.json': { name: '首页', layers: boards.map(([name, width, height]) => ({ _class: 'artboard', name, frame: { width, height }, layers: [{ _class: 'text', font: 'PingFang SC', color: '#111111', fontSize: 14 }] })) } };
  const script = [
    'import json, sys, zipfile',
    "z = zipfile.ZipFile(sys.argv[1], 'w')",
    'z.writestr(\'meta.json\', \'{"version": 136, "appVersion": "98.3"}\')',
    'for k, v in json.loads(sys.argv[2]).items(): z.writestr(k, json.dumps(v))',
    'z.close()',
  ].join('\n');
  const r = spawnSync('python3', ['-c', script, file, JSON.stringify(pages)]);
  assert.equal(r.status, 0, String(r.stderr));
}

/** A headless Chromium whose DevTools port the stand-in screenshot script drives. */
async function startDevtoolsChromium(dir) {
  const port = await freePort();
  const child = spawn(
    findChromium(),
    ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--remote-debugging-address=127.0.0.1', `--remote-debugging-port=${port}`, `--user-data-dir=${dir}`, 'about:blank'],
    // Its own process group, so that its helper processes end with it.
    { stdio: 'ignore', detached: true },
  );
  await waitFor(() => fetch(`http://127.0.0.1:${port}/json/version`).then((r) => r.ok, () => false), 'the DevTools port');
  return { port, child };
}

/**
 * The system's file chooser is outside the window: the page's bridge socket
 * answers a file dialog with `file`, every other frame passes through.
 */
function choosingFile(browser, file, dialogs) {
  return {
    newPage: async (options) => {
      const page = await browser.newPage(options);
      await page.routeWebSocket(/\/bridge/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((frame) => {
          const msg = JSON.parse(frame);
          if (msg.cmd === 'plugin:dialog|open' && !msg.args?.directory) {
            dialogs.push(msg.args);
            ws.send(JSON.stringify({ id: msg.id, ok: true, value: file }));
          } else server.send(frame);
        });
      });
      return page;
    },
  };
}

describe('prototype workbench', { skip }, () => {
  test('mounts a folder, previews it, publishes it over ssh and revokes it', async () => {
    const app = new Kovra();
    const www = join(app.home, 'www');
    mkdirSync(www);
    let sshd;
    try {
      sshd = await startSshd(join(app.home, 'ssh'));
    } catch (err) {
      rmSync(app.home, { recursive: true, force: true });
      throw err;
    }
    const web = await serveFolder(www);
    try {
      const { proto } = prototypeHome(app, {
        prototypeServers: [
        {
          id: 'srv_local',
          name: '本机测试服',
          sshHost: `${userInfo().username}@127.0.0.1`,
          sshPort: sshd.port,
          identityFile: sshd.key,
          remoteRoot: www,
          publicBaseUrl: `http://127.0.0.1:${web.address().port}/`,
        },
        ],
      });
      app.env.PATH = `${sshd.bin}:${process.env.PATH}`;

      const browser = await launchBrowser();
      try {
        await withPage(browser, app, async (page) => {
          const { bench, port } = await mountFromWindow(page);
          await bench.getByText('本地原型', { exact: true }).waitFor();
          await bench.getByText('当前为单入口聚合页（index.html），请直接在右侧预览。').waitFor();
          // The page as the local preview server serves it, inside the workbench.
          await page.frameLocator('iframe[title="聚合页预览"]').getByText('原型首页').waitFor();
          assert.equal(await (await fetch(`http://127.0.0.1:${port}/index.html`)).text(), readFileSync(join(proto, 'index.html'), 'utf8'));

          await bench.getByRole('button', { name: '分享 / 发布' }).click();
          const share = page.getByTestId('sketch-share');
          // Without the relay the tunnel side only points to its settings.
          await share.getByText('尚未启用公网中继或未配置隧道密钥').waitFor();
          const folder = share.getByLabel('远端目录名');
          assert.match(await folder.inputValue(), /^mall-proto-[0-9a-z]+$/);
          await folder.fill('Bad_Name');
          await share.getByText('目录名须为 1–63 位小写字母、数字、连字符或下划线，以字母或数字开头。').waitFor();
          assert.equal(await share.getByRole('button', { name: '发布预检' }).isDisabled(), true);
          await folder.fill('mall-demo');
          await share.getByRole('button', { name: '发布预检' }).click();
          await share.getByText(`发布目标：`, { exact: false }).waitFor({ timeout: 60000 });
          await share.getByText('将覆盖 0 个文件，删除 0 个文件。').waitFor();
          assert.equal(existsSync(join(www, 'mall-demo')), false);

          await share.getByRole('button', { name: '确认发布' }).click();
          const url = `http://127.0.0.1:${web.address().port}/mall-demo/`;
          await bench.getByText(`已同步发布到测试服：${url}`).waitFor({ timeout: 60000 });
          const res = await fetch(`${url}index.html`);
          assert.equal(res.status, 200);
          assert.match(await res.text(), /原型首页/);

          await share.getByRole('button', { name: '撤回' }).click();
          await share.getByText(`将删除测试服上的发布目录「mall-demo」，链接 ${url} 将失效。`).waitFor();
          await share.getByRole('button', { name: '确认撤回' }).click();
          await bench.getByText(`已从测试服移除 ${join(www, 'mall-demo')}`).waitFor({ timeout: 60000 });
          assert.equal(existsSync(join(www, 'mall-demo')), false);
          assert.equal((await fetch(`${url}index.html`)).status, 404);
        });
      } finally {
        await browser.close();
      }
    } finally {
      sshd.child.kill();
      web.close();
      rmSync(app.home, { recursive: true, force: true });
    }
  });

  test('maps the preview port through a temporary tunnel and removes the mapping', async () => {
    // Nothing listens at the relay address: the mapping stays offline.
    const relayPort = await freePort();
    const app = new Kovra();
    const { configFile } = prototypeHome(app, {
      mobileRelayEnabled: true,
      mobileRelayUrl: `ws://127.0.0.1:${relayPort}/r`,
      tunnelEnabled: false,
      tunnelSecret: 'e2e-secret',
      tunnelMappings: [{ id: 'taken-1', subdomain: 'taken', localPort: 3000, enabled: true }],
    });
    const settings = () => JSON.parse(readFileSync(configFile, 'utf8')).settings;
    const browser = await launchBrowser();
    try {
      await withPage(browser, app, async (page) => {
        const { bench, port } = await mountFromWindow(page);
        await page.frameLocator('iframe[title="聚合页预览"]').getByText('原型首页').waitFor();
        await bench.getByRole('button', { name: '分享 / 发布' }).click();
        const share = page.getByTestId('sketch-share');
        await share.getByText(`复用 KOVRA 子域名 HTTP 隧道映射本机端口 ${port}；关闭开关或客户端即失效，不留服务器文件。`).waitFor();
        await share.getByText('.127.0.0.1', { exact: true }).waitFor();
        const sub = share.getByLabel('子域名前缀');
        const slug = await sub.inputValue();
        assert.match(slug, /^mall-proto-[0-9a-z]+$/);
        const toggle = share.getByRole('switch', { name: '公网临时预览' });

        // A subdomain another mapping holds is refused before anything changes.
        await sub.fill('taken');
        await toggle.click();
        await bench.getByText('子域名或预览端口已被占用，请先检查隧道管理').waitFor();
        assert.equal(settings().tunnelMappings.length, 1);
        assert.equal(settings().tunnelEnabled, false);

        await sub.fill(slug);
        await toggle.click();
        await bench.getByText('已创建临时隧道，连接成功后可复制链接。').waitFor();
        await share.getByText('未连通').waitFor();
        assert.equal(await sub.isDisabled(), true);
        const mine = settings().tunnelMappings.find((m) => m.subdomain === slug);
        assert.deepEqual({ localPort: mine?.localPort, enabled: mine?.enabled }, { localPort: port, enabled: true });
        assert.equal(settings().tunnelEnabled, true);

        await toggle.click();
        await bench.getByText('已关闭公网临时预览隧道。').waitFor();
        await waitFor(() => settings().tunnelMappings.every((m) => m.subdomain !== slug), 'the mapping removed from config.json');
        assert.deepEqual(settings().tunnelMappings.map((m) => m.subdomain), ['taken']);
      });
    } finally {
      await browser.close();
    }
  });

  test('inspects a design file, generates its pages, previews and shoots them, and hands it to a session', async () => {
    const app = new Kovra();
    const { proto } = prototypeHome(app);
    installSkill(app);
    const design = join(proto, 'shop.sketch');
    makeDesign(design, [
      ['Home', 375, 812],
      ['Detail', 375, 5000],
      ['Cover Page', 1440, 900],
    ]);
    const profile = mkdtempSync(join(tmpdir(), 'kovra-e2e-cdp-'));
    const cdp = await startDevtoolsChromium(profile);
    app.env.FAKE_CDP_PORT = String(cdp.port);
    const dialogs = [];
    const browser = await launchBrowser();
    try {
      await withPage(choosingFile(browser, design, dialogs), app, async (page) => {
        await page.getByRole('button', { name: '更多', exact: true }).click();
        await page.getByRole('button', { name: '原型工作台', exact: true }).click();
        const bench = page.getByTestId('sketch-workbench');
        await bench.getByText('环境就绪').waitFor();
        await bench.getByRole('button', { name: /^导入 \.sketch 设计稿/ }).click();
        await bench.getByText('已盘点 shop.sketch：共 3 个画板，推荐勾选 2 个。').waitFor();
        assert.deepEqual(dialogs, [{ title: '选择 .sketch 设计稿', multiple: false, filters: [{ name: 'Sketch 设计稿', extensions: ['sketch'] }] }]);
        await bench.getByText('页面清单 (2/3)').waitFor();
        assert.equal(await bench.getByLabel('选择画板 Cover Page').isChecked(), false);
        await bench.getByText('封面页').waitFor();
        await bench.getByText('长页').waitFor();

        await bench.getByRole('button', { name: '生成聚合页 (2)' }).click();
        const made = bench.getByText(/^已生成标准「聚合页」像素 HTML（2 页 · 端口 \d+），支持单页\/画板总览与公网分享。$/);
        await made.waitFor({ timeout: 60000 });
        // The first page in its phone frame; the long page is cut at 2600.
        const frame = bench.getByTestId('sketch-device');
        await page.frameLocator('[data-testid=sketch-device] iframe').getByText('Home').waitFor();
        await bench.locator('.sk-item', { hasText: 'Detail' }).click();
        await page.frameLocator('[data-testid=sketch-device] iframe').getByText('Detail').waitFor();
        assert.equal(await frame.evaluate((el) => el.style.height), '2602px');

        await bench.getByRole('tab', { name: '画板总览 (2)' }).click();
        await page.frameLocator('iframe[title="Home"]').getByText('Home').waitFor();

        await bench.getByRole('button', { name: '截图自检', exact: true }).click();
        await bench.getByText('截图自检完成：2/2 页成功').waitFor({ timeout: 60000 });
        await bench.getByText('已截 2 页').waitFor();
        const shots = bench.locator('.sk-thumb img');
        assert.equal(await shots.count(), 2);
        await waitFor(() => shots.first().evaluate((img) => img.complete && img.naturalWidth > 0), 'the first shot shown');

        await bench.getByRole('button', { name: '转交会话做 Vue' }).click();
        const handover = page.getByRole('dialog').filter({ hasText: '转交会话生成 Vue3 语义化工程' });
        const prompt = await handover.getByTestId('handover-prompt').textContent();
        assert.match(prompt, /^请使用 \/sketch-to-web 技能将「shop\.sketch」转换为 Vue3 语义化工程：/);
        assert.ok(prompt.includes(`- 源文件：${design}`));
        assert.ok(prompt.includes('- 包含页面（共 2 页）：Home(375x812)、Detail(375x5000)'));
        await handover.getByRole('button', { name: '跳转会话并预填' }).click();
        const choose = page.getByRole('dialog').filter({ hasText: '选择接收草稿的会话' });
        await choose.getByText(`引用文件 · ${design}`).waitFor();
        await choose.getByRole('button', { name: '新建会话并预填' }).waitFor();
      });
    } finally {
      await browser.close();
      const exited = new Promise((resolve) => (cdp.child.exitCode !== null ? resolve() : cdp.child.once('exit', resolve)));
      try {
        process.kill(-cdp.child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      await exited;
      // A helper process may still be closing its files in the profile.
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  });
});
