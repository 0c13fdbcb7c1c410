// The code index follows the open project: with indexing on and the
// sidebar's file list never opened, a function added to a file outside the
// window is found by the index helper's search_symbols within seconds.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kovra, addProjectFromWelcome, launchBrowser, sleep, symbolNames, waitFor, withPage } from './harness.mjs';

const skip = process.env.DISPLAY ? false : 'needs a display and the built executable';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('an edit outside the window reaches search_symbols without the file list open', { skip }, async () => {
  const app = new Kovra({ indexEnabled: true });
  const folder = join(app.home, 'indexed-project');
  mkdirSync(join(folder, 'src'), { recursive: true });
  const file = join(folder, 'src', 'app.ts');
  writeFileSync(file, 'export function firstFunction() {\n  return 1;\n}\n');
  app.env.KOVRA_TEST_FOLDER_CHOICE = folder;
  await withPage(browser, app, async (page) => {
    await addProjectFromWelcome(page, folder);
    assert.equal(await page.getByRole('tab', { name: '文件' }).getAttribute('aria-selected'), 'false');
    // The first scan of the new project.
    await waitFor(() => symbolNames(app, folder, 'firstFunction').includes('firstFunction'), 'the first scan', 60000);
    // Quiet after the scan, then an edit by another program.
    await sleep(1000);
    writeFileSync(file, 'export function firstFunction() {\n  return 1;\n}\n\nexport function addedOutside() {\n  return 2;\n}\n');
    const saved = Date.now();
    await waitFor(() => symbolNames(app, folder, 'addedOutside').includes('addedOutside'), 'the edit in the index', 5000);
    console.log(`edit searchable after ${Date.now() - saved} ms`);
    // Nothing else is listed: the file tree never mounted.
    assert.equal(await page.getByTestId('file-tree').count(), 0);
  });
});
