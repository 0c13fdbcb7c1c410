// The agent-configuration pages of the real executable, driven in Chromium:
// a skill, an MCP server, a permission rule and a rule made through the pages
// land in the files the coding tool reads.
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { delimiter, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, launchBrowser, waitFor } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    try {
      accessSync(join(dir, name), constants.X_OK);
      return true;
    } catch {
      // next
    }
  }
  return false;
}

// A display of its own, so that tests which close "the" window by its title
// never reach this application's window. Resolves to { display, stop }.
function ownDisplay() {
  if (!onPath('Xvfb')) return Promise.resolve({ display: process.env.DISPLAY, stop: async () => {} });
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    const stop = () =>
      new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        child.once('exit', () => done());
        child.kill();
      });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, stop });
    });
  });
}

describe('agent configuration pages', { skip }, () => {
  let browser;
  let app;
  let page;
  let project;
  let screen;
  const errors = [];

  before(async () => {
    browser = await launchBrowser();
    screen = await ownDisplay();
    app = new Kovra();
    app.env.DISPLAY = screen.display;
    // The project is registered before start, so that no open request races the page.
    project = mkdtempSync(join(app.home, 'project-'));
    const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
    writeFileSync(configFile, JSON.stringify({ ...readJson(configFile), projects: [{ path: project, name: 'e2e-project' }] }));
    const url = await app.start();
    page = await browser.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url);
    await page.getByTestId('sidebar-projects').getByTitle(project).waitFor();
  });

  after(async () => {
    await page?.close();
    await browser?.close();
    await app?.stop();
    await screen?.stop();
  });

  // The sidebar's pages beyond its first four sit in its "更多" grid.
  const nav = async (label) => {
    const sidebar = page.getByTestId('sidebar');
    const more = sidebar.getByRole('button', { name: '更多', exact: true });
    if ((await more.getAttribute('aria-expanded')) !== 'true') await more.click();
    await sidebar.getByRole('group', { name: '更多' }).getByRole('button', { name: label, exact: true }).click();
  };
  const dialog = () => page.getByRole('dialog');

  test('a new global skill is written as its SKILL.md', async () => {
    await nav('Skills');
    await page.getByRole('heading', { name: 'Skills 技能管理' }).waitFor();
    const global = page.getByTestId('skills-global');
    await global.getByText('暂无 Skill').waitFor();
    await global.getByRole('button', { name: '新建' }).click();
    await dialog().getByPlaceholder('例如 release-check').fill('e2e-check');
    await dialog().getByPlaceholder('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用').fill('端到端检查时使用');
    await dialog().getByRole('textbox', { name: /技能指令正文/ }).fill('# 步骤\n\n运行检查。');
    await dialog().getByRole('button', { name: '保存' }).click();
    await page.getByTestId('skill-global-e2e-check').waitFor();

    const file = join(app.home, '.gemini', 'config', 'skills', 'e2e-check', 'SKILL.md');
    const text = readFileSync(file, 'utf8');
    assert.match(text, /^---\nname: e2e-check\ndescription: .*端到端检查时使用.*\n---\n\n# 步骤\n\n运行检查。\n$/);
  });

  test('a skill the coding tool rewrites while its editor is open is not saved over', async () => {
    const file = join(app.home, '.gemini', 'config', 'skills', 'e2e-check', 'SKILL.md');
    await nav('Skills');
    await page.getByTestId('skill-global-e2e-check').getByRole('button', { name: '编辑' }).click();
    const body = dialog().getByRole('textbox', { name: /技能指令正文/ });
    await waitFor(async () => (await body.inputValue()).includes('运行检查。'), 'the editor shows the skill');

    const tool = '---\nname: e2e-check\ndescription: 工具改写的描述\n---\n\n# 工具写的步骤\n';
    writeFileSync(file, tool);
    await dialog().getByPlaceholder('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用').fill('我的描述');
    await dialog().getByRole('button', { name: '保存' }).click();
    await dialog().getByRole('alert').getByText(/该技能在你编辑期间已被外部修改/).waitFor();
    assert.equal(readFileSync(file, 'utf8'), tool);

    await dialog().getByRole('button', { name: '重新载入' }).click();
    await waitFor(async () => (await body.inputValue()).includes('工具写的步骤'), 'the editor shows what the tool wrote');
    await dialog().getByRole('button', { name: '取消' }).click();
    assert.equal(readFileSync(file, 'utf8'), tool);
    assert.deepEqual(errors, []);
  });

  test('new MCP servers go into the global and the project mcp_config.json', async () => {
    await nav('MCP');
    await page.getByRole('heading', { name: 'MCP 服务器' }).waitFor();
    await page.getByTestId('mcp-global').getByRole('button', { name: '添加' }).click();
    await dialog().getByRole('textbox', { name: '名称' }).fill('e2e-fs');
    await dialog().getByRole('textbox', { name: /服务器配置/ }).fill('{"command": "npx", "args": ["-y", "@mcp/fs"]}');
    await dialog().getByRole('button', { name: '保存' }).click();
    await page.getByTestId('mcp-global-e2e-fs').getByText('stdio · npx -y @mcp/fs').waitFor();

    const global = readJson(join(app.home, '.gemini', 'config', 'mcp_config.json'));
    assert.deepEqual(global.mcpServers['e2e-fs'], { args: ['-y', '@mcp/fs'], command: 'npx' });

    await page.getByTestId('mcp-project').getByRole('button', { name: '添加' }).click();
    await dialog().getByRole('textbox', { name: '名称' }).fill('e2e-remote');
    await dialog().getByRole('textbox', { name: /服务器配置/ }).fill('{"serverUrl": "https://mcp.example.test/x"}');
    await dialog().getByRole('button', { name: '保存' }).click();
    await page.getByTestId('mcp-project-e2e-remote').getByText('http · https://mcp.example.test/x').waitFor();
    const local = readJson(join(project, '.agents', 'mcp_config.json'));
    assert.equal(local.mcpServers['e2e-remote'].serverUrl, 'https://mcp.example.test/x');
  });

  test('adding an MCP server under a name already configured is refused and keeps that server', async () => {
    const file = join(app.home, '.gemini', 'config', 'mcp_config.json');
    const doc = existsSync(file) ? readJson(file) : {};
    const mine = { command: 'mine', env: { TOKEN: 't' } };
    doc.mcpServers = { ...(doc.mcpServers ?? {}), 'e2e-mine': mine };
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, JSON.stringify(doc));
    await nav('Skills');
    await nav('MCP');
    await page.getByTestId('mcp-global-e2e-mine').waitFor();

    await page.getByTestId('mcp-global').getByRole('button', { name: '添加' }).click();
    await dialog().getByRole('textbox', { name: '名称' }).fill('e2e-mine');
    await dialog().getByRole('textbox', { name: /服务器配置/ }).fill('{"command": "other"}');
    await dialog().getByRole('button', { name: '保存' }).click();
    await dialog().getByRole('alert').getByText('已存在同名 MCP 服务器「e2e-mine」').waitFor();
    assert.equal(await dialog().getByRole('textbox', { name: /服务器配置/ }).inputValue(), '{"command": "other"}');
    assert.deepEqual(readJson(file).mcpServers['e2e-mine'], mine);
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('a rule the coding tool writes while the permissions page is open stays when a rule is added there', async () => {
    const file = join(app.home, '.gemini', 'antigravity-cli', 'settings.json');
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, JSON.stringify({ theme: 'dark', permissions: { allow: ['command(git status)'] } }));
    await nav('权限规则');
    await page.getByRole('heading', { name: '权限与钩子' }).waitFor();
    const allow = page.getByTestId('bucket-allow');
    await allow.getByText('git status').waitFor();

    // An "always allow" answer in a session, after the page read the file.
    writeFileSync(file, JSON.stringify({ theme: 'dark', permissions: { allow: ['command(git status)', 'command(npm test)'] } }));
    await page.getByRole('textbox', { name: '规则目标' }).fill('ls');
    await page.getByRole('button', { name: '添加', exact: true }).click();
    await allow.getByText('ls', { exact: true }).waitFor();
    assert.deepEqual(readJson(file), { permissions: { allow: ['command(git status)', 'command(npm test)', 'command(ls)'] }, theme: 'dark' });
    await allow.getByText('npm test', { exact: true }).waitFor();
  });

  test('a library rule is stored in config.json and injected as a rule file of the project', async () => {
    await nav('规则库');
    await page.getByRole('heading', { name: '规则库' }).waitFor();
    await page.getByRole('button', { name: '新建规则' }).click();
    await dialog().getByRole('textbox', { name: /名称/ }).fill('E2E 规则');
    await dialog().getByRole('textbox', { name: /规则正文/ }).fill('保持改动最小。');
    await dialog().getByRole('button', { name: '保存' }).click();
    // The editor's textarea holds the same text: wait for the dialog to close first.
    await dialog().waitFor({ state: 'detached' });
    await page.getByTestId('rules-page').getByText('保持改动最小。').waitFor();

    const config = readJson(join(app.home, 'cfg', 'kovra', 'config.json'));
    const rule = config.rules.find((r) => r.name === 'E2E 规则');
    assert.ok(rule, 'the rule is in config.json');
    assert.equal(rule.content, '保持改动最小。');
    assert.equal(rule.trigger, 'always_on');

    await page.getByTestId('sidebar-projects').getByTitle(project).click();
    await page.getByTestId('top-bar').getByRole('button', { name: '项目规则' }).click();
    await page.getByRole('heading', { name: '项目规则' }).waitFor();
    await page.getByRole('button', { name: '从规则库注入' }).click();
    await dialog().getByRole('button', { name: '注入', exact: true }).click();
    await page.getByText('已写入 .agents/rules/，对新开的会话生效').waitFor();

    const file = join(project, '.agents', 'rules', 'E2E-规则.md');
    await waitFor(() => existsSync(file), file);
    assert.match(readFileSync(file, 'utf8'), /保持改动最小。/);
    await page.getByTestId('injected-E2E-规则').waitFor();
    assert.deepEqual(errors, []);
  });

  test('text the coding tool writes into AGENTS.md while the project rules view is open is not saved over', async () => {
    const file = join(project, 'AGENTS.md');
    writeFileSync(file, '# 约定\n');
    await nav('Skills');
    await page.getByTestId('sidebar-projects').getByTitle(project).click();
    await page.getByTestId('top-bar').getByRole('button', { name: '项目规则' }).click();
    const editor = page.getByRole('textbox', { name: 'AGENTS.md' });
    await waitFor(async () => (await editor.inputValue()) === '# 约定\n', 'AGENTS.md loaded');

    writeFileSync(file, '# 约定\n- 工具写入的一行\n');
    await editor.fill('# 约定\n- 我的一行\n');
    const card = page.getByTestId('agentsmd');
    await card.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByTestId('project-rules').getByRole('alert').getByText(/已被外部修改/).waitFor();
    assert.equal(readFileSync(file, 'utf8'), '# 约定\n- 工具写入的一行\n');
    await card.getByRole('button', { name: '还原' }).click();
    assert.equal(await editor.inputValue(), '# 约定\n- 工具写入的一行\n');
    assert.deepEqual(errors, []);
  });
});
