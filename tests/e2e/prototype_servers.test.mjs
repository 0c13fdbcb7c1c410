// The publishing servers of the settings page in the real executable: adding
// one through the form saves it to config.json normalised, a bad host shows
// the native refusal, and deleting removes it.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, launchBrowser, waitFor, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('prototype publishing servers', { skip }, () => {
  test('添加测试服务器 saves a server, refuses a bad host, 删除 removes it', async () => {
    const browser = await launchBrowser();
    try {
      const app = new Kovra();
      const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
      const saved = () => JSON.parse(readFileSync(configFile, 'utf8')).settings.prototypeServers ?? [];

      await withPage(browser, app, async (page) => {
        await page.getByRole('button', { name: '系统设置' }).click();
        const section = page.getByTestId('prototype-server-settings');
        await section.getByText('未配置').waitFor();
        const field = (label) => section.locator('label', { hasText: label }).locator('input');

        await field('服务器名称').fill('上海测试服');
        await field('SSH 主机').fill('-oProxyCommand=x');
        await section.getByRole('button', { name: '添加测试服务器' }).click();
        await section.getByText('SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）').waitFor();
        assert.deepEqual(saved(), []);

        await field('SSH 主机').fill('deploy@10.0.0.7');
        await field('SSH 端口').fill('0');
        await field('远端静态根目录').fill('/srv/原型/');
        await field('对外访问基址').fill('https://t.example/proto//');
        await section.getByRole('button', { name: '添加测试服务器' }).click();
        await section.getByText('测试服务器配置已保存。').waitFor();
        await section.getByText('已配 1 台').waitFor();
        await section.getByText('deploy@10.0.0.7:22').waitFor();
        await section.getByText('/srv/原型 -> https://t.example/proto').waitFor();
        const [server] = saved();
        assert.equal(server.name, '上海测试服');
        assert.equal(server.sshPort, 22);
        assert.equal(server.remoteRoot, '/srv/原型');
        assert.equal(server.publicBaseUrl, 'https://t.example/proto');
        assert.match(server.id, /^srv_/);
        assert.equal(await field('服务器名称').inputValue(), '');

        await section.getByRole('button', { name: '删除' }).click();
        await section.getByText('未配置').waitFor();
        await waitFor(() => (saved().length === 0 ? true : null), 'the emptied list in config.json');
      });
    } finally {
      await browser.close();
    }
  });
});
