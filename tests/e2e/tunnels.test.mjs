// The tunnels page of the real executable, driven in Chromium: a mapping
// added, edited and switched through the page's own controls lands in
// config.json, and refusals show the native side's texts.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, freePort, launchBrowser, waitFor, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('tunnels page', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('a mapping made through the page is saved, edited and switched off', async () => {
    // Nothing listens at the relay address: the link keeps trying, the page stays usable.
    const relayPort = await freePort();
    const app = new Kovra({ mobileRelayEnabled: true, mobileRelayUrl: `ws://127.0.0.1:${relayPort}/r` });
    const mappings = () =>
      JSON.parse(readFileSync(join(app.home, 'cfg', 'kovra', 'config.json'), 'utf8')).settings.tunnelMappings ?? [];
    await withPage(browser, app, async (page) => {
      await page.getByRole('button', { name: '更多', exact: true }).click();
      await page.getByRole('button', { name: '隧道', exact: true }).click();
      const tunnels = page.getByTestId('tunnels-page');
      await tunnels.getByText('映射本地 HTTP 端口到 https://前缀.127.0.0.1/', { exact: false }).waitFor();
      await tunnels.getByText('还没有映射，点下方「新增映射」创建。').waitFor();

      await tunnels.getByRole('button', { name: '新增映射' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('子域名前缀').fill('  Demo-App ');
      await dialog.getByLabel('本地端口').pressSequentially('51x73');
      assert.equal(await dialog.getByLabel('本地端口').inputValue(), '5173');
      await dialog.getByText('公网地址：https://demo-app.127.0.0.1/').waitFor();
      await dialog.getByRole('button', { name: '保存' }).click();
      const row = tunnels.getByTestId('tunnel-demo-app');
      await row.getByText(':5173').waitFor();
      await row.getByText('离线').waitFor();
      assert.equal(await dialog.count(), 0);
      const [saved] = mappings();
      assert.deepEqual({ ...saved, id: undefined }, { id: undefined, subdomain: 'demo-app', localPort: 5173, enabled: true });
      assert.match(saved.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

      // A reserved word is refused by the native side with its own text.
      await tunnels.getByRole('button', { name: '新增映射' }).click();
      await dialog.getByLabel('子域名前缀').fill('api');
      await dialog.getByLabel('本地端口').fill('8080');
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.getByText('子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字').waitFor();
      // The program's own ports are never published.
      await dialog.getByLabel('子域名前缀').fill('own');
      await dialog.getByLabel('本地端口').fill('45913');
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.getByText('不能映射本程序自身或调试使用的端口').waitFor();
      await dialog.getByRole('button', { name: '取消' }).click();

      await row.getByRole('button', { name: '编辑' }).click();
      await dialog.getByLabel('本地端口').fill('3000');
      await dialog.getByRole('button', { name: '保存' }).click();
      await row.getByText(':3000').waitFor();
      await row.getByRole('switch').click();
      await row.getByText('已停用').waitFor();
      await waitFor(() => mappings()[0]?.localPort === 3000 && mappings()[0]?.enabled === false, 'the saved change');
      assert.equal(mappings().length, 1);
    });
  });
});
