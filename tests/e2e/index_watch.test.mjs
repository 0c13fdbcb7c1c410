// The code index follows the open project: with indexing on and the
// sidebar's file list never opened, a function added to a file outside the
// window is found by the index helper's search_symbols within seconds, also
// when it was added while another project was shown.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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

test('edits made while another project is shown reach search_symbols once it is shown again', { skip }, async () => {
  const app = new Kovra({ indexEnabled: true });
  const [a, b] = ['project-a', 'project-b'].map((name) => join(app.home, name));
  const fileOf = (folder) => join(folder, 'src', 'app.ts');
  const source = (...names) => names.map((n) => `export function ${n}() {\n  return 1;\n}\n`).join('\n');
  for (const [folder, first] of [[a, 'alphaFirst'], [b, 'betaFirst']]) {
    mkdirSync(join(folder, 'src'), { recursive: true });
    writeFileSync(fileOf(folder), source(first));
  }
  // Both registered before start, so no open request races the page. A page
  // starts on the first project, and the window's own page may start late:
  // B first, so that its start never takes the watch back to A.
  const configFile = join(app.home, 'cfg', 'kovra', 'config.json');
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  writeFileSync(configFile, JSON.stringify({ ...config, projects: [{ path: b, name: 'beta' }, { path: a, name: 'alpha' }] }));
  const found = (folder, name) => symbolNames(app, folder, name).includes(name);

  await withPage(browser, app, async (page) => {
    const show = async (folder) => {
      await page.getByTestId('sidebar-projects').getByTitle(folder).click();
      await page.getByTestId('project-home').getByText(folder, { exact: true }).waitFor();
    };
    await show(a);
    await waitFor(() => found(a, 'alphaFirst'), 'the first scan of A', 60000);
    await show(b);
    await waitFor(() => found(b, 'betaFirst'), 'the first scan of B', 60000);
    // B holds the watch: its edits come in.
    await sleep(1000);
    writeFileSync(fileOf(b), source('betaFirst', 'betaWatched'));
    await waitFor(() => found(b, 'betaWatched'), 'the edit of B', 20000);

    // A, not shown, is edited by another program: nothing watches it. The
    // window keeps the focus, so no focus refresh brings the edit in.
    writeFileSync(fileOf(a), source('alphaFirst', 'alphaWhileHidden'));
    await sleep(1000);
    await show(a);
    const shown = Date.now();
    await waitFor(() => found(a, 'alphaWhileHidden'), 'the edit made while B was shown', 5000);
    console.log(`edit searchable ${Date.now() - shown} ms after A was shown`);
  });
});
