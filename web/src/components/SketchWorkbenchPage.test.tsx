import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { PrototypeServerTarget } from '../api/types';
import { enqueue, type Artboard, type TunnelView } from '../model/sketch';
import { FakeTransport } from '../test/fakeTransport';
import { callsOf, serve, type Handlers } from '../test/testServe';
import { SketchWorkbenchPage, type SketchWorkbenchProps } from './SketchWorkbenchPage';

let fake: FakeTransport;
let tunnel: TunnelView;
let servers: PrototypeServerTarget[];
let folderChoice: string | null;

const ENV = { pythonOk: true, pythonVersion: 'Python 3.11.2', playwrightOk: true, skillOk: true, htmlTemplateOk: true, vueTemplateOk: false };

const board = (index: number, over: Partial<Artboard> = {}): Artboard => ({
  index,
  name: `画板${index}`,
  page: '首页',
  width: 375,
  height: 812,
  layerCount: 12,
  deviceKind: 'phone',
  isLongPage: false,
  suggestedSkip: false,
  skipReason: '',
  ...over,
});

const inspection = (artboards: Artboard[], warnings: string[] = []) => ({
  srcPath: '/p/shop.sketch',
  fileName: 'shop.sketch',
  artboards,
  warnings,
  imageCount: 3,
  maskedCount: 1,
  rotatedCount: 0,
  invisibleCount: 2,
  classes: { text: 4, shapePath: 9, slice: 1 },
  unknownClasses: { slice: true },
  fonts: { PingFang: 5 },
  colors: [{ color: '#ff0000', count: 7 }],
  fontSizes: [
    { size: 14, count: 9 },
    { size: 20, count: 2 },
  ],
});

const mounted = (port = 4100) => ({
  rootDir: '/work/proto',
  serveDir: '/work/proto',
  previewPort: port,
  previewBaseUrl: `http://127.0.0.1:${port}/`,
  indexUrl: `http://127.0.0.1:${port}/index.html`,
  title: 'proto',
  kind: 'html',
  pages: [],
});

function handlers(over: Handlers = {}): Handlers {
  return {
    sketch_env: () => ENV,
    prototype_servers_list: () => structuredClone(servers),
    tunnel_status: () => structuredClone(tunnel),
    tunnel_remove: ({ id }) => {
      tunnel.entries = tunnel.entries.filter((e) => e.id !== id);
      return structuredClone(tunnel);
    },
    tunnel_add: ({ subdomain, localPort }) => {
      tunnel.entries.push({ id: 'new-1', subdomain, localPort, enabled: true, active: true, conflict: false, url: `https://${subdomain}.r.example/` });
      return structuredClone(tunnel);
    },
    tunnel_set_master: ({ enabled }) => {
      tunnel.enabled = enabled;
      return structuredClone(tunnel);
    },
    prototype_preview_check: () => null,
    prototype_preview_close: () => null,
    prototype_mount_dir: () => mounted(),
    'plugin:dialog|open': () => folderChoice,
    clipboard_set_text: () => null,
    ...over,
  };
}

beforeEach(() => {
  fake = new FakeTransport();
  tunnel = { enabled: true, relayEnabled: true, secretSet: true, online: true, baseDomain: 'r.example', entries: [] };
  servers = [
    { id: 'srv_a', name: '上海', sshHost: 'deploy@10.0.0.7', sshPort: 22, identityFile: '', remoteRoot: '/srv/www', publicBaseUrl: 'https://t.example/' },
    { id: 'srv_b', name: '北京', sshHost: 'deploy@10.0.0.8', sshPort: 22, identityFile: '', remoteRoot: '/srv/www', publicBaseUrl: 'https://b.example/' },
  ];
  folderChoice = '/work/proto';
  serve(fake, handlers());
  setTransport(fake);
});
afterEach(() => cleanup());

const page = (over: Partial<SketchWorkbenchProps> = {}) => <SketchWorkbenchPage active projectPath="/p" {...over} />;

async function mountFolder() {
  await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
  await screen.findByText('已挂载本地原型「proto」（端口 4100），可直接预览、开隧道或发布到测试服。');
}

const openShare = async () => {
  await act(async () => fireEvent.click(screen.getByText('分享 / 发布')));
  return screen.getByTestId('sketch-share');
};

// The mounted folder planned for the test server as "demo"; the pop-up.
async function planDemo() {
  await screen.findByText('环境就绪');
  await mountFolder();
  const popup = await openShare();
  fireEvent.change(within(popup).getByLabelText('远端目录名'), { target: { value: 'demo' } });
  await act(async () => fireEvent.click(within(popup).getByText('发布预检')));
  return popup;
}

// The mounted folder shared through a tunnel under "shop"; the pop-up.
async function shareAsShop() {
  await screen.findByText('环境就绪');
  await mountFolder();
  const popup = await openShare();
  fireEvent.change(within(popup).getByLabelText('子域名前缀'), { target: { value: 'shop' } });
  await act(async () => fireEvent.click(within(popup).getByRole('switch')));
  return popup;
}

describe('sources', () => {
  it('mounts a folder and previews its index once the local server answers', async () => {
    let answer!: () => void;
    serve(fake, handlers({ prototype_preview_check: () => new Promise((r) => (answer = () => r(null))) }));
    render(page());
    await screen.findByText('环境就绪');
    expect(screen.getByText('环境就绪').title).toBe('Python 3.11.2 · Playwright 就绪 · sketch-to-web 就绪');
    expect(screen.getByText('未发现本地模板目录')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
    expect(callsOf(fake, 'plugin:dialog|open')[0]).toMatchObject({ directory: true, title: '选择已有原型目录（含 index.html 或 dist/index.html）' });
    expect(callsOf(fake, 'prototype_mount_dir')).toEqual([{ dirPath: '/work/proto' }]);
    expect(callsOf(fake, 'prototype_preview_check')).toEqual([{ dir: '/work/proto', port: 4100 }]);
    expect(screen.queryByTitle('聚合页预览')).toBeNull();
    await act(async () => answer());
    const frame = screen.getByTitle('聚合页预览') as HTMLIFrameElement;
    expect(frame.src).toBe('http://127.0.0.1:4100/index.html');
    expect(screen.getByText('当前为单入口聚合页（index.html），请直接在右侧预览。')).toBeTruthy();
    expect(screen.getByText('本地原型')).toBeTruthy();
    expect(screen.getByText('输出目录已选').title).toBe('当前输出目录：/work/proto');
    // The hub device has no zoom.
    expect(screen.queryByLabelText('缩放')).toBeNull();
    fireEvent.click(screen.getByText('手机'));
    expect(screen.getByLabelText('缩放')).toBeTruthy();
  });

  it('shows the failed mount in the error banner and keeps the entry', async () => {
    serve(fake, handlers({ prototype_mount_dir: () => Promise.reject('目录中没有 index.html') }));
    render(page());
    await screen.findByText('环境就绪');
    await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
    expect(screen.getByRole('alert').textContent).toContain('目录中没有 index.html');
    expect(screen.getByText('统一承接「Sketch 设计稿还原」与「多页聚合原型搭建」，支持画板总览、设计令牌、截图自检、隧道临时预览与测试服发布。')).toBeTruthy();
  });

  it('reports a folder dialog that cannot open', async () => {
    serve(fake, handlers({ 'plugin:dialog|open': () => Promise.reject('no dialog') }));
    render(page());
    await screen.findByText('环境就绪');
    await act(async () => fireEvent.click(screen.getByText('新建 HTML 聚合原型')));
    expect(screen.getByRole('alert').textContent).toContain('当前预览环境不支持系统目录选择');
    expect(callsOf(fake, 'prototype_init_template')).toEqual([]);
  });

  it('instantiates a template below the chosen folder', async () => {
    folderChoice = '/work/out//';
    serve(fake, handlers({ prototype_init_template: ({ destDir }) => ({ ...mounted(), rootDir: destDir, serveDir: destDir }) }));
    render(page());
    await screen.findByText('环境就绪');
    await act(async () => fireEvent.click(screen.getByText('新建 HTML 聚合原型')));
    expect(callsOf(fake, 'plugin:dialog|open')[0]).toMatchObject({ title: '选择存放「原型聚合页-html」的父目录' });
    expect(callsOf(fake, 'prototype_init_template')).toEqual([{ kind: 'html', destDir: '/work/out/prototype-html', projectPath: '/p' }]);
    expect(screen.getByText('已实例化 HTML 聚合原型模板到 /work/out/prototype-html，本地预览已就绪。')).toBeTruthy();
  });

  it('drops an operation whose workbench was left before it finished', async () => {
    let reply!: () => void;
    serve(fake, handlers({ prototype_mount_dir: () => new Promise((r) => (reply = () => r(mounted()))) }));
    const { rerender } = render(page());
    await screen.findByText('环境就绪');
    await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
    rerender(page({ active: false }));
    await act(async () => reply());
    rerender(page());
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('已离开工作台，请重新选择来源');
    expect(screen.queryByText('本地原型')).toBeNull();
    expect(callsOf(fake, 'prototype_preview_check')).toEqual([]);
  });
  const generated = (port: number) => ({
    outDir: '/p/产出/shop',
    htmlDir: '/p/产出/shop/html',
    previewPort: port,
    indexUrl: `http://127.0.0.1:${port}/index.html`,
    dumpPath: '/p/产出/shop/dump.json',
    log: '',
    pages: [],
  });
  it.each([
    ['a mount', 'left', 'prototype_mount_dir', () => mounted(4300)],
    ['a mount', 'closed', 'prototype_mount_dir', () => mounted(4300)],
    ['a generation', 'closed', 'sketch_generate_html', () => generated(4300)],
  ] as const)('closes the server of %s that finishes after the workbench was %s', async (_op, how, command, reply) => {
    let finish!: () => void;
    serve(
      fake,
      handlers({
        sketch_inspect: () => inspection([board(1)]),
        [command]: () => new Promise((r) => (finish = () => r(reply()))),
      }),
    );
    const { rerender, unmount } = render(page({ pendingFilePath: command === 'sketch_generate_html' ? '/p/shop.sketch' : undefined }));
    await screen.findByText('环境就绪');
    if (command === 'prototype_mount_dir') {
      await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
    } else {
      await screen.findByText('已盘点 shop.sketch：共 1 个画板，推荐勾选 1 个。');
      await act(async () => fireEvent.click(screen.getByText('生成聚合页 (1)')));
    }
    expect(callsOf(fake, command)).toHaveLength(1);
    if (how === 'left') rerender(page({ active: false }));
    else unmount();
    await act(async () => finish());
    await act(async () => {});
    expect(callsOf(fake, 'prototype_preview_close')).toEqual([{ port: 4300 }]);
    expect(callsOf(fake, 'prototype_preview_check')).toEqual([]);
  });

  it('keeps the server of a finished operation that another workbench shows', async () => {
    let finish!: () => void;
    let mounts = 0;
    serve(fake, handlers({ prototype_mount_dir: () => (mounts++ === 0 ? mounted(4300) : new Promise((r) => (finish = () => r(mounted(4300))))) }));
    const two = (b: boolean) => (
      <>
        <SketchWorkbenchPage active projectPath="/q" />
        {b && <SketchWorkbenchPage active projectPath="/p" />}
      </>
    );
    const { rerender } = render(two(true));
    await act(async () => {});
    const [first, second] = screen.getAllByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）');
    await act(async () => fireEvent.click(first));
    await screen.findByText('已挂载本地原型「proto」（端口 4300），可直接预览、开隧道或发布到测试服。');
    await act(async () => fireEvent.click(second));
    rerender(two(false));
    await act(async () => finish());
    await act(async () => {});
    expect(callsOf(fake, 'prototype_mount_dir')).toHaveLength(2);
    expect(callsOf(fake, 'prototype_preview_close')).toEqual([]);
  });
});

describe('design files', () => {
  it('selects every artboard when all are marked to skip, and refuses to generate none', async () => {
    const onConsume = vi.fn();
    serve(
      fake,
      handlers({
        sketch_inspect: () => inspection([board(1, { suggestedSkip: true, skipReason: '规范板' }), board(2, { suggestedSkip: true })]),
        sketch_generate_html: () => null,
      }),
    );
    render(page({ pendingFilePath: ' /p/shop.sketch ', onConsumePendingFile: onConsume }));
    await screen.findByText('已盘点 shop.sketch：共 2 个画板，推荐勾选 2 个。');
    expect(onConsume).toHaveBeenCalledTimes(1);
    expect(callsOf(fake, 'sketch_inspect')).toEqual([{ srcPath: '/p/shop.sketch', projectPath: '/p' }]);
    expect(screen.getByText('页面清单 (2/2)')).toBeTruthy();
    expect((screen.getByLabelText('选择画板 画板1') as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText('规范板')).toBeTruthy();
    expect(screen.getByText('建议跳过')).toBeTruthy();
    fireEvent.click(screen.getByText('清空'));
    const generate = screen.getByText('生成聚合页 (0)') as HTMLButtonElement;
    expect(generate.disabled).toBe(true);
    fireEvent.click(generate);
    expect(callsOf(fake, 'sketch_generate_html')).toEqual([]);
  });

  it('inspects the same file again when it is asked for a second time', async () => {
    const onConsume = vi.fn();
    serve(fake, handlers({ sketch_inspect: () => inspection([board(1)]) }));
    const { rerender } = render(page({ pendingFilePath: '/p/shop.sketch', onConsumePendingFile: onConsume }));
    await screen.findByText('已盘点 shop.sketch：共 1 个画板，推荐勾选 1 个。');
    // The owner clears the request it handed over, then asks for the file again.
    rerender(page({ pendingFilePath: undefined, onConsumePendingFile: onConsume }));
    await act(async () => {});
    rerender(page({ pendingFilePath: '/p/shop.sketch', onConsumePendingFile: onConsume }));
    await act(async () => {});
    expect(onConsume).toHaveBeenCalledTimes(2);
    expect(callsOf(fake, 'sketch_inspect')).toHaveLength(2);
  });

  it('generates the selected artboards in order and frames a long page at 2600', async () => {
    const boards = [board(3, { name: '详情', height: 5000, isLongPage: true }), board(1, { name: '首页' }), board(2, { name: '规范', suggestedSkip: true })];
    serve(
      fake,
      handlers({
        sketch_inspect: () => inspection(boards, ['字体缺失']),
        sketch_generate_html: () => ({
          outDir: '/p/产出/shop',
          htmlDir: '/p/产出/shop/html',
          previewPort: 4200,
          indexUrl: 'http://127.0.0.1:4200/index.html',
          dumpPath: '/p/产出/shop/dump.json',
          log: 'gen ok',
          pages: [
            { index: 3, file: 'p03.html', title: '详情', width: 375, height: 5000, deviceKind: 'phone', url: 'http://127.0.0.1:4200/p03.html' },
            { index: 1, file: 'p01.html', title: '首页', width: 375, height: 812, deviceKind: 'phone', url: 'http://127.0.0.1:4200/p01.html' },
          ],
        }),
      }),
    );
    render(page({ pendingFilePath: '/p/shop.sketch' }));
    await screen.findByText('已盘点 shop.sketch：共 3 个画板，推荐勾选 2 个。');
    // Warnings open the statistics.
    expect(screen.getByText('盘点提醒')).toBeTruthy();
    expect(screen.getByText('slice（未覆盖） 1')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('选择画板 规范'));
    fireEvent.click(screen.getByText('规范'));
    await act(async () => fireEvent.click(screen.getByText('生成聚合页 (2)')));
    expect(callsOf(fake, 'sketch_generate_html')).toEqual([
      { req: { srcPath: '/p/shop.sketch', projectPath: '/p', title: 'shop', selectedIndices: [1, 3] } },
    ]);
    expect(screen.getByText('已生成标准「聚合页」像素 HTML（2 页 · 端口 4200），支持单页/画板总览与公网分享。')).toBeTruthy();
    fireEvent.click(screen.getByText('单页预览'));
    const device = screen.getByTestId('sketch-device');
    expect(device.style.width).toBe('377px');
    expect(device.style.height).toBe('2602px');
    expect(device.style.borderRadius).toBe('18px');
    fireEvent.change(screen.getByLabelText('缩放'), { target: { value: '0.75' } });
    expect(device.style.height).toBe('1952px');
    expect((within(device).getByTitle('详情') as HTMLIFrameElement).style.height).toBe('2600px');
  });

  it('hands the prompt and the source file to a session', async () => {
    const onHandoff = vi.fn();
    serve(fake, handlers({ sketch_inspect: () => inspection([board(1, { name: '首页' })]) }));
    render(page({ pendingFilePath: '/p/shop.sketch', onHandoffToSession: onHandoff }));
    await screen.findByText('已盘点 shop.sketch：共 1 个画板，推荐勾选 1 个。');
    fireEvent.click(screen.getByText('转交会话做 Vue'));
    const dialog = screen.getByRole('dialog');
    fireEvent.click(within(dialog).getByText('vue-mobile-workbench'));
    const prompt = within(dialog).getByTestId('handover-prompt').textContent!;
    expect(prompt).toContain('- 骨架选择：整目录拷贝 sketch-to-web 内置「resources/vue-mobile-workbench」移动端骨架起步');
    expect(prompt).toContain('- 包含页面（共 1 页）：首页(375x812)');
    fireEvent.click(within(dialog).getByText('跳转会话并预填'));
    expect(onHandoff).toHaveBeenCalledWith(prompt, '/p/shop.sketch');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('checks and tokens', () => {
  const generation = {
    outDir: '/p/产出/shop',
    htmlDir: '/p/产出/shop/html',
    previewPort: 4200,
    indexUrl: 'http://127.0.0.1:4200/index.html',
    dumpPath: '/p/产出/shop/dump.json',
    log: 'gen ok',
    pages: [
      { index: 1, file: 'p01.html', title: '首页', width: 375, height: 812, deviceKind: 'phone', url: 'http://127.0.0.1:4200/p01.html' },
      { index: 2, file: 'p02.html', title: '详情', width: 375, height: 812, deviceKind: 'phone', url: 'http://127.0.0.1:4200/p02.html' },
    ],
  };

  it('shoots every page at the narrow width and counts what went wrong', async () => {
    serve(
      fake,
      handlers({
        sketch_inspect: () => inspection([board(1), board(2)]),
        sketch_generate_html: () => generation,
        sketch_shoot: () => ({
          shots: [{ file: 'p01.jpg', page: 'p01', url: 'http://127.0.0.1:4200/__screens/p01.jpg', path: '/p/产出/shop/screens/p01.jpg' }],
          badResponses: ['404 http://127.0.0.1:4200/x.png'],
          pageErrors: ['p01: boom', 'p02: bang'],
          failures: ['p02: load timed out'],
          screensDir: '/p/产出/shop/screens',
          log: 'shot p01.jpg',
        }),
      }),
    );
    render(page({ pendingFilePath: '/p/shop.sketch' }));
    await screen.findByText('已盘点 shop.sketch：共 2 个画板，推荐勾选 2 个。');
    await act(async () => fireEvent.click(screen.getByText('生成聚合页 (2)')));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '截图自检' })));
    expect(callsOf(fake, 'sketch_shoot')).toEqual([
      { req: { outDir: '/p/产出/shop', htmlDir: '/p/产出/shop/html', projectPath: '/p', pages: ['p01.html', 'p02.html'], width: 430, height: 900 } },
    ]);
    expect(screen.getByText('截图自检完成：1/2 页成功，资源 400+：1，JS 异常：2')).toBeTruthy();
    expect(screen.getByText('已截 1 页')).toBeTruthy();
    expect(screen.getByText('截图失败：1').className).toContain('danger');
    expect(screen.getByText('[资源异常] 404 http://127.0.0.1:4200/x.png')).toBeTruthy();
    expect(screen.getByText('[截图失败] p02: load timed out')).toBeTruthy();
    fireEvent.click(screen.getByText('点击放大'));
    expect(screen.getByText('在访达中定位')).toBeTruthy();
    fireEvent.click(screen.getByText('关闭'));
    expect(screen.queryByText('在访达中定位')).toBeNull();
    fireEvent.click(screen.getByText('盘点诊断'));
    expect(screen.getByText('脚本执行日志').parentElement!.querySelector('pre')!.textContent).toBe('gen ok\n\n---\n\nshot p01.jpg');
  });

  it('copies a colour of the token panel, and shows it when copying fails', async () => {
    serve(fake, handlers({ sketch_inspect: () => inspection([board(1)]) }));
    render(page({ pendingFilePath: '/p/shop.sketch' }));
    await screen.findByText('已盘点 shop.sketch：共 1 个画板，推荐勾选 1 个。');
    fireEvent.click(screen.getByText('设计令牌'));
    expect(screen.getByText('14px(9) · 20px(2)')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByTitle('#ff0000 · 出现 7 次（点击复制）')));
    expect(callsOf(fake, 'clipboard_set_text')).toEqual([{ text: '#ff0000' }]);
    expect(screen.getByText('已复制：#ff0000')).toBeTruthy();
    serve(fake, handlers({ clipboard_set_text: () => Promise.reject('no clipboard') }));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
    await act(async () => fireEvent.click(screen.getByTitle('#ff0000 · 出现 7 次（点击复制）')));
    expect(screen.getByRole('alert').querySelector('.sk-pre')!.textContent).toBe('复制失败，请手动复制下列内容。\n#ff0000');
  });
});

describe('sharing', () => {
  it('refuses a temporary preview of a port another prototype maps', async () => {
    tunnel.entries = [{ id: 'o1', subdomain: 'other', localPort: 4100, enabled: true, active: true, conflict: false, url: 'https://other.r.example/' }];
    render(page());
    await screen.findByText('环境就绪');
    await mountFolder();
    const popup = await openShare();
    const sub = within(popup).getByLabelText('子域名前缀') as HTMLInputElement;
    expect(sub.value).toMatch(/^proto-[0-9a-z]+$/);
    await act(async () => fireEvent.click(within(popup).getByRole('switch')));
    expect(screen.getByRole('alert').textContent).toContain('子域名或预览端口已被占用，请先检查隧道管理');
    expect(callsOf(fake, 'tunnel_add')).toEqual([]);
    expect(screen.getByText('其他原型仍启用了公网映射 · other')).toBeTruthy();
  });

  it('turns the master switch on, maps the port and removes the mapping again', async () => {
    tunnel.enabled = false;
    render(page());
    await screen.findByText('环境就绪');
    await mountFolder();
    let popup = await openShare();
    fireEvent.change(within(popup).getByLabelText('子域名前缀'), { target: { value: 'relay' } });
    expect(within(popup).getByText('请输入 1–63 位小写字母、数字或连字符，首尾须为字母或数字，不能使用保留字。')).toBeTruthy();
    expect((within(popup).getByRole('switch') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(popup).getByLabelText('子域名前缀'), { target: { value: 'shop' } });
    await act(async () => fireEvent.click(within(popup).getByRole('switch')));
    expect(callsOf(fake, 'tunnel_set_master')).toEqual([{ enabled: true }]);
    expect(callsOf(fake, 'tunnel_add')).toEqual([{ subdomain: 'shop', localPort: 4100 }]);
    expect(screen.getByText('已创建临时隧道，连接成功后可复制链接。')).toBeTruthy();
    expect(screen.getByText('公网预览中')).toBeTruthy();
    popup = screen.getByTestId('sketch-share');
    expect(within(popup).getByText('已开启')).toBeTruthy();
    expect(within(popup).getByText('https://shop.r.example/')).toBeTruthy();
    await act(async () => fireEvent.click(within(popup).getByRole('switch')));
    expect(callsOf(fake, 'tunnel_remove')).toEqual([{ id: 'new-1' }]);
    expect(screen.getByText('已关闭公网临时预览隧道。')).toBeTruthy();
    expect(screen.getByText('分享 / 发布')).toBeTruthy();
  });

  it('reads the tunnel status every 3 s while its own mapping exists and the workbench is active', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { rerender } = render(page());
    await shareAsShop();
    expect(screen.getByText('公网预览中')).toBeTruthy();
    try {
      const before = callsOf(fake, 'tunnel_status').length;
      await act(async () => vi.advanceTimersByTime(3000));
      expect(callsOf(fake, 'tunnel_status').length).toBe(before + 1);
      // Leaving closes the pop-up, forgets the status and stops the polling.
      rerender(page({ active: false }));
      await act(async () => vi.advanceTimersByTime(9000));
      expect(callsOf(fake, 'tunnel_status').length).toBe(before + 1);
      expect(screen.queryByTestId('sketch-share')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the mapping shown and polled through a failed status read, and the switch then closes it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let failing = false;
    serve(
      fake,
      handlers({
        tunnel_status: () => {
          if (failing) throw 'relay unreachable';
          return structuredClone(tunnel);
        },
      }),
    );
    render(page());
    const popup = await shareAsShop();
    try {
      failing = true;
      await act(async () => vi.advanceTimersByTime(3000));
      expect(within(popup).getByRole('switch').getAttribute('aria-checked')).toBe('true');
      expect(within(popup).getByText('https://shop.r.example/')).toBeTruthy();
      const before = callsOf(fake, 'tunnel_status').length;
      await act(async () => vi.advanceTimersByTime(3000));
      expect(callsOf(fake, 'tunnel_status').length).toBe(before + 1);
      failing = false;
      await act(async () => fireEvent.click(within(popup).getByRole('switch')));
      expect(callsOf(fake, 'tunnel_remove')).toEqual([{ id: 'new-1' }]);
      expect(callsOf(fake, 'tunnel_add')).toHaveLength(1);
      expect(screen.getByText('已关闭公网临时预览隧道。')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('does not map again when the shown mapping was removed elsewhere', async () => {
    render(page());
    const popup = await shareAsShop();
    tunnel.entries = [];
    await act(async () => fireEvent.click(within(popup).getByRole('switch')));
    expect(screen.getByRole('alert').textContent).toContain('映射已变化，请重新检查隧道');
    expect(callsOf(fake, 'tunnel_add')).toHaveLength(1);
    expect(callsOf(fake, 'tunnel_remove')).toEqual([]);
    expect(within(popup).getByRole('switch').getAttribute('aria-checked')).toBe('false');
  });

  it('deploys only after a plan for exactly the shown selection', async () => {
    serve(
      fake,
      handlers({
        prototype_plan: ({ req }) => ({ token: `tok-${req.serverId}`, target: `${req.serverId}:/srv/www/${req.slug}`, overwrite: 2, remove: 1 }),
        prototype_deploy: ({ req }) => ({ serverId: req.serverId, slug: req.slug, publicUrl: `https://t.example/${req.slug}/`, receipt: 'r'.repeat(101), log: '' }),
        prototype_revoke: () => '已从测试服移除 /srv/www/demo',
      }),
    );
    render(page());
    const popup = await planDemo();
    expect(callsOf(fake, 'prototype_plan')).toEqual([{ req: { serverId: 'srv_a', slug: 'demo', localDir: '/work/proto' } }]);
    expect(within(popup).getByText('将覆盖 2 个文件，删除 1 个文件。')).toBeTruthy();
    expect((within(popup).getByText('发布预检') as HTMLButtonElement).disabled).toBe(true);
    // Another server drops the plan: no deployment without a new one.
    fireEvent.change(within(popup).getByLabelText('测试服务器'), { target: { value: 'srv_b' } });
    expect(within(popup).queryByText('确认发布')).toBeNull();
    await act(async () => fireEvent.click(within(popup).getByText('发布预检')));
    expect(within(popup).getByText('发布目标：srv_b:/srv/www/demo')).toBeTruthy();
    await act(async () => fireEvent.click(within(popup).getByText('确认发布')));
    expect(callsOf(fake, 'prototype_deploy')).toEqual([{ req: { serverId: 'srv_b', slug: 'demo', localDir: '/work/proto', token: 'tok-srv_b' } }]);
    expect(screen.getByText('已同步发布到测试服：https://t.example/demo/')).toBeTruthy();
    fireEvent.click(within(popup).getByText('撤回'));
    expect(within(popup).getByText('将删除测试服上的发布目录「demo」，链接 https://t.example/demo/ 将失效。')).toBeTruthy();
    await act(async () => fireEvent.click(within(popup).getByText('确认撤回')));
    expect(callsOf(fake, 'prototype_revoke')).toEqual([{ serverId: 'srv_b', slug: 'demo', receipt: 'r'.repeat(101) }]);
    expect(screen.getByText('已从测试服移除 /srv/www/demo')).toBeTruthy();
    expect(within(popup).queryByText('撤回')).toBeNull();
  });

  it('deploys in the page-wide queue and holds the page back while it runs', async () => {
    let finish: () => void = () => {};
    serve(
      fake,
      handlers({
        prototype_plan: () => ({ token: 'tok', target: 'srv_a:/srv/www/demo', overwrite: 0, remove: 0 }),
        prototype_deploy: ({ req }) =>
          new Promise((r) => (finish = () => r({ serverId: req.serverId, slug: req.slug, publicUrl: 'https://t.example/demo/', receipt: 'x', log: '' }))),
      }),
    );
    render(page());
    const popup = await planDemo();
    // An operation already queued (as a generation would be) runs first.
    let release: () => void = () => {};
    const held = enqueue(() => new Promise<void>((r) => (release = r)));
    try {
      await act(async () => fireEvent.click(within(popup).getByText('确认发布')));
      expect(callsOf(fake, 'prototype_deploy')).toEqual([]);
    } finally {
      await act(async () => {
        release();
        await held;
      });
    }
    expect(callsOf(fake, 'prototype_deploy')).toHaveLength(1);
    // While it runs, no other source can be opened.
    fireEvent.click(screen.getByTitle('切换 .sketch 设计稿、实例化聚合页模板或挂载本地目录'));
    const card = () => screen.getByText('打开本地已有原型目录').closest('button') as HTMLButtonElement;
    try {
      expect(card().disabled).toBe(true);
    } finally {
      await act(async () => finish());
    }
    expect(screen.getByText('已同步发布到测试服：https://t.example/demo/')).toBeTruthy();
    expect(card().disabled).toBe(false);
  });

  it('refuses an incomplete plan', async () => {
    serve(fake, handlers({ prototype_plan: () => ({ token: 't', target: 'x', overwrite: -1, remove: 0 }) }));
    render(page());
    await screen.findByText('环境就绪');
    await mountFolder();
    const popup = await openShare();
    await act(async () => fireEvent.click(within(popup).getByText('发布预检')));
    expect(screen.getByRole('alert').textContent).toContain('发布预检结果不完整，请重新预检');
    expect(within(popup).queryByText('确认发布')).toBeNull();
  });

  it('closes a shared preview port only when its last workbench lets go', async () => {
    const two = (a: boolean, b: boolean) => (
      <>
        {a && <SketchWorkbenchPage active projectPath="/p" />}
        {b && <SketchWorkbenchPage active projectPath="/q" />}
      </>
    );
    const { rerender } = render(two(true, true));
    await act(async () => {});
    for (const button of screen.getAllByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）'))
      await act(async () => fireEvent.click(button));
    expect(callsOf(fake, 'prototype_mount_dir')).toHaveLength(2);
    rerender(two(false, true));
    await act(async () => {});
    expect(callsOf(fake, 'prototype_preview_close')).toEqual([]);
    rerender(two(false, false));
    await act(async () => {});
    expect(callsOf(fake, 'prototype_preview_close')).toEqual([{ port: 4100 }]);
  });
});
