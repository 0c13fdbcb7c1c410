// The window's layout, measured from the element boxes in headless Chromium:
// at a narrow width the file tree fills the sidebar, the top bar keeps its
// labels on one line when crowded, and split panes keep their headers whole
// with a divider that shows a grip; a hint or message that comes and goes
// moves no control.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  Kovra,
  exe,
  freePort,
  hasRow,
  launchBrowser,
  postHook,
  sleep,
  startRecord,
  startSession,
  waitFor,
  waitScreen,
  withProjectPage,
  writeToolConversation,
} from './harness.mjs';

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

// The same box to within the part of a pixel that scrolling by whole pixels leaves.
const sameBox = (a, b) => ['x', 'y', 'width', 'height'].every((k) => Math.abs(a[k] - b[k]) < 1);

// A text whose element is laid out and shows it whole, not cut.
const readsWhole = (locator) =>
  locator.evaluate((el) => el.getClientRects().length > 0 && el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight);

// An element on the screen: neither scrolled away nor under another.
const inView = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && el.contains(hit);
  });

// Whether two boxes share any area.
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

async function openSettings(page) {
  await page.getByRole('button', { name: '系统设置' }).click();
  await page.getByTestId('imagen-channel-settings').getByLabel('默认尺寸').waitFor();
}

// The image section of the settings page.
async function openImageSection(page) {
  await openSettings(page);
  return page.getByTestId('imagen-channel-settings');
}

// A page of the sidebar; those beyond its first four sit in its "更多" grid.
async function openPage(page, label) {
  const sidebar = page.getByTestId('sidebar');
  const more = sidebar.getByRole('button', { name: '更多', exact: true });
  if ((await more.getAttribute('aria-expanded')) !== 'true') await more.click();
  await sidebar.locator('.sb-nav, .sb-more').getByRole('button', { name: label, exact: true }).click();
}

// The project's folder of `withProjectPage`.
const projectOf = (app) => join(app.home, 'demo-project');

// A session of the stand-in agy at its prompt, and the tool's first hook for
// it, which names a conversation of the project that the tool's data knows.
async function hookedSession(page, app) {
  const folder = projectOf(app);
  const conversation = 'conv-layout';
  writeToolConversation(app.home, { id: conversation, title: '布局会话', folder, steps: [] });
  const tabId = await startSession(page);
  await waitScreen(page, tabId, hasRow('ready$'), 'the prompt of the tool');
  const started = await startRecord(app.out, tabId);
  return async () => {
    const body = { hookEventName: 'SessionStart', conversationId: conversation, cwd: folder };
    const r = await postHook(app.hookPort, tabId, Number(started.env.KOVRA_PTY_GEN), started.env.KOVRA_ENGINEERING_HOOK_TOKEN, body);
    assert.equal(r.status, 200);
  };
}

// A click on a button once it takes one: an evolution action's buttons wait for the overview it reloads.
async function clickEnabled(button) {
  await waitFor(() => button.isEnabled(), 'the button enabled');
  await button.click();
}

// The evolution page, its overview shown.
async function openEvolution(page) {
  await openPage(page, '自我进化');
  const evolution = page.getByTestId('evolution-page');
  await evolution.getByRole('group', { name: '审核轨迹' }).waitFor();
  return evolution;
}

// Two feedbacks on a session's round for each reason, both sent back in the
// review inbox for it, become a rule proposal per reason on the evolution page;
// resolves to the page.
async function evolutionWithProposals(page, app, reasons = ['缺少边界测试']) {
  const hook = await hookedSession(page, app);
  await hook();
  const texts = reasons.flatMap((reason, i) => [`布局反馈 ${i} 甲`, `布局反馈 ${i} 乙`].map((text) => ({ text, reason })));
  for (const { text } of texts) {
    await page.locator(`[data-testid="project-${projectOf(app)}"] .sb-tab`).first().click();
    await page.getByTestId('open-feedback').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('textbox', { name: '会话反馈' }).fill(text);
    await dialog.getByRole('button', { name: '保存并查看审核卡' }).click();
    await dialog.waitFor({ state: 'detached' });
  }
  const inbox = page.getByRole('region', { name: '审核收件箱' });
  for (const { text, reason } of texts) {
    const card = inbox.getByRole('article', { name: '会话反馈' }).filter({ hasText: text });
    await card.getByRole('textbox', { name: '审核意见' }).fill(reason);
    await card.getByRole('button', { name: '退回' }).click();
    await card.getByRole('status').filter({ hasText: '已记录退回意见，未派发修订。' }).waitFor();
  }
  const evolution = await openEvolution(page);
  await evolution.getByRole('button', { name: '运行 L1 聚类分析' }).click();
  await evolution.getByRole('status').filter({ hasText: `已生成 ${reasons.length} 条新的进化候选` }).waitFor();
  return evolution;
}

// Where a text appears beside a control. `open` shows the place and gives the
// control (or several) and the steps; each step's `act` brings a text, `shows`
// names where it reads and what it says once it has come ('' for a text gone;
// a pattern for a text with ids or times in it; `{ inView: true }` after them
// for a text that has to be on the screen too), and `comes` the controls it
// brings, none of which may land where a control was.
const places = [
  {
    place: 'the default size field, blank and with each of its three hints',
    async open(page) {
      const section = await openImageSection(page);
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
      const section = await openImageSection(page);
      const message = '全局偏好已保存（各渠道配置保持不变）。';
      const save = section.getByRole('button', { name: '保存全局偏好' });
      return { control: save, steps: [{ act: () => save.click(), shows: [[section.getByText(message), message]] }] };
    },
  },
  {
    place: "the default engine's 已保存 keeps the engine rows in place",
    async open(page) {
      await openSettings(page);
      const engines = page.getByTestId('cli-engine-settings');
      const saved = (row) => engines.getByTestId(`cli-default-${row}-saved`);
      const save = (i) => () => engines.getByRole('button', { name: '保存', exact: true }).nth(i).click();
      return {
        control: ['codex', 'claude'].map((id) => page.getByTestId(`cli-engine-${id}`).getByRole('button', { name: '保存路径' })),
        steps: [
          { act: save(0), shows: [[saved('global'), '已保存'], [saved('project'), '']] },
          { act: save(1), shows: [[saved('global'), ''], [saved('project'), '已保存']] },
        ],
      };
    },
  },
  {
    place: 'the results of 检测 and 立即更新 keep the agy rows and the gateway row in place',
    async open(page) {
      await openSettings(page);
      const settings = page.getByTestId('settings-page');
      const button = (name) => settings.getByRole('button', { name, exact: true });
      return {
        control: [button('检测'), button('立即更新'), button('探测')],
        steps: [
          // The stand-in agy prints its arguments.
          { act: () => button('检测').click(), shows: [[settings.getByText(/^可用：/), '可用：--version']] },
          { act: () => button('立即更新').click(), shows: [[settings.getByText('update', { exact: true }), 'update']] },
        ],
      };
    },
  },
  {
    place: "the gateway probe's result keeps the rows under it in place",
    async open(page) {
      await openSettings(page);
      const settings = page.getByTestId('settings-page');
      const probe = settings.getByRole('button', { name: '探测', exact: true });
      const row = settings.locator('.pg-row', { has: page.getByLabel('网关地址') });
      return {
        control: [probe, settings.getByLabel('默认模型（新建会话未指定时）'), settings.getByPlaceholder('模型键名，如 tarvik')],
        // Nothing listens at the gateway's address.
        steps: [{ act: () => probe.click(), shows: [[row.getByRole('alert'), /./]] }],
      };
    },
  },
  {
    place: "the settings page's error line keeps every group in place",
    async open(page, app) {
      // A folder where the hook file belongs: registering the hook fails.
      mkdirSync(join(app.home, '.gemini', 'config', 'hooks.json'), { recursive: true });
      await openSettings(page);
      const settings = page.getByTestId('settings-page');
      const register = settings.getByRole('button', { name: '登记', exact: true });
      await register.scrollIntoViewIfNeeded();
      return {
        control: [register, settings.getByLabel('状态上报端口'), settings.getByRole('switch', { name: '等待输入时通知' })],
        steps: [{ act: () => register.click(), shows: [[settings.getByRole('alert').first(), /./]] }],
      };
    },
  },
  {
    place: "the image channel editor's buttons stay in place while a draft opens, is saved as the active channel and tested",
    async open(page) {
      const section = await openImageSection(page);
      const editor = section.getByTestId('imagen-channel-editor');
      const banner = section.getByTestId('imagen-banner');
      const add = (name) => section.getByRole('button', { name, exact: true });
      // The draft buttons and the whole editor under them in view, with room above for a card.
      await add('+ 自定义 OpenAI / 中转').evaluate((el) => {
        el.scrollIntoView({ block: 'start' });
        el.closest('.pg-page').scrollTop -= 150;
      });
      const clear = editor.getByRole('button', { name: '清空', exact: true });
      return {
        control: [editor.getByRole('button', { name: '测试此渠道连接' }), editor.getByRole('button', { name: '保存此渠道' }), editor.getByPlaceholder(/^留空自动检测/)],
        steps: [
          { act: () => add('+ 自定义 OpenAI / 中转').click(), shows: [[banner, '已新建 OpenAI 兼容渠道草稿，填入接口地址与密钥后保存即可。']] },
          { act: () => section.getByLabel('密钥（本渠道独立保存）').fill('sk-layout-key'), shows: [] },
          {
            act: () => editor.getByRole('button', { name: '保存并设为当前启用' }).click(),
            shows: [
              [banner, '已保存并启用「自定义 OpenAI / 中转」，文生图页默认模型已同步为 gpt-image-2（其他渠道配置完好保留）。'],
              [section.getByTestId(/^imagen-channel-(?!settings|editor)/), /自定义 OpenAI \/ 中转/],
              [clear, '清空'],
            ],
          },
          // The address of the draft names no real host.
          { act: () => editor.getByRole('button', { name: '测试此渠道连接' }).click(), shows: [[section.getByTestId('imagen-test-result'), /./]] },
          {
            act: () => add('+ Google Gemini 官方').click(),
            shows: [
              [banner, '已新建 Google Gemini 官方渠道草稿，填入 Google AI Studio API Key 后点击保存即可，不会覆盖已有渠道。'],
              [editor.getByRole('button', { name: '取消新建' }), '取消新建'],
              [clear, ''],
            ],
          },
          { act: () => editor.getByRole('button', { name: '取消新建' }).click(), shows: [[clear, '清空'], [banner, '']] },
        ],
      };
    },
  },
  {
    place: 'a style preset added keeps the fields that add it in place',
    async open(page) {
      const section = await openImageSection(page);
      const add = section.getByRole('button', { name: '添加预设' });
      const message = '全局偏好已保存（各渠道配置保持不变）。';
      return {
        control: [add, section.getByLabel('风格名称')],
        steps: [
          {
            act: async () => {
              await section.getByLabel('风格名称').fill('布局检查');
              await section.getByLabel('追加提示词片段').fill('layout check');
              await add.click();
            },
            shows: [
              [section.getByText(message), message],
              [section.getByText('layout check', { exact: true }), 'layout check'],
            ],
          },
        ],
      };
    },
  },
  {
    place: 'a model price key added keeps the field that adds it in place',
    async open(page) {
      await openSettings(page);
      const prices = page.getByTestId('model-prices');
      const key = prices.getByPlaceholder('模型键名，如 tarvik');
      const add = prices.getByRole('button', { name: '添加', exact: true });
      return {
        control: [key, add],
        steps: [
          {
            act: async () => {
              await key.fill('layout-model');
              await add.click();
            },
            shows: [
              [prices.getByTestId('price-layout-model').locator('.pg-mono'), 'layout-model'],
              [prices.getByText(/^尚未配置单价/), ''],
            ],
          },
        ],
      };
    },
  },
  {
    place: "the prototype servers' banner and an added server keep the form in place",
    async open(page) {
      await openSettings(page);
      const section = page.getByTestId('prototype-server-settings');
      const banner = section.getByTestId('prototype-banner');
      const add = section.getByRole('button', { name: '添加测试服务器' });
      await add.scrollIntoViewIfNeeded();
      return {
        control: [add, section.getByPlaceholder('例如：上海测试服')],
        steps: [
          { act: () => add.click(), shows: [[banner, '请填写名称、SSH 主机与远端静态根目录']] },
          {
            act: async () => {
              await section.getByPlaceholder('例如：上海测试服').fill('布局测试服');
              await section.getByPlaceholder('deploy@203.0.113.10 或 my-test-server').fill('layout-host');
              await add.click();
            },
            shows: [
              [banner, '测试服务器配置已保存。'],
              [section.getByTestId('prototype-server-row'), /^布局测试服 layout-host:22/],
            ],
          },
        ],
      };
    },
  },
  {
    place: "the evolution page's status line and evaluation result keep the evaluation card and the proposals in place",
    async open(page, app) {
      const evolution = await evolutionWithProposals(page, app);
      const line = evolution.getByRole('status');
      const click = (name) => () => clickEnabled(evolution.getByRole('button', { name }).first());
      const promote = evolution.getByRole('button', { name: '人工确认并升级版本' });
      return {
        control: [evolution.getByRole('button', { name: '运行脱敏回归对比评测' }), evolution.getByRole('spinbutton'), evolution.getByText('查看 Diff 对比')],
        steps: [
          { act: click('运行 L1 聚类分析'), shows: [[line, '当前未达到聚类阈值（同类退回 >= 2 次或同类失败 >= 3 次），无新增候选。']] },
          { act: click('运行脱敏回归对比评测'), shows: [[line, /^L2 脱敏评测完成（引擎：.+，耗时 \d+ ms）。$/]], comes: [promote] },
          { act: click('人工确认并升级版本'), shows: [[line, /^人工确认升级完成：\.kovra\/rules\/rsi-learned\.md（版本 .{10}，SHA-256 .{10}）。$/]] },
        ],
      };
    },
  },
  {
    place: 'an applied or dismissed proposal keeps its place, so that the next one stays where it was',
    async open(page, app) {
      const evolution = await evolutionWithProposals(page, app, ['缺少边界测试', '未运行真实测试']);
      const line = evolution.getByRole('status');
      const [upper, lower] = [0, 1].map((i) => evolution.getByRole('article').nth(i));
      return {
        // The lower card first: brought into view, it has the upper card's buttons above it, and no click scrolls.
        control: [lower, upper, lower.getByText('查看 Diff 对比')],
        steps: [
          {
            act: () => clickEnabled(upper.getByRole('button', { name: '批准并生效' })),
            shows: [
              [line, /^已写入 \.kovra\/rules\/rsi-learned\.md（版本 .{10}，SHA-256 .{10}）。$/, { inView: true }],
              [upper.locator('.pg-badge'), '已生效'],
            ],
            comes: [evolution.getByRole('button', { name: '一键回滚至此版本' }).last()],
          },
          {
            act: () => clickEnabled(lower.getByRole('button', { name: '忽略' })),
            shows: [
              [line, '已忽略该候选提案。', { inView: true }],
              [lower.locator('.pg-badge'), '已忽略'],
            ],
          },
        ],
      };
    },
  },
  {
    place: "a rollback keeps the version rows in place and says so in view",
    async open(page) {
      const evolution = await openEvolution(page);
      const line = evolution.getByRole('status');
      await evolution.getByRole('button', { name: '运行脱敏回归对比评测' }).click();
      await evolution.getByRole('button', { name: '人工确认并升级版本' }).click();
      await line.filter({ hasText: '人工确认升级完成' }).waitFor();
      const row = (source) => evolution.locator('.ev-version').filter({ has: page.getByText(source, { exact: true }) });
      const rollback = (source) => row(source).getByRole('button', { name: '一键回滚至此版本' });
      await rollback('L2 评测升级').waitFor();
      return {
        control: [rollback('自动快照'), rollback('L2 评测升级')],
        steps: [
          {
            act: () => clickEnabled(rollback('自动快照')),
            shows: [[line, /^已无损回滚 \.kovra\/rules\/rsi-learned\.md 至 .{10}（SHA-256 核对一致：.{10}）。$/, { inView: true }]],
            comes: [rollback('一键回滚')],
          },
        ],
      };
    },
  },
  {
    place: "a tab's first hook brings its 反馈 without moving the header's other actions",
    async open(page, app) {
      const hook = await hookedSession(page, app);
      const header = page.getByTestId('pane-header');
      const feedback = header.getByTestId('open-feedback');
      return {
        control: ['session-menu-button', 'open-queue', 'engineering-capsule', 'close-tab'].map((id) => header.getByTestId(id)),
        steps: [{ act: hook, shows: [[feedback, '反馈']], comes: [feedback] }],
      };
    },
  },
  {
    place: "the Skills page's error and import lines keep the lists in place",
    async open(page, app) {
      await openPage(page, 'Skills');
      const skills = page.getByTestId('skills-page');
      const global = page.getByTestId('skills-global');
      await global.getByText('暂无 Skill').waitFor();
      // The folder chooser answers with the project's folder.
      const folder = join(app.home, 'demo-project');
      return {
        control: [skills.getByRole('button', { name: '刷新' }), skills.getByPlaceholder('搜索技能名称、描述或正文'), global.getByRole('button', { name: '新建' })],
        steps: [
          { act: () => global.getByRole('button', { name: '导入目录' }).click(), shows: [[skills.getByRole('alert'), '所选目录缺少 SKILL.md，请选中 Skill 根目录']] },
          {
            act: async () => {
              writeFileSync(join(folder, 'SKILL.md'), '---\nname: demo-project\ndescription: 布局检查\n---\n\n正文\n');
              await global.getByRole('button', { name: '导入目录' }).click();
            },
            shows: [
              [skills.getByRole('alert'), ''],
              [skills.getByRole('status'), /^已导入技能「\/demo-project」/],
            ],
          },
        ],
      };
    },
  },
  {
    place: "the permission rules' error line keeps the rule form in place",
    async open(page) {
      await openPage(page, '权限规则');
      const tab = page.getByTestId('permissions-tab');
      const add = tab.getByRole('button', { name: '添加', exact: true });
      await add.waitFor();
      return {
        control: [add, tab.getByRole('button', { name: '打开位置' }), tab.getByRole('button', { name: '+ 禁止写入 .env' })],
        steps: [{ act: () => add.click(), shows: [[tab.getByRole('alert'), '请填写规则目标（例如 git status 或 .env）']] }],
      };
    },
  },
  {
    place: "the prototype workbench's banner keeps the entry cards in place",
    async open(page) {
      await openPage(page, '原型工作台');
      const workbench = page.getByTestId('sketch-workbench');
      const html = workbench.getByRole('button', { name: /^新建 HTML 聚合原型/ });
      await html.waitFor();
      const banner = workbench.locator('.sk-banner.kept');
      return {
        control: [html, workbench.getByRole('button', { name: /^新建 Vue3 聚合原型/ }), workbench.getByRole('button', { name: /^打开本地已有原型目录/ })],
        steps: [
          // The project's folder holds no template.
          { act: () => html.click(), shows: [[banner.locator('.sk-pre'), /^未找到「原型聚合页-html」模板目录/]] },
          { act: () => banner.getByRole('button', { name: '关闭' }).click(), shows: [[banner.locator('.sk-pre'), '']] },
        ],
      };
    },
  },
  {
    place: "a dialog's error line keeps its buttons in place",
    async open(page) {
      await openPage(page, 'MCP');
      await page.getByTestId('mcp-global').getByRole('button', { name: '添加' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('textbox').first().fill('layout-check');
      // Not a JSON object: the native side refuses it.
      await dialog.getByRole('textbox').nth(1).fill('{');
      const save = dialog.getByRole('button', { name: '保存', exact: true });
      return {
        control: [save, dialog.getByRole('button', { name: '取消', exact: true })],
        steps: [{ act: () => save.click(), shows: [[dialog.getByRole('alert'), /./]] }],
      };
    },
  },
  {
    place: "the task editor's error line keeps its buttons in place",
    async open(page) {
      await openPage(page, '自动化任务');
      const center = page.getByTestId('task-center');
      await center.getByRole('button', { name: '新建任务' }).click();
      const save = center.getByRole('button', { name: '保存任务' });
      // The form has settled once the next run time is previewed.
      await center.getByTestId('preview-line').filter({ hasText: /^下次计划/ }).waitFor();
      return {
        control: [save, center.getByRole('button', { name: '取消编辑' })],
        steps: [{ act: () => save.click(), shows: [[center.getByTestId('editor-error'), '请填写名称和工作目录。']] }],
      };
    },
  },
  {
    place: "the session history's notice keeps the list under it in place",
    async open(page) {
      const home = page.getByTestId('project-home');
      await home.getByRole('button', { name: '会话维护' }).click();
      const compact = home.getByRole('button', { name: '压缩闲置库' });
      await compact.waitFor();
      return {
        // The empty list's own button.
        control: home.locator('.pg-empty').getByRole('button', { name: '新建会话' }),
        steps: [{ act: () => compact.click(), shows: [[home.getByRole('status'), /./]] }],
      };
    },
  },
  {
    place: "the project rules' notice keeps AGENTS.md in place while it shows and after it goes",
    async open(page) {
      await page.getByTestId('top-bar').getByRole('button', { name: '项目规则' }).click();
      const rules = page.getByTestId('project-rules');
      const card = rules.getByTestId('agentsmd');
      const save = card.getByRole('button', { name: '保存', exact: true });
      await save.waitFor();
      const notice = rules.getByRole('status');
      const text = 'AGENTS.md 已保存，对新开的会话生效';
      return {
        control: [save, card.getByRole('textbox', { name: 'AGENTS.md' })],
        steps: [
          {
            act: async () => {
              await card.getByRole('textbox', { name: 'AGENTS.md' }).fill('# 布局\n');
              await save.click();
            },
            shows: [[notice, text]],
          },
          { act: async () => {}, shows: [[notice, '']] },
        ],
      };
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
      // The stand-in agy records its start, and the hooks have a port of their own.
      const hookPort = await freePort();
      const app = Object.assign(new Kovra({ agyPath: fakeAgy, hookPort }), { hookPort });
      app.out = app.env.FAKE_AGY_OUT = join(app.home, 'fake-agy-out');
      mkdirSync(app.out);
      await withProjectPage(browser, app, async ({ page }) => {
        // Scroll anchoring, where an engine has it, hides a push above the view: the layout is what counts.
        await page.addStyleTag({ content: '* { overflow-anchor: none; }' });
        const { control, steps } = await open(page, app);
        const controls = [control].flat();
        await controls[0].scrollIntoViewIfNeeded();
        const first = await Promise.all(controls.map(box));
        for (const { act, shows, comes = [] } of steps) {
          await act();
          for (const [where, text, seen] of shows) {
            // Read without waiting: a text that goes between two looks reads as gone.
            const reads = () => where.evaluateAll((els) => els.map((el) => el.textContent ?? '').join(''));
            await waitFor(async () => (text instanceof RegExp ? text.test(await reads()) : (await reads()) === text), `the text "${text}"`);
            if (text) assert.ok(await readsWhole(where), `"${text}" shows whole`);
            if (seen?.inView) assert.ok(await inView(where), `"${text}" is in view`);
          }
          const after = shows.map(([, t]) => t).join(' / ');
          for (const [i, c] of controls.entries()) assert.ok(sameBox(await box(c), first[i]), `control ${i} after "${after}": ${JSON.stringify([first[i], await box(c)])}`);
          for (const [j, c] of comes.entries()) {
            const landed = await box(c);
            for (const [i, was] of first.entries()) assert.ok(!overlap(landed, was), `the control that came (${j}) after "${after}" lies where control ${i} was: ${JSON.stringify([was, landed])}`);
          }
        }
      });
    });
  }
});
