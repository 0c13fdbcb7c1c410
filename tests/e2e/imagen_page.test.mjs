// The image page in the real executable: a channel added in the settings
// against a fake provider on 127.0.0.1, four dropped references out of six,
// a submitted picture and the gallery that shows it.
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, launchBrowser, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const KEY = 'sk-e2e-image-page';

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A real w×h RGB PNG of one colour.
function png(w, h, rgb) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Lists no models and answers every images request with one 48×32 picture.
function fakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString('latin1');
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null, body });
      res.writeHead(200, { 'content-type': 'application/json' });
      if (req.method === 'POST' && req.url.startsWith('/v1/images/')) {
        res.end(JSON.stringify({ created: 1, data: [{ b64_json: png(48, 32, [200, 80, 40]).toString('base64') }] }));
      } else res.end('{"data":[]}');
    });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ seen, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })),
  );
}

describe('image page', { skip }, () => {
  test('a picture made with four of six dropped references shows in the conversation and the gallery', async () => {
    const provider = await fakeProvider();
    const browser = await launchBrowser();
    const app = new Kovra();
    try {
      await withPage(browser, app, async (page) => {
        await page.getByRole('button', { name: '系统设置' }).click();
        const section = page.getByTestId('imagen-channel-settings');
        await section.getByRole('button', { name: '+ 自定义 OpenAI / 中转' }).click();
        await section.getByLabel('渠道名称').fill('E2E 渠道');
        await section.getByLabel('接口地址').fill(`${provider.url}/v1`);
        await section.getByLabel('密钥（本渠道独立保存）').fill(KEY);
        await section.getByRole('button', { name: '保存并设为当前启用' }).click();
        await section.getByText('已保存 1 套 · 当前：E2E 渠道').waitFor();

        await page.getByRole('button', { name: '更多', exact: true }).click();
        await page.getByRole('button', { name: '文生图', exact: true }).click();
        await page.getByText('描述你想生成的画面').waitFor();
        assert.equal(await page.getByText('尚未完成文生图接口配置（缺少接口地址或密钥），配置完成后即可生成图片。').count(), 0);

        // Six pictures dropped onto the empty strip: four are kept.
        const files = Array.from({ length: 6 }, (_, i) => ({ name: `ref-${i + 1}.png`, base64: png(20 + i, 10, [i * 30, 90, 160]).toString('base64') }));
        const transfer = await page.evaluateHandle((list) => {
          const dt = new DataTransfer();
          for (const f of list) {
            const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
            dt.items.add(new File([bytes], f.name, { type: 'image/png' }));
          }
          return dt;
        }, files);
        await page.getByTestId('imagen-composer').dispatchEvent('drop', { dataTransfer: transfer });
        await page.getByText('4/4 张参考图').waitFor();
        assert.equal(await page.getByRole('button', { name: '移除参考图' }).count(), 4);

        // A fifth through the link field is refused.
        await page.getByTitle('参考图（已选 4/4 张）').click();
        await page.getByPlaceholder('或粘贴 https:// 图片链接').fill(`${provider.url}/more.png`);
        await page.getByRole('button', { name: '添加', exact: true }).click();
        await page.getByText('最多添加 4 张参考图').waitFor();
        await page.keyboard.press('Escape');

        await page.getByLabel('提示词').fill('一只橘色的猫坐在窗台上');
        await page.getByRole('button', { name: '生成图片' }).click();
        await page.getByText('已完成').waitFor({ timeout: 60000 }).catch(async (err) => {
          const body = await page.locator('body').innerText({ timeout: 3000 }).catch(() => '');
          throw new Error(`${err.message}\n${body}\n${provider.seen.map((r) => `${r.method} ${r.url}`).join(', ')}`);
        });
        await page.getByTestId('imagen-tile').getByText('48×32').waitFor();
        await page.getByTestId('imagen-tile').locator('img[src^="data:image/"]').waitFor();
        assert.equal(await page.getByLabel('提示词').inputValue(), '');

        // The request went to the fake provider with the stored key and the four pictures.
        const edit = provider.seen.find((r) => r.method === 'POST' && r.url === '/v1/images/edits');
        assert.ok(edit, `an edits request: ${provider.seen.map((r) => `${r.method} ${r.url}`).join(', ')}`);
        assert.equal(edit.authorization, `Bearer ${KEY}`);
        assert.equal(edit.body.match(/filename="/g)?.length, 4);
        assert.ok(edit.body.includes('一只橘色的猫坐在窗台上') || Buffer.from(edit.body, 'latin1').toString('utf8').includes('一只橘色的猫坐在窗台上'));

        await page.getByRole('button', { name: '图库 1' }).click();
        await page.getByText('共 1 张图片').waitFor();
        const card = page.getByTestId('imagen-gallery-card');
        await card.getByText('一只橘色的猫坐在窗台上').waitFor();
        await card.getByText('本页').waitFor();
        await card.locator('img[src^="data:image/"]').waitFor();
      });
    } finally {
      await browser.close();
      await app.stop();
      provider.close();
    }
  });
});
