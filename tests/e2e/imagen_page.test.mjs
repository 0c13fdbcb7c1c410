// The image page in the real executable: a channel added in the settings
// against a fake provider on 127.0.0.1, four dropped references out of six,
// a submitted picture and the gallery that shows it; the thread following a
// submission, the history drawer and the image viewer.
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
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

// Lists no models and answers an images request with as many pictures as its
// JSON body's `n` asks (one for a form body): 48×32, then 56×32, 64×32 …
// While `hold()` is in force, images requests wait for its release.
function fakeProvider() {
  const seen = [];
  let gate = null;
  const server = createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', async () => {
      const body = Buffer.concat(parts).toString('latin1');
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null, body });
      if (req.method === 'POST' && req.url.startsWith('/v1/images/')) {
        if (gate) await gate.promise;
        let n = 1;
        try {
          n = Math.max(1, Math.min(4, Number(JSON.parse(body).n) || 1));
        } catch {
          // a form body: one picture
        }
        const data = Array.from({ length: n }, (_, i) => ({ b64_json: png(48 + 8 * i, 32, [200, 80, 40 + 40 * i]).toString('base64') }));
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ created: 1, data }));
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"data":[]}');
      }
    });
  });
  const hold = () => {
    let open;
    gate = { promise: new Promise((r) => (open = r)) };
    gate.release = () => {
      gate = null;
      open();
    };
    return gate.release;
  };
  const close = () => {
    gate?.release();
    server.close();
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ seen, hold, close, url: `http://127.0.0.1:${server.address().port}` })));
}

// A channel for the fake provider added in the settings, then the image page opened.
async function openConfiguredPage(page, provider) {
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
}

// Waits until `count` tasks of the page show "已完成".
async function waitDone(page, provider, count) {
  const done = page.getByTestId('imagen-assistant').filter({ hasText: '已完成' });
  for (let i = 0; i < 600 && (await done.count()) < count; i++) await new Promise((r) => setTimeout(r, 100));
  if ((await done.count()) < count) {
    const body = await page.locator('body').innerText({ timeout: 3000 }).catch(() => '');
    throw new Error(`${count} finished tasks were not shown\n${body}\n${provider.seen.map((r) => `${r.method} ${r.url}`).join(', ')}`);
  }
}

describe('image page', { skip }, () => {
  test('a picture made with four of six dropped references shows in the conversation and the gallery', async () => {
    const provider = await fakeProvider();
    const browser = await launchBrowser();
    const app = new Kovra();
    try {
      await withPage(browser, app, async (page) => {
        await openConfiguredPage(page, provider);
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

        // A reference of the message opens large in the viewer.
        await page.getByRole('button', { name: / · 20×10$/ }).click();
        const preview = page.getByRole('dialog').filter({ hasText: '参考图预览' });
        await preview.locator('img[src^="data:image/"]').waitFor();
        assert.match(await preview.innerText(), /参考图\s+\S+\.png（20×10）/);
        await page.keyboard.press('Escape');
        await preview.waitFor({ state: 'detached' });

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

  test('the thread follows a submission; the history drawer and the viewer work through their controls', async () => {
    const provider = await fakeProvider();
    const browser = await launchBrowser();
    const app = new Kovra();
    try {
      await withPage(browser, app, async (page) => {
        await openConfiguredPage(page, provider);
        const prompt = page.getByLabel('提示词');
        const params = page.getByTitle('切换模型、画幅尺寸与张数');
        const count = async (k) => {
          await params.click();
          await page.getByRole('button', { name: `${k} 张`, exact: true }).click();
          await page.keyboard.press('Escape');
        };

        // Two pictures, then one: the thread outgrows its box.
        await count(2);
        await prompt.fill('第一张：雨夜街景');
        await page.getByRole('button', { name: '生成图片' }).click();
        await waitDone(page, provider, 1);
        await count(1);
        await prompt.fill('第二张：晨雾');
        await page.getByRole('button', { name: '生成图片' }).click();
        await waitDone(page, provider, 2);
        await page.getByTestId('imagen-tile').nth(2).locator('img[src^="data:image/"]').waitFor();
        const thread = page.getByTestId('imagen-thread');
        const metrics = () => thread.evaluate((el) => ({ top: el.scrollTop, client: el.clientHeight, height: el.scrollHeight }));
        assert.ok((await metrics()).height > (await metrics()).client + 100, JSON.stringify(await metrics()));

        // Read from the top, a submission brings its end into view while the provider still works.
        await thread.evaluate((el) => (el.scrollTop = 0));
        assert.equal((await metrics()).top, 0);
        const release = provider.hold();
        await prompt.fill('第三张：海边');
        await page.getByRole('button', { name: '生成图片' }).click();
        await page.getByTestId('imagen-assistant').nth(2).locator('.ig-spinner').waitFor();
        let m = await metrics();
        for (let i = 0; i < 100 && m.top + m.client < m.height - 2; i++) {
          await new Promise((r) => setTimeout(r, 50));
          m = await metrics();
        }
        assert.ok(m.top > 0 && m.top + m.client >= m.height - 2, JSON.stringify(m));
        release();
        await waitDone(page, provider, 3);

        // The history drawer: today's one conversation, titled by its first prompt.
        await page.getByRole('button', { name: '历史', exact: true }).click();
        const drawer = page.getByRole('dialog', { name: '历史对话' });
        await drawer.getByText('今天', { exact: true }).waitFor();
        const rows = drawer.getByTestId('imagen-history-row');
        assert.equal(await rows.count(), 1);
        assert.match(await rows.first().innerText(), /第一张：雨夜街景[\s\S]*第三张：海边 · \d\d-\d\d \d\d:\d\d/);
        const search = drawer.getByPlaceholder('搜索对话标题或提示词');
        await search.fill('不存在的画面');
        await drawer.getByText('没有匹配的对话').waitFor();
        await search.fill('晨雾');
        await rows.first().waitFor();
        assert.equal(await drawer.getByText('今天', { exact: true }).count(), 0);
        await search.fill('');

        // Renamed with characters a file name cannot hold, then exported.
        await rows.first().getByTitle('重命名').click();
        await drawer.getByLabel('重命名').fill('雨夜:合集?');
        await drawer.getByLabel('重命名').press('Enter');
        await rows.first().getByText('雨夜:合集?').waitFor();
        const [download] = await Promise.all([page.waitForEvent('download'), rows.first().getByTitle('导出 Markdown').click()]);
        assert.equal(download.suggestedFilename(), '雨夜_合集_.md');
        const markdown = readFileSync(await download.path(), 'utf8');
        assert.match(markdown, /^# 雨夜:合集\?\n\n## 提示词（\d\d-\d\d \d\d:\d\d）\n\n第一张：雨夜街景\n\n- 参数：.+ · .+ · 2 张（状态：succeeded）\n\n## 提示词/);
        assert.equal(markdown.match(/（状态：succeeded）/g)?.length, 3);
        await drawer.getByRole('button', { name: '关闭', exact: true }).click();
        await drawer.waitFor({ state: 'detached' });
        await page.getByRole('heading', { name: '雨夜:合集?' }).waitFor();

        // A new conversation from the drawer, then back to the first one.
        await page.getByRole('button', { name: '历史', exact: true }).click();
        await drawer.getByRole('button', { name: '新建对话' }).click();
        await drawer.waitFor({ state: 'detached' });
        await page.getByText('描述你想生成的画面').waitFor();
        await page.getByRole('button', { name: '历史', exact: true }).click();
        assert.equal(await rows.count(), 2);
        const fresh = rows.filter({ hasText: '空白对话' });
        assert.equal(await fresh.getAttribute('aria-current'), 'true');
        await rows.filter({ hasText: '雨夜:合集?' }).getByRole('button', { name: /雨夜:合集\?/ }).click();
        await drawer.waitFor({ state: 'detached' });
        await page.getByRole('heading', { name: '雨夜:合集?' }).waitFor();
        assert.equal(await page.getByTestId('imagen-assistant').count(), 3);

        // The empty one deleted after its question; a click beside the drawer closes it.
        await page.getByRole('button', { name: '历史', exact: true }).click();
        await fresh.getByTitle('删除对话').click();
        await page.getByText('确定删除「新对话」？仅删除历史对话记录，已生成的图片素材仍保留在图库中。').waitFor();
        await page.getByRole('button', { name: '删除对话', exact: true }).click();
        await page.getByText('历史对话已删除，图片仍保留在图库中').waitFor();
        assert.equal(await rows.count(), 1);
        await page.mouse.click(40, 450);
        await drawer.waitFor({ state: 'detached' });

        // The viewer on the first task's first picture: its details, its neighbour, zoom, panning.
        await page.getByTestId('imagen-tile').first().locator('img').click();
        const viewer = page.getByRole('dialog').filter({ has: page.getByTestId('imagen-viewer-stage') });
        await viewer.getByText('查看图片（1/2）').waitFor();
        const stage = viewer.getByTestId('imagen-viewer-stage');
        const picture = stage.locator('img');
        await stage.locator('img[src^="data:image/"]').waitFor();
        const rail = async () => viewer.innerText();
        assert.match(await rail(), /提示词\s+第一张：雨夜街景/);
        assert.match(await rail(), /参数快照\s+.+ · .+ · 2 张/);
        assert.match(await rail(), /文件信息\s+48×32 · image\/png/);
        assert.match(await rail(), /路径\s+\/.+\.png/);
        for (const name of ['复制路径', '打开目录', '以此图作参考', '生成同款']) await viewer.getByRole('button', { name, exact: true }).waitFor();
        await page.keyboard.press('ArrowRight');
        await viewer.getByText('查看图片（2/2）').waitFor();
        await viewer.getByText(/56×32 · image\/png/).waitFor();
        await viewer.getByRole('button', { name: '下一张' }).click();
        await viewer.getByText('查看图片（1/2）').waitFor();
        await viewer.getByRole('button', { name: '上一张' }).click();
        await viewer.getByText('查看图片（2/2）').waitFor();

        await viewer.getByText('滚轮缩放 · 放大后拖动 · 双击复位').waitFor();
        await stage.hover();
        await page.mouse.wheel(0, -300);
        await viewer.getByText(/^\d+% · 拖动平移 · 双击复位$/).waitFor();
        const zoomed = Number((await viewer.getByText(/% · 拖动平移/).innerText()).split('%')[0]);
        assert.ok(zoomed > 100 && zoomed <= 500, String(zoomed));
        const box = await stage.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2 + 30, { steps: 4 });
        await page.mouse.up();
        assert.match(await picture.getAttribute('style'), /translate\(40px, 30px\)/);
        await stage.dblclick();
        await viewer.getByText('滚轮缩放 · 放大后拖动 · 双击复位').waitFor();
        assert.match(await picture.getAttribute('style'), /translate\(0px, 0px\) scale\(1\)/);
        // Zooming out below 1 stays at 1; dragging at 1 moves nothing.
        await page.mouse.wheel(0, 2000);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2, { steps: 4 });
        await page.mouse.up();
        assert.match(await picture.getAttribute('style'), /translate\(0px, 0px\) scale\(1\)/);

        // "以此图作参考" closes the viewer and adds the picture to the composer.
        await viewer.getByRole('button', { name: '以此图作参考' }).click();
        await viewer.waitFor({ state: 'detached' });
        await page.getByText('已加入参考图，可直接输入修改指令').waitFor();
        await page.getByText('1/4 张参考图').waitFor();

        // "生成同款" from the viewer restores the task into the composer.
        await page.getByTestId('imagen-tile').nth(2).locator('img').click();
        await viewer.getByText('查看图片（1/1）').waitFor();
        assert.equal(await viewer.getByRole('button', { name: '下一张' }).count(), 0);
        await viewer.getByRole('button', { name: '生成同款' }).click();
        await viewer.waitFor({ state: 'detached' });
        await page.getByText('已还原提示词、参数与参考图，可微调后生成').waitFor();
        assert.equal(await prompt.inputValue(), '第二张：晨雾');
      });
    } finally {
      await browser.close();
      await app.stop();
      provider.close();
    }
  });
});
