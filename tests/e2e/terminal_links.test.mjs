// A link to a project file in a tool's terminal output, clicked as a user
// does: the file opens in the preview with the lines its fragment names
// selected, also before the tab has a conversation of its own.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';

import { Kovra, addProjectFromWelcome, exe, freePort, hostOf, launchBrowser, sleep, startSession, waitFor, waitScreen, withPage } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The page position of the `index`th character of the first screen row that starts with `prefix`.
async function cellOf(page, tabId, prefix, index) {
  return page.evaluate(
    ([tabId, prefix, index]) => {
      const host = document.querySelector(`[data-testid=terminal-host][data-tab-id="${tabId}"]`);
      const row = [...host.querySelectorAll('.xterm-rows > div')].find((r) => r.textContent.replace(/\u00a0/g, ' ').startsWith(prefix));
      if (!row) return null;
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      let left = index;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (left < node.data.length) {
          const range = document.createRange();
          range.setStart(node, left);
          range.setEnd(node, left + 1);
          const r = range.getBoundingClientRect();
          return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
        }
        left -= node.data.length;
      }
      return null;
    },
    [tabId, prefix, index],
  );
}

test('a file link with a line range in the terminal opens the file at those lines', { skip, timeout: 90000 }, async () => {
  const app = new Kovra({ agyPath: fakeAgy, hookPort: await freePort() });
  const folder = join(app.home, '店 铺', 'shop app');
  mkdirSync(join(folder, 'src'), { recursive: true });
  writeFileSync(join(folder, 'src', 'a.ts'), 'one\ntwo\nthree\nfour\nfive\n');
  app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
  await withPage(browser, app, async (page) => {
    const alerts = [];
    page.on('dialog', (dialog) => {
      alerts.push(dialog.message());
      void dialog.dismiss();
    });
    await addProjectFromWelcome(page, folder);
    const tabId = await startSession(page);
    await waitScreen(page, tabId, (rows) => rows.includes('ready$'), 'the prompt of the tool');
    // The tool prints the link (the stand-in echoes the typed line).
    const link = `${pathToFileURL(join(folder, 'src', 'a.ts')).href}#L2-3`;
    await hostOf(page, tabId).click();
    await page.keyboard.type(link);
    await page.keyboard.press('Enter');
    const echo = `line: ${link}`;
    await waitScreen(page, tabId, (rows) => rows.includes(echo), 'the echoed link');

    const at = await waitFor(() => cellOf(page, tabId, echo, 'line: '.length + 10), 'the link on the screen');
    await page.mouse.move(at.x, at.y);
    await sleep(200);
    await page.mouse.click(at.x, at.y);

    const preview = page.getByTestId('file-preview');
    await waitFor(async () => alerts.length > 0 || (await preview.getByText('three').count()) > 0, 'the preview or an alert');
    assert.deepEqual(alerts, []);
    assert.equal(await preview.locator('.fp-name').textContent(), 'a.ts');
    // Lines 2 to 3 are selected: the cursor stands on line 3.
    await waitFor(async () => (await preview.locator('.cm-lineNumbers .cm-activeLineGutter').textContent()) === '3', 'the selected lines');
    assert.equal(await preview.getByText('单次只读').count(), 0);
  });
});
