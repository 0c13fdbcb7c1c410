// Page-element picks end to end: a page shown in a browser with a debugging
// port of its own stands for the preview; the picker script the program
// injects (with its token) runs there, a real click on an element reports it
// to the status server, the program captures the element through the
// DevTools port, and the main window shows the pick and types it into the
// tab's terminal, from where Enter sends it to the stand-in tool.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, freePort, hasRow, hostOf, launchBrowser, startSession, waitFor, waitScreen, withProjectPage } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const BUTTON_STYLE = 'position:absolute;left:40px;top:80px;width:160px;height:48px;border:0;color:rgb(255, 255, 255);background-color:rgb(0, 0, 255);border-radius:6px;font-size:16px';
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>商品页</title></head>
<body style="margin:0"><main><h1>商品</h1><button class="buy" style="${BUTTON_STYLE}">立即购买</button></main></body></html>`;

// The previewed page, on 127.0.0.1.
function servePage() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    });
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/shop.html`, close: () => server.close() }));
  });
}

// Width and height of a PNG from its header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG signature');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('page-element picks in the window', { skip }, () => {
  let browser;
  let preview;
  let debugPort;
  let site;
  before(async () => {
    browser = await launchBrowser();
    // The preview's browser: a debugging port on loopback, as the program expects of it.
    debugPort = await freePort();
    preview = await launchBrowser([`--remote-debugging-port=${debugPort}`, '--remote-debugging-address=127.0.0.1']);
    site = await servePage();
  });
  after(async () => {
    await preview?.close();
    await browser?.close();
    site?.close();
  });

  test('a clicked element reaches the pick dialog with its screenshot and is typed into the tool’s input, sent on with Enter', { timeout: 90000 }, async () => {
    const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
    app.env.WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS = `--remote-debugging-port=${debugPort}`;
    app.env.KOVRA_TEST_PREVIEW_PICKER = '1';
    await withProjectPage(browser, app, async ({ page, bridge, folder }) => {
      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      const title = await page.locator('[data-testid=pane-header] .pane-title').first().textContent();

      // The preview shows the page for this tab, with the picker injected.
      const shop = await preview.newPage({ viewport: { width: 800, height: 600 } });
      await shop.goto(site.url);
      const injected = await bridge.invoke('plugin:test|preview_picker', { tabId, tabTitle: title, projectPath: folder, url: site.url });
      assert.equal(injected.ok, true, injected.error);
      await shop.evaluate(injected.value);
      assert.equal(await shop.evaluate(() => window.__kovraPicker.isEnabled()), true);

      // A real click at the button's centre picks it.
      const box = await shop.locator('button.buy').boundingBox();
      await shop.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await shop.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      const [picked] = await waitFor(async () => {
        const list = await bridge.events('design-picked');
        return list.length ? list : null;
      }, 'design-picked');
      assert.equal(picked.targetTabId, tabId);
      assert.equal(picked.url, site.url);
      assert.equal(picked.tag, 'button');
      assert.match(picked.selector, /button\.buy/);
      assert.equal(picked.screenshotError, '');
      // The screenshot is the element's own box, stored where the event says.
      assert.equal(picked.screenshotPath, join(app.runtime, 'kovra', 'kovra-design', `pick-${picked.id}.png`));
      const stored = readFileSync(picked.screenshotPath);
      assert.deepEqual(pngSize(stored), [160, 48]);
      assert.equal(picked.screenshot, `data:image/png;base64,${stored.toString('base64')}`);
      // The picker switched itself off after the one pick.
      assert.equal(await shop.evaluate(() => window.__kovraPicker.isEnabled()), false);
      await shop.close();

      // The dialog shows it.
      const dialog = page.getByRole('dialog').filter({ has: page.getByTestId('element-pick') });
      await dialog.waitFor();
      await dialog.getByText(`页面元素 → ${title}`).waitFor();
      assert.equal(await dialog.getByTestId('pick-screenshot').getAttribute('src'), picked.screenshot);
      const shown = await dialog.getByTestId('pick-screenshot').evaluate((img) => img.complete && [img.naturalWidth, img.naturalHeight]);
      assert.deepEqual(shown, [160, 48]);
      const rows = await dialog.locator('.element-pick-rows dt').allTextContents();
      assert.deepEqual(rows, ['选择器', '页面', '文本', '样式']);
      await dialog.getByText(picked.selector, { exact: true }).waitFor();
      await dialog.getByText(site.url, { exact: true }).waitFor();
      await dialog.getByText('立即购买', { exact: true }).waitFor();
      assert.match(await dialog.getByTestId('pick-styles').textContent(), /background-color: rgb\(0, 0, 255\)/);
      await dialog.getByText(`HTML 片段（${picked.html.length} 字符）`).waitFor();
      assert.equal(await dialog.getByTestId('pick-fill').isDisabled(), true);
      assert.equal(await dialog.getByTestId('pick-send').isDisabled(), true);

      // "加到对话" types the prompt into the tool's input, without Enter.
      await dialog.getByPlaceholder('我的要求：比如「把这个按钮改成圆角描边样式，悬停时加深」…').fill('把按钮改成圆角描边样式');
      assert.equal(await dialog.getByTestId('pick-fill').getAttribute('title'), '填入目标会话的输入框，不发送，可继续编辑');
      await dialog.getByTestId('pick-fill').click();
      await dialog.waitFor({ state: 'detached' });
      const flat = (text) => text.replace(/\s+/g, '');
      const lineRow = (rows) => rows.findIndex((r) => r.startsWith('line: '));
      const before = await waitScreen(page, tabId, (rows) => flat(rows.join('')).includes(flat('我的要求：把按钮改成圆角描边样式')), 'the prompt typed at the tool');
      assert.equal(lineRow(before), -1, 'typed without Enter');
      assert.equal(await page.getByTestId('draft-editor').count(), 0);

      // Enter in the terminal sends it on; the tool got the whole prompt in one line.
      await hostOf(page, tabId).click();
      await page.keyboard.press('Enter');
      const after = await waitScreen(page, tabId, (rows) => rows.some((r, k) => k > lineRow(rows) && lineRow(rows) >= 0 && r.startsWith('ready$')), 'the prompt at the tool');
      const i = lineRow(after);
      const end = after.findIndex((r, k) => k > i && r.startsWith('ready$'));
      const got = flat(after.slice(i, end).join('').slice('line: '.length));
      let at = 0;
      for (const part of [
        '我在页面预览中选中了以下元素，请据此定位源码并按我的要求修改：',
        `页面：${site.url}`,
        `元素：<button>（CSS 选择器：${picked.selector}）`,
        '文本内容：「立即购买」',
        '关键样式：color: rgb(255, 255, 255); background-color: rgb(0, 0, 255);',
        `\`\`\`html\n${picked.html}\n\`\`\``,
        `元素截图已保存至：${picked.screenshotPath}（可用读图工具查看确认视觉细节）`,
        '我的要求：把按钮改成圆角描边样式',
      ]) {
        const found = got.indexOf(flat(part), at);
        assert.ok(found >= at, `${part}\n--- received ---\n${got}`);
        at = found + flat(part).length;
      }
    });
  });
});
