// An external engine that draws on the alternate screen and quits: its pane
// keeps showing that last screen under the exit status.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, hasRow, launchBrowser, waitFor, waitScreen, withProjectPage } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

// A stand-in Codex in the home's ~/.local/bin: a full-screen answer, then it
// leaves the alternate screen, prints its usage line and ends.
const FAKE_CODEX = `#!/bin/sh
printf '\\033[?1049h\\033[H'
printf 'codex: the answer is ready\\r\\n'
sleep 1
printf '\\033[?1049l'
printf 'Token usage: 7\\r\\n'
`;

describe('an external engine that quits from its full screen', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('the Codex pane keeps the last screen after the exit', async () => {
    const app = new Kovra();
    const bin = join(app.home, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'codex'), FAKE_CODEX);
    chmodSync(join(bin, 'codex'), 0o755);
    await withProjectPage(browser, app, async ({ page }) => {
      await page.getByTestId('new-session').click();
      await page.getByTestId('new-session-engine').selectOption('codex');
      await page.getByTestId('new-session-launch').click();
      await page.getByTestId('new-session-dialog').waitFor({ state: 'detached' });
      const status = page.getByTestId('pane-status');
      await waitFor(async () => (await status.textContent()) === '会话已退出', 'the exit status');
      const tabId = await page.locator('[data-testid=terminal-host]').first().getAttribute('data-tab-id');
      const rows = await waitScreen(page, tabId, hasRow('codex: the answer is ready'), 'the kept screen');
      assert.ok(rows.includes('Token usage: 7'), rows.join('\n'));
    });
  });
});
