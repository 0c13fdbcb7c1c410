// The window's layout, measured from the element boxes in headless Chromium:
// at a narrow width the file tree fills the sidebar, the top bar keeps its
// labels on one line when crowded, and split panes keep their headers whole
// with a divider that shows a grip; a hint or message that comes and goes
// moves no control.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { Kovra, exe, hasRow, launchBrowser, sleep, startSession, waitFor, waitScreen, withProjectPage } from './harness.mjs';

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

// A text whose element is laid out and shows it whole, not cut.
const readsWhole = (locator) =>
  locator.evaluate((el) => el.getClientRects().length > 0 && el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight);

async function openSettings(page) {
  await page.getByRole('button', { name: '系统设置' }).click();
  await page.getByTestId('imagen-channel-settings').getByLabel('默认尺寸').waitFor();
}

// Where a text appears beside a control. `open` shows the place and gives the
// control and the steps; each step's `act` brings a text, `shows` names where
// it reads and what it says once it has come ('' for a text gone).
const places = [
  {
    place: 'the default size field, blank and with each of its three hints',
    async open(page) {
      await openSettings(page);
      const section = page.getByTestId('imagen-channel-settings');
      const size = section.getByLabel('默认尺寸');
      const hint = section.getByTestId('imagen-size-hint');
      const typed = (text, shown) => ({ act: () => size.fill(text), shows: [[hint, shown]] });
      return {
        control: size,
        steps: [
          typed('', ''),
          typed('abc', '格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）'),
          typed(' auto ', '由上游决定尺寸'),
          typed('4096x4096', '实际出图：2880×2880（已按上游规则调整）'),
          typed('', ''),
        ],
      };
    },
  },
  {
    // The row below Codex's is what moved when Codex's row grew.
    place: "an engine row turning 可用 keeps the next row's 保存路径 in place",
    async open(page, app) {
      const codex = join(app.home, 'codex');
      writeFileSync(codex, '#!/bin/sh\necho codex-cli 0.0.1\n');
      chmodSync(codex, 0o755);
      await openSettings(page);
      const row = page.getByTestId('cli-engine-codex');
      await row.getByText('Codex · 不可用').waitFor();
      return {
        control: page.getByTestId('cli-engine-claude').getByRole('button', { name: '保存路径' }),
        steps: [
          {
            act: async () => {
              await row.getByLabel('Codex 路径').fill(codex);
              await row.getByRole('button', { name: '保存路径' }).click();
            },
            shows: [
              [row.getByText(/^Codex · /), 'Codex · 可用 codex-cli 0.0.1'],
              [row.getByText(codex, { exact: true }), codex],
              [row.getByText('路径已保存'), '路径已保存'],
            ],
          },
        ],
      };
    },
  },
  {
    place: 'the 已写入会话终端 banner keeps the session pane in place',
    async open(page) {
      const tabId = await startSession(page);
      await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
      await page.getByTestId('mode-chat').click();
      // A text goes out at once only after the tool has been quiet a moment.
      await sleep(1500);
      return {
        control: page.getByTestId('mode-terminal'),
        steps: [
          {
            act: async () => {
              await page.getByTestId('chat-input').fill('hello');
              await page.getByRole('button', { name: '发送', exact: true }).click();
            },
            shows: [[page.getByTestId('notice-bar'), '已写入会话终端']],
          },
        ],
      };
    },
  },
  {
    place: 'the message of 保存全局偏好 keeps its button in place',
    async open(page) {
      await openSettings(page);
      const section = page.getByTestId('imagen-channel-settings');
      const message = '全局偏好已保存（各渠道配置保持不变）。';
      const save = section.getByRole('button', { name: '保存全局偏好' });
      return { control: save, steps: [{ act: () => save.click(), shows: [[section.getByText(message), message]] }] };
    },
  },
];

describe('controls keep their place while a text beside them comes and goes', { skip }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const { place, open } of places) {
    test(place, async () => {
      const app = new Kovra({ agyPath: fakeAgy });
      await withProjectPage(browser, app, async ({ page }) => {
        // Scroll anchoring, where an engine has it, hides a push above the view: the layout is what counts.
        await page.addStyleTag({ content: '* { overflow-anchor: none; }' });
        const { control, steps } = await open(page, app);
        await control.scrollIntoViewIfNeeded();
        const first = await box(control);
        for (const { act, shows } of steps) {
          await act();
          for (const [where, text] of shows) {
            await waitFor(async () => ((await where.count()) ? await where.textContent() : '') === text, `the text "${text}"`);
            if (text) assert.ok(await readsWhole(where), `"${text}" shows whole`);
          }
          assert.deepEqual(await box(control), first, `the control after "${shows.map(([, t]) => t).join(' / ')}"`);
        }
      });
    });
  }
});
