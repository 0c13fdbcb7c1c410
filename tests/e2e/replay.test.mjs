// The saved terminal of a conversation, replayed when it is opened again:
// the first session turns on application cursor keys and mouse reporting and
// ends; continuing the conversation from the project's history shows the
// replay, and the keys of the new session still arrive as typed (an arrow
// key as ESC [ A), not in the modes the ended session had set.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Kovra, addProjectFromWelcome, exe, freePort, hostOf, launchBrowser, waitFor, waitScreen, withPage, writeToolConversation } from './harness.mjs';

const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

const ID = 'conv-e2e-replay';
const TITLE = '回放后的按键';

// A tool whose first start sets the modes and ends; later starts show each input they read.
const TOOL = `#!/usr/bin/env python3
import os, sys, tty
mark = os.path.join(os.environ['HOME'], 'tool-started')
if not os.path.exists(mark):
    open(mark, 'w').close()
    os.write(1, b'first start\\r\\n\\x1b[?1h\\x1b[?1000h\\x1b[?1004hmodes on\\r\\n')
    sys.exit(0)
tty.setraw(0)
os.write(1, b'second start\\r\\n')
while True:
    data = os.read(0, 1024)
    if not data:
        break
    os.write(1, ('read %s\\r\\n' % data.hex()).encode())
`;

// One resumable conversation of `folder` in the tool's data below HOME.
function toolData(home, folder) {
  const steps = [{ source: 'USER_EXPLICIT', type: 'USER_INPUT', content: '<USER_REQUEST>q</USER_REQUEST>' }];
  writeToolConversation(home, { id: ID, title: TITLE, folder, steps });
}

describe('a replayed terminal', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('leaves the next session of the conversation its own keys', { timeout: 90000 }, async () => {
    const app = new Kovra({ hookPort: await freePort() });
    const tool = join(app.home, 'tool');
    writeFileSync(tool, TOOL, { mode: 0o755 });
    const config = join(app.home, 'cfg', 'kovra', 'config.json');
    const saved = JSON.parse(readFileSync(config, 'utf8'));
    saved.settings.agyPath = tool;
    writeFileSync(config, JSON.stringify(saved));
    const folder = join(realpathSync(app.home), 'shop');
    mkdirSync(folder);
    toolData(app.home, folder);
    app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
    await withPage(browser, app, async (page) => {
      await addProjectFromWelcome(page, folder);
      const row = page.getByTestId('project-home').locator('.history-row', { hasText: TITLE });
      const resume = async () => {
        await row.getByRole('button', { name: '继续会话', exact: true }).click();
        await page.getByRole('dialog').getByRole('button', { name: '恢复', exact: true }).click();
      };

      // The first session sets its modes, ends, and its terminal is saved.
      await resume();
      await page.getByTestId('mode-terminal').click();
      const tabId = await page.locator('[data-testid=terminal-host]').first().getAttribute('data-tab-id');
      await waitScreen(page, tabId, (rows) => rows.includes('modes on'), 'the first session');
      await waitFor(async () => (await page.getByTestId('pane-status').textContent()) === '会话已退出', 'the end of the first session');
      const folderOfReplays = join(app.home, 'cfg', 'kovra', 'scrollback');
      await waitFor(() => existsSync(folderOfReplays) && readdirSync(folderOfReplays).length === 1, 'the saved terminal');

      // Continued from the history: the replay, then the new session reads an arrow key as typed.
      await page.getByRole('button', { name: '会话', exact: true }).click();
      await resume();
      await waitScreen(page, tabId, (rows) => rows.some((r) => r.includes('以上为上次会话回放')) && rows.includes('second start'), 'the replay and the second session');
      assert.equal(await page.locator('[data-testid=terminal-host]').count(), 1);
      await hostOf(page, tabId).click();
      await page.keyboard.press('ArrowUp');
      await waitScreen(page, tabId, (rows) => rows.some((r) => r.startsWith('read ')), 'the arrow key');
      const read = (await page.evaluate(() => document.body.innerText)).match(/read ([0-9a-f]+)/)?.[1];
      assert.equal(read, Buffer.from('\x1b[A').toString('hex'));
    });
  });
});
