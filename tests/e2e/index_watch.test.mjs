// The code index follows the open project: with indexing on and the
// sidebar's file list never opened, a function added to a file outside the
// window is found by the index helper's search_symbols within seconds.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Kovra, addProjectFromWelcome, exe, launchBrowser, sleep, waitFor, withPage } from './harness.mjs';

const skip = process.env.DISPLAY ? false : 'needs a display and the built executable';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The names search_symbols finds for `query`, asked of `kovra --mcp-index` as a coding tool would.
function symbolNames(app, folder, query) {
  const call = { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search_symbols', arguments: { query } } };
  const r = spawnSync(exe, ['--mcp-index', '--project', folder], {
    env: app.env,
    input: `${JSON.stringify(call)}\n`,
    encoding: 'utf8',
    timeout: 20000,
  });
  assert.equal(r.status, 0, r.stderr);
  const reply = JSON.parse(r.stdout.trim().split('\n')[0]);
  if (reply.result?.isError) return [];
  const hits = JSON.parse(reply.result.content[0].text);
  return Array.isArray(hits) ? hits.map((h) => h.name) : [];
}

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
