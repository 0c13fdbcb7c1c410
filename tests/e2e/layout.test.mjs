// The window's layout at a narrow width, measured from the element boxes in
// headless Chromium: the file tree fills the sidebar, the top bar keeps its
// labels on one line when crowded, and split panes keep their headers whole
// with a divider that shows a grip.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, launchBrowser, startSession, withProjectPage } from './harness.mjs';

const fakeAgy = fileURLToPath(new URL('./tools/fake-agy', import.meta.url));
const skip = !process.env.DISPLAY ? 'needs a display (xvfb-run)' : !existsSync(exe) ? `${exe} is not built` : false;

// A further session from the top bar, shown in its terminal view.
async function addSession(page) {
  await page.getByTestId('new-session').click();
  await page.getByTestId('new-session-launch').click();
  await page.getByTestId('new-session-dialog').waitFor({ state: 'detached' });
}

const box = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, 'the element is laid out');
  return b;
};

// Controls whose text runs over more than one line, with their line height.
const wrappedLabels = (root) =>
  root.evaluate((bar) => {
    const out = [];
    for (const el of bar.querySelectorAll('button, .top-title')) {
      if (!el.textContent.trim() || el.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      const height = range.getBoundingClientRect().height;
      if (height > 1.8 * parseFloat(getComputedStyle(el).fontSize)) out.push(`${el.textContent.trim()} (${Math.round(height)} px)`);
    }
    return out;
  });

describe('layout at 1100 px', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const files of [3, 40]) {
    test(`the file tab's tree of ${files} files fills the sidebar, the usage panel and footer at its foot`, async () => {
      await withProjectPage(browser, new Kovra({ agyPath: fakeAgy }), async ({ page, folder }) => {
        for (let i = 0; i < files; i++) writeFileSync(join(folder, `file-${String(i).padStart(2, '0')}.txt`), 'x');
        await page.setViewportSize({ width: 1100, height: 760 });
        await page.getByRole('tab', { name: '文件' }).click();
        const tree = page.getByTestId('file-tree');
        await tree.getByText('file-00.txt').waitFor();
        const sidebar = await box(page.getByTestId('sidebar'));
        const brand = await box(page.getByTestId('sidebar').locator('.brand-row'));
        const treeBox = await box(tree);
        const usage = await box(page.getByTestId('usage-panel'));
        assert.ok(Math.abs(brand.y - sidebar.y) < 1, `the sidebar is not scrolled (brand row at ${brand.y})`);
        assert.ok(usage.y - (treeBox.y + treeBox.height) < 2, `the tree (to ${treeBox.y + treeBox.height}) reaches the usage panel (${usage.y})`);
        const footer = await box(page.getByTestId('sidebar').locator('.sb-footer'));
        assert.ok(Math.abs(footer.y + footer.height - (sidebar.y + sidebar.height)) < 2, `the footer (to ${footer.y + footer.height}) closes the sidebar (${sidebar.y + sidebar.height})`);
      });
    });
  }

  // Five sessions, the first two side by side in two panes.
  async function fivePanes(page) {
    await page.setViewportSize({ width: 1100, height: 760 });
    await startSession(page);
    await page.locator('[data-testid=pane-header] button', { hasText: '分栏' }).click();
    for (let i = 0; i < 4; i++) await addSession(page);
    const panes = page.getByTestId('pane');
    await panes.nth(1).getByTestId('mode-terminal').click();
    await panes.nth(0).getByTestId('mode-terminal').click();
    assert.equal(await panes.count(), 2);
    return panes;
  }

  test('split panes keep their headers whole, with a divider that shows a grip', async () => {
    await withProjectPage(browser, new Kovra({ agyPath: fakeAgy }), async ({ page }) => {
      const panes = await fivePanes(page);
      const top = await box(page.getByTestId('top-bar'));
      for (let i = 0; i < 2; i++) {
        const header = page.getByTestId('pane-header').nth(i);
        const cut = await header.evaluate((h) => {
          const r = h.getBoundingClientRect();
          return [...h.querySelectorAll('button, select, .pane-title')]
            .filter((el) => el.getClientRects().length > 0)
            .filter((el) => {
              const b = el.getBoundingClientRect();
              return b.left < r.left || b.right > r.right + 0.5 || b.top < r.top || b.bottom > r.bottom + 0.5;
            })
            .map((el) => el.textContent.trim());
        });
        assert.deepEqual(cut, [], `pane ${i}'s header cuts nothing off`);
        assert.ok((await box(header)).y >= top.y + top.height - 0.5, `pane ${i}'s header is below the top bar`);
        await header.getByTestId('close-tab').waitFor({ state: 'visible' });
      }
      const divider = panes.nth(1).locator('.divider.col');
      const grip = await divider.evaluate((d) => {
        const style = getComputedStyle(d, '::after');
        return { width: parseFloat(style.width), height: parseFloat(style.height), colour: style.backgroundColor };
      });
      assert.ok(grip.width >= 2 && grip.height >= 20, `the divider has a grip (${JSON.stringify(grip)})`);
      assert.notEqual(grip.colour, 'rgba(0, 0, 0, 0)');
      const db = await box(divider);
      const left = await box(panes.nth(0));
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, [db.x + db.width / 2, db.y + db.height / 2]);
      assert.equal(hit, 'divider col', 'the divider takes the pointer over the terminals');
      assert.ok(Math.abs(db.x - (left.x + left.width)) < 4, "the divider lies on the panes' edge");
    });
  });

  test('a crowded top bar keeps every label on one line and inside the bar', async () => {
    await withProjectPage(browser, new Kovra({ agyPath: fakeAgy }), async ({ page }) => {
      await fivePanes(page);
      // A second page adds its buttons to the five pills.
      await page.getByRole('button', { name: '＋页' }).click();
      await page.getByTitle('切换到第 2 页').waitFor();
      const bar = page.getByTestId('top-bar');
      const bb = await box(bar);
      assert.deepEqual(await wrappedLabels(bar), []);
      for (const name of ['会话', '项目规则', '新建会话']) {
        const b = await box(bar.getByRole('button', { name, exact: true }));
        assert.ok(b.x + b.width <= bb.x + bb.width + 0.5 && b.y >= bb.y && b.y + b.height <= bb.y + bb.height, `${name} lies inside the bar`);
      }
      assert.equal(await bar.getByRole('tab').count(), 5);
    });
  });
});
