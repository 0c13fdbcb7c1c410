import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { e2eTarget, launchBrowser, pageUrl } from './harness.mjs';

const target = await e2eTarget();
const skip = target ? false : 'needs a display and the built executable (or KOVRA_E2E_URL, or KOVRA_E2E_PREVIEW=1)';

let browser;
before(async () => {
  if (target) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await target?.close();
});

test('main window: the shell with its title, theme tokens and brand row', { skip }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(target.url);
  assert.equal(await page.title(), 'Velindrox Code');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  await page.getByLabel('Velindrox Code').waitFor();

  const theme = await page.getAttribute('html', 'data-theme');
  assert.ok(theme === 'light' || theme === 'dark', `data-theme ${theme}`);
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
  assert.equal(bg, theme === 'dark' ? '#1d1c1e' : '#ffffff');

  if (target.native) {
    // The sidebar lists the projects; a home without any shows how to add one.
    await page.getByTestId('sidebar').waitFor();
    await page.getByTestId('sidebar-projects').waitFor();
  } else {
    const status = page.getByRole('status');
    await status.waitFor();
    assert.match(await status.textContent(), /^读取配置失败：/);
  }
  assert.doesNotMatch(page.url(), /token=/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('preview bar: its own title and entry', { skip: skip || (target.native && 'needs a preview-bar token') }, async () => {
  const page = await browser.newPage();
  await page.goto(pageUrl(target.url, 'preview.html'));
  assert.equal(await page.title(), '页面预览 - KOVRA');
  await page.locator('.preview-bar').waitFor();
  await page.close();
});
