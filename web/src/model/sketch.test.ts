import { describe, expect, it } from 'vitest';
import {
  artboardGroups,
  completePlan,
  enqueue,
  fnv1a64,
  frameSize,
  handoverPrompt,
  holdPort,
  ownEntry,
  portInUse,
  prototypeSlug,
  publicUrl,
  recommended,
  releasePort,
  sharedLink,
  shootWidth,
  validFolderName,
  validSubdomain,
  type Artboard,
  type TunnelView,
} from './sketch';

const board = (index: number, over: Partial<Artboard> = {}): Artboard => ({
  index,
  name: `画板${index}`,
  page: '首页',
  width: 375,
  height: 812,
  layerCount: 10,
  deviceKind: 'phone',
  isLongPage: false,
  suggestedSkip: false,
  skipReason: '',
  ...over,
});

describe('prototype slug', () => {
  it('hashes with 64-bit FNV-1a in base 36', () => {
    const enc = (s: string) => new TextEncoder().encode(s);
    expect(fnv1a64(enc(''))).toBe(0xcbf29ce484222325n.toString(36));
    expect(fnv1a64(enc('a'))).toBe(0xaf63dc4c8601ec8cn.toString(36));
    expect(fnv1a64(enc('foobar'))).toBe(0x85944171f73967e8n.toString(36));
  });

  it('is the cleaned name and the hash of project, folder and name', () => {
    const slug = prototypeSlug('Mobile Home.sketch', '/p', '/p/Mobile Home.sketch');
    const hash = fnv1a64(new TextEncoder().encode(JSON.stringify(['/p', '/p/Mobile Home.sketch', 'Mobile Home.sketch'])));
    expect(slug).toBe(`mobile-home-${hash}`);
    expect(slug).toMatch(/^mobile-home-[0-9a-z]+$/);
    const other = prototypeSlug('Mobile Home.sketch', '/q', '/p/Mobile Home.sketch');
    expect(other.startsWith('mobile-home-')).toBe(true);
    expect(other).not.toBe(slug);
  });

  it.each([
    ['Shop.SKETCH', 'shop'],
    ['--首页 & 详情__v2--', 'v2'],
    ['设计稿', 'proto'],
    ['a'.repeat(39) + ' b', 'a'.repeat(39)],
  ])('cleans %j to %j', (name, base) => {
    expect(prototypeSlug(name, '', '').replace(/-[0-9a-z]+$/, '')).toBe(base);
  });

  it('hashes the normalised text, so composed and decomposed names hash alike', () => {
    const hash = (s: string) => s.slice(s.lastIndexOf('-') + 1);
    expect(hash(prototypeSlug('caf\u00e9', '/p', '/d'))).toBe(hash(prototypeSlug('cafe\u0301', '/p', '/d')));
    expect(hash(prototypeSlug('caf\u00e9', '/p', '/d'))).not.toBe(hash(prototypeSlug('cafe', '/p', '/d')));
  });
});

describe('names a tunnel and a publication accept', () => {
  it.each([
    ['a', true],
    ['fresh-mall', true],
    ['a'.repeat(63), true],
    ['a'.repeat(64), false],
    ['relay', false],
    ['ns1', false],
    ['www', false],
    ['demo-', false],
    ['-demo', false],
    ['Demo', false],
    ['a_b', false],
    ['', false],
  ])('subdomain %j → %s', (name, ok) => expect(validSubdomain(name)).toBe(ok));

  it.each([
    ['fresh_mall-2', true],
    ['relay', true],
    ['a-', true],
    ['_a', false],
    ['-a', false],
    ['A', false],
    ['a'.repeat(64), false],
    ['', false],
  ])('folder %j → %s', (name, ok) => expect(validFolderName(name)).toBe(ok));

  it('takes only complete plans', () => {
    const plan = { token: 't', target: 'u@h:22:/srv/x', overwrite: 0, remove: 3 };
    expect(completePlan(plan)).toBe(true);
    expect(completePlan({ ...plan, token: '' })).toBe(false);
    expect(completePlan({ ...plan, target: '' })).toBe(false);
    expect(completePlan({ ...plan, overwrite: -1 })).toBe(false);
    expect(completePlan({ ...plan, remove: 1.5 })).toBe(false);
    expect(completePlan({ ...plan, remove: 2 ** 53 })).toBe(false);
    expect(completePlan(null)).toBe(false);
  });
});

describe('device frame', () => {
  it.each([
    ['phone', 300, 5000, 360, 2600],
    ['phone', 500, 100, 430, 660],
    ['phone', 0, 812, 390, 812],
    ['tablet', 375, 900, 820, 900],
    ['pc', 1920, 1080, 1440, 1080],
    ['pc', 0, 1080, 1020, 1080],
    ['hub', 375, 812, 1020, 812],
  ] as const)('%s %d×%d → %d×%d', (device, w, h, fw, fh) => {
    expect(frameSize(device, { width: w, height: h })).toEqual({ width: fw, height: fh });
  });

  it('shoots narrow pages at 430 and wide ones 40 wider, at most 1440', () => {
    expect([shootWidth(undefined), shootWidth({ width: 430 }), shootWidth({ width: 431 }), shootWidth({ width: 1420 })]).toEqual([430, 430, 471, 1440]);
  });
});

describe('artboards', () => {
  it('groups by skip mark, page, then device, in order of first appearance', () => {
    const boards = [
      board(1, { page: '  ' }),
      board(2, { page: '', deviceKind: 'pc' }),
      board(3, { suggestedSkip: true }),
      board(4, { page: '订单' }),
      board(5, { page: ' ' }),
    ];
    expect(artboardGroups(boards, '').map((g) => [g.name, g.items.map((a) => a.index)])).toEqual([
      ['移动端', [1, 5]],
      ['管理后台', [2]],
      ['已跳过 / 规范板', [3]],
      ['订单', [4]],
    ]);
    expect(artboardGroups(boards, '订').map((g) => g.name)).toEqual(['订单']);
    expect(artboardGroups([board(7, { name: 'Login' })], 'LOG')[0].items[0].index).toBe(7);
  });

  it('recommends every artboard not marked, or all when every one is marked', () => {
    expect(recommended([board(1), board(2, { suggestedSkip: true })])).toEqual([1]);
    expect(recommended([board(1, { suggestedSkip: true }), board(2, { suggestedSkip: true })])).toEqual([1, 2]);
  });
});

describe('hand-over prompt', () => {
  const inspection = {
    srcPath: '/p/shop.sketch',
    fileName: 'shop.sketch',
    artboards: [],
    warnings: [],
    imageCount: 0,
    maskedCount: 0,
    rotatedCount: 0,
    invisibleCount: 0,
    classes: {},
    unknownClasses: {},
    fonts: {},
    colors: [],
    fontSizes: [],
  };

  it('names the source, the generation and the selected artboards', () => {
    const text = handoverPrompt({
      skeleton: 'hub',
      inspection,
      mounted: null,
      generation: { outDir: '/o', htmlDir: '/o/html', previewPort: 1, indexUrl: '', dumpPath: '/o/dump.json', log: '', pages: [] },
      outDir: '/o',
      projectPath: '/p',
      selected: [board(1, { name: '首页', width: 375.4, height: 811.6 }), board(2, { name: '详情' })],
      pages: [],
    });
    expect(text.split('\n')).toEqual([
      '请使用 /sketch-to-web 技能将「shop.sketch」转换为 Vue3 语义化工程：',
      '- 骨架选择：整目录拷贝「原型聚合页-vue」模板起步（支持多端画板总览、设计令牌面板、npm run build 产单文件 dist/index.html）',
      '- 源文件：/p/shop.sketch',
      '- 已生成归一化数据与聚合页参照：dump=/o/dump.json，HTML=/o/html',
      '- 包含页面（共 2 页）：首页(375x812)、详情(375x812)',
      '- 口径要求：1) 统一写 data.js 数据底稿；2) 完成图标提取与组件语义化；3) 通过 npm run build 与渲染截图自检。',
    ]);
  });

  it('falls back to the mounted folder, the suggested output and the page list', () => {
    const base = { skeleton: 'mobile' as const, inspection: null, generation: null, selected: [], pages: [] };
    const mounted = { rootDir: '/m', serveDir: '/m', previewPort: 1, indexUrl: '', title: '商城', kind: 'html', pages: [] };
    const lines = handoverPrompt({ ...base, mounted, outDir: '/m', projectPath: '/p' }).split('\n');
    expect(lines[0]).toBe('请使用 /sketch-to-web 技能将「商城」转换为 Vue3 语义化工程：');
    expect(lines[1]).toBe('- 骨架选择：整目录拷贝 sketch-to-web 内置「resources/vue-mobile-workbench」移动端骨架起步');
    expect(lines.slice(2, 5)).toEqual(['- 现有原型目录：/m', '- 建议输出目录：/m', '- 包含页面：按目录页面清单补齐']);
    const bare = handoverPrompt({ ...base, mounted: null, outDir: '', projectPath: '/p' }).split('\n');
    expect(bare[0]).toContain('「当前原型」');
    expect(bare[3]).toBe('- 建议输出目录：/p/产出/prototype-vue');
    expect(handoverPrompt({ ...base, mounted: null, outDir: '', projectPath: null })).toContain('- 建议输出目录：当前项目 产出/prototype-vue');
    const withPages = handoverPrompt({ ...base, mounted, outDir: '/m', projectPath: '/p', pages: [{ index: 0, file: 'a.html', title: '首页', width: 1, height: 1, deviceKind: 'phone', url: '' }] });
    expect(withPages).toContain('- 包含页面（共 1 页）：首页');
  });
});

describe('own tunnel entry', () => {
  const entry = { id: 'e1', subdomain: 'shop-1', localPort: 4100, enabled: true, active: true, conflict: false, url: 'https://shop-1.r.example/' };
  const status: TunnelView = { enabled: true, relayEnabled: true, secretSet: true, online: true, baseDomain: 'r.example', entries: [entry] };
  const mapping = { id: 'e1', slug: 'shop-1', port: 4100, scope: 's' };

  it('is the mapped entry only for the current scope and port', () => {
    expect(ownEntry(status, mapping, 's', 4100)).toBe(entry);
    expect(ownEntry(status, mapping, 'other', 4100)).toBeUndefined();
    expect(ownEntry(status, mapping, 's', 4101)).toBeUndefined();
    expect(ownEntry({ ...status, entries: [{ ...entry, enabled: false }] }, mapping, 's', 4100)).toBeUndefined();
    expect(ownEntry(status, { ...mapping, id: 'e2' }, 's', 4100)).toBeUndefined();
  });

  it('has a public URL only when the relay is up and the entry is active without conflict', () => {
    expect(publicUrl(status, entry)).toBe(entry.url);
    for (const s of [{ enabled: false }, { relayEnabled: false }, { secretSet: false }, { online: false }])
      expect(publicUrl({ ...status, ...s }, entry)).toBeNull();
    expect(publicUrl(status, { ...entry, conflict: true })).toBeNull();
    expect(publicUrl(status, { ...entry, active: false })).toBeNull();
    expect(sharedLink(entry.url, 'p01.html')).toBe('https://shop-1.r.example/#p01');
    expect(sharedLink(entry.url, null)).toBe(entry.url);
  });
});

describe('page-wide', () => {
  it('runs queued operations one after another, also after a failure', async () => {
    const order: string[] = [];
    let release!: () => void;
    const first = enqueue(
      () =>
        new Promise<void>((r) => {
          order.push('first start');
          release = () => {
            order.push('first end');
            r();
          };
        }),
    );
    const failing = enqueue(async () => {
      order.push('second');
      throw 'boom';
    });
    const third = enqueue(async () => order.push('third'));
    await Promise.resolve();
    expect(order).toEqual(['first start']);
    release();
    await first;
    await expect(failing).rejects.toBe('boom');
    await third;
    expect(order).toEqual(['first start', 'first end', 'second', 'third']);
  });

  it('forgets a port when its last user leaves', () => {
    holdPort(4300);
    holdPort(4300);
    expect(releasePort(4300)).toBe(false);
    expect(portInUse(4300)).toBe(true);
    expect(releasePort(4300)).toBe(true);
    expect(portInUse(4300)).toBe(false);
  });
});
