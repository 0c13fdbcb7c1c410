// The code index row of the settings page in the real executable: its
// "重建" button rescans a registered project, and the row's counts follow.
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Kovra, exe, launchBrowser, waitFor, withPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

describe('code index settings', { skip }, () => {
  test('重建 rebuilds the index of a project and its counts change', async () => {
    const browser = await launchBrowser();
    try {
      const app = new Kovra({ indexEnabled: true });
      const project = mkdtempSync(join(app.home, 'project-'));
      writeFileSync(join(project, 'a.c'), 'int first(void) { return 1; }\n');
      const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
      const config = JSON.parse(readFileSync(configFile, 'utf8'));
      writeFileSync(configFile, JSON.stringify({ ...config, projects: [{ path: project, name: 'index-project' }] }));

      await withPage(browser, app, async (page) => {
        await page.getByRole('button', { name: '系统设置' }).click();
        const row = page.getByTestId(`index-${project}`);
        await row.getByText('1 文件 / 1 符号').waitFor({ timeout: 30000 });

        // Files written while nothing watches the project stay out of the index until a rebuild.
        writeFileSync(join(project, 'b.c'), 'int second(void) { return 2; }\nint third(void) { return 3; }\n');
        writeFileSync(join(project, 'a.c'), 'int first(void) { return 1; }\nint fourth(void) { return 4; }\n');
        assert.equal(await row.getByText('1 文件 / 1 符号').count(), 1);

        const rebuild = row.getByRole('button', { name: '重建' });
        assert.equal(await rebuild.isEnabled(), true);
        await rebuild.click();
        await row.getByText('2 文件 / 4 符号').waitFor({ timeout: 30000 });
        await waitFor(async () => (await row.getByRole('button', { name: '重建' }).isEnabled()) || null, 'the button after the scan');
        // An error shows as an alert, in a line of its own or one kept for it.
        const alerts = page.getByTestId('settings-page').getByRole('alert');
        assert.deepEqual(await alerts.allTextContents(), []);
      });
    } finally {
      await browser.close();
    }
  });
});
