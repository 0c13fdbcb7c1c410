// The image channels of the settings page in the real executable: a channel
// added through the editor is stored with its key kept on the native side,
// and its connection test reaches a fake provider on 127.0.0.1 with that key;
// the default size field hints how the native side resolves what is typed.
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, launchBrowser, waitFor, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const KEY = 'sk-e2e-provider-secret';

// Answers GET /v1/models with an empty list and records each request's headers.
function fakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization ?? null });
    res.writeHead(req.url === '/v1/models' ? 200 : 404, { 'content-type': 'application/json' });
    res.end('{"data":[]}');
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ seen, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })),
  );
}

describe('image channel settings', { skip }, () => {
  test('a channel added in the settings page is stored, masked and tested with its stored key', async () => {
    const provider = await fakeProvider();
    const browser = await launchBrowser();
    const app = new Kovra();
    try {
      await withPage(browser, app, async (page) => {
        const sent = [];
        page.on('websocket', (ws) => ws.on('framereceived', (f) => sent.push(String(f.payload))));
        await page.getByRole('button', { name: '系统设置' }).click();
        const section = page.getByTestId('imagen-channel-settings');
        await section.getByText('未配置').waitFor();

        await section.getByRole('button', { name: '+ 自定义 OpenAI / 中转' }).click();
        await section.getByLabel('渠道名称').fill('E2E 渠道');
        await section.getByLabel('接口地址').fill(`${provider.url}/v1`);
        await section.getByLabel('密钥（本渠道独立保存）').fill(KEY);
        await section.getByRole('button', { name: '保存并设为当前启用' }).click();

        await section.getByText('已保存并启用「E2E 渠道」，文生图页默认模型已同步为 gpt-image-2（其他渠道配置完好保留）。').waitFor();
        const card = section.locator('[data-testid^="imagen-channel-p_"]');
        await card.getByText('当前启用').waitFor();
        await card.getByText('密钥 sk-e…cret').waitFor();
        await card.getByText('回环直连').waitFor();
        await section.getByText('已保存 1 套 · 当前：E2E 渠道').waitFor();
        assert.equal(await section.getByLabel('密钥（本渠道独立保存）').inputValue(), '');

        // The key field stays empty: the test uses the key stored for this address.
        await section.getByRole('button', { name: '测试此渠道连接' }).click();
        await section.getByText(/^连接成功（HTTP 200 · \d+ms）$/).waitFor();
        assert.deepEqual(provider.seen.at(-1), { url: '/v1/models', authorization: `Bearer ${KEY}` });

        // The start-up registered kovra-image, and the page says so.
        await section.getByTestId('imagen-mcp-row').getByText('已注册').waitFor();
        const mcp = JSON.parse(readFileSync(join(app.home, '.gemini', 'config', 'mcp_config.json'), 'utf8'));
        assert.deepEqual(mcp.mcpServers['kovra-image'], { args: ['--mcp-image'], command: exe, timeoutSeconds: 600 });
        assert.ok(sent.some((frame) => frame.includes('sk-e…cret')), 'the bridge frames were seen');
        assert.ok(!sent.some((frame) => frame.includes(KEY)), 'the key never reaches the page');

        // The shared preferences and the MCP switch go through imagen_settings_save.
        await section.getByLabel('默认生成张数').selectOption('2');
        await section.getByRole('button', { name: '保存全局偏好' }).click();
        await section.getByText('全局偏好已保存（各渠道配置保持不变）。').waitFor();
        await section.getByRole('switch', { name: '注销 kovra-image MCP' }).click();
        await section.getByRole('switch', { name: '注册 kovra-image MCP' }).waitFor();
        await section.getByTestId('imagen-mcp-row').getByText('未注册').waitFor();
        const withoutEntry = JSON.parse(readFileSync(join(app.home, '.gemini', 'config', 'mcp_config.json'), 'utf8'));
        assert.equal(withoutEntry.mcpServers['kovra-image'], undefined);

        const config = JSON.parse(readFileSync(join(app.home, 'cfg', 'kovra', 'config.json'), 'utf8'));
        const imagen = config.settings.imagen;
        assert.equal(imagen.profiles.length, 1);
        assert.equal(imagen.profiles[0].name, 'E2E 渠道');
        assert.equal(imagen.activeProfileId, imagen.profiles[0].id);
        assert.ok(!JSON.stringify(config).includes(KEY), 'the key is stored protected');
        assert.equal(imagen.defaultN, 2);
        assert.equal(imagen.mcpEnabled, false);
      });
    } finally {
      await browser.close();
      await app.stop();
      provider.close();
    }
  });

  test('the default size field hints what the provider will make of the typed size', async () => {
    const browser = await launchBrowser();
    const app = new Kovra();
    try {
      await withPage(browser, app, async (page) => {
        await page.getByRole('button', { name: '系统设置' }).click();
        const section = page.getByTestId('imagen-channel-settings');
        const size = section.getByLabel('默认尺寸');
        await size.waitFor();
        const hint = section.getByTestId('imagen-size-hint');
        const cases = [
          ['abc', '格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）', true],
          [' auto ', '由上游决定尺寸', false],
          ['1024x1024', '实际出图：1024×1024', false],
          ['4096x4096', '实际出图：2880×2880（已按上游规则调整）', false],
        ];
        for (const [typed, text, danger] of cases) {
          await size.fill(typed);
          await hint.filter({ hasText: text }).waitFor();
          assert.equal(await hint.textContent(), text);
          assert.equal((await hint.getAttribute('class')).split(' ').includes('danger'), danger, typed);
        }
        // A cleared field shows no hint.
        await size.fill('');
        await waitFor(async () => (await hint.textContent()) === '', 'the hint gone');
      });
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
