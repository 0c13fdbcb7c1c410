import { describe, expect, it } from 'vitest';
import type { SessionSummary } from '../api/types';
import {
  allowedUrl,
  annotate,
  annotationText,
  artifactImagePath,
  batchDeleteMessage,
  batchDeleteNotice,
  canPreviewLocal,
  cleanupHit,
  compareSnapshots,
  DEFAULT_CLEANUP,
  drawerWidthOf,
  clampDrawer,
  exportFileName,
  fallbackGroups,
  foldMessages,
  groupRows,
  highlight,
  menuPlace,
  pageCount,
  pageOf,
  resolveLink,
  searchTime,
  shownHits,
  sizeText,
  trustedPath,
  type ArtifactHit,
  type CleanupFilter,
} from './records';

describe('messages', () => {
  it('folds a run of tool messages into one item counting them', () => {
    const items = foldMessages([
      { role: 'assistant', text: 'a' },
      { role: 'tool', text: 't1' },
      { role: 'tool', text: 't2' },
      { role: 'tool', text: 't3' },
      { role: 'assistant', text: 'b' },
      { role: 'tool', text: 't4' },
    ]);
    expect(items.map((i) => (i.kind === 'tools' ? `tools:${i.items.length}@${i.index}` : `${i.msg.text}@${i.index}`))).toEqual([
      'a@0',
      'tools:3@1',
      'b@4',
      'tools:1@5',
    ]);
  });
});

describe('link resolution', () => {
  it.each([
    ['', '/p', null],
    ['#top', '/p', null],
    ['HTTPS://example.test/a', '/p', { kind: 'web', url: 'HTTPS://example.test/a' }],
    ['src/main.ts:12:4', 'C:\\work\\app', { kind: 'local', path: 'C:\\work\\app\\src\\main.ts' }],
    ['./src/a.ts:3', '/work/app/', { kind: 'local', path: '/work/app/src/a.ts' }],
    ['\\docs\\x.md', 'D:\\repo', { kind: 'local', path: 'D:\\docs\\x.md' }],
    ['file://other-host/etc/passwd', '/p', null],
    ['file:///tmp/a%20b.txt#L1', '/p', { kind: 'local', path: '/tmp/a b.txt' }],
    ['file://localhost/C:/x/y.md', null, { kind: 'local', path: 'C:\\x\\y.md' }],
    ['file:///rel.md', '/p', { kind: 'local', path: '/rel.md' }],
    ['relative.md', null, null],
    ['//server/share', '/p', null],
    ['javascript:alert(1)', '/p', null],
    ['%E0%A4%A', '/p', null],
    ['~/notes.md', '/p', { kind: 'local', path: '~/notes.md' }],
  ])('%s against %s', (href, base, want) => {
    expect(resolveLink(href, base)).toEqual(want);
  });

  it('previews files but sends archives and folders to the file manager', () => {
    expect(canPreviewLocal('/p/a.ts')).toBe(true);
    expect(canPreviewLocal('/p/build.ZIP')).toBe(false);
    expect(canPreviewLocal('/p/src/')).toBe(false);
  });

  it('keeps safe URL schemes, drive paths and texts without a scheme', () => {
    for (const ok of ['https://x', 'mailto:a@b', 'file:///a', 'C:\\a', 'docs/a.md', '#x', 'tel:1']) expect(allowedUrl(ok)).toBe(true);
    for (const bad of ['javascript:alert(1)', 'data:text/html,x', 'vbscript:x']) expect(allowedUrl(bad)).toBe(false);
  });

  it('keeps the link menu inside the window', () => {
    expect(menuPlace(1000, 700, 1024, 768)).toEqual({ left: 814, top: 618 });
    expect(menuPlace(2, 3, 1024, 768)).toEqual({ left: 8, top: 8 });
  });
});

describe('history texts and the clean-up filter', () => {
  const now = 100 * 86400000;
  const s = (o: Partial<SessionSummary>): SessionSummary => ({
    id: 'x',
    title: 't',
    source: 'cli',
    resumable: true,
    mtime: now,
    size: 10,
    modelCallCount: 0,
    totalTokens: 0,
    empty: false,
    ...o,
  });
  const off: CleanupFilter = { inactiveDays: 0, shallow: false, shallowCalls: 2, empty: false, all: false };

  it.each([
    ['2 calls and 60000 tokens is not shallow', s({ modelCallCount: 2, totalTokens: 60000 }), { ...off, shallow: true }, false],
    ['0 calls, 0 tokens and 2 MB is not shallow', s({ size: 2 * 1048576 }), { ...off, shallow: true }, false],
    ['2 calls within the limits is shallow', s({ modelCallCount: 2, totalTokens: 50000, size: 1048576 }), { ...off, shallow: true }, true],
    ['30 days idle hits the inactivity rule', s({ mtime: now - 30 * 86400000, modelCallCount: 9 }), { ...off, inactiveDays: 30 }, true],
    ['29 days idle does not', s({ mtime: now - 29 * 86400000 }), { ...off, inactiveDays: 30 }, false],
    ['"同时" needs every counted rule', s({ empty: true, modelCallCount: 5 }), { ...off, shallow: true, empty: true, all: true }, false],
    ['"任一" needs one', s({ empty: true, modelCallCount: 5 }), { ...off, shallow: true, empty: true }, true],
    ['no counting rule hits nothing', s({ empty: true }), off, false],
  ])('%s', (_name, session, filter, hit) => {
    expect(cleanupHit(session, filter, now, new Set())).toBe(hit);
  });

  it('never hits a running session', () => {
    expect(cleanupHit(s({ id: 'live', empty: true }), DEFAULT_CLEANUP, now, new Set(['live']))).toBe(false);
  });

  it('formats sizes, export names and delete texts', () => {
    expect([sizeText(1023), sizeText(1536), sizeText(3 * 1048576)]).toEqual(['1023 B', '1.5 KB', '3.0 MB']);
    expect(exportFileName('a/b:c*?"<>|' + 'x'.repeat(80))).toBe(`a_b_c______${'x'.repeat(49)}.md`);
    const titles = Array.from({ length: 10 }, (_, i) => `t${i}`);
    const msg = batchDeleteMessage(titles);
    expect(msg).toContain('选中的 10 个会话');
    expect(msg).toContain('t7\n…另有 2 个\n\n运行中的会话不会出现在选择里。此操作不可恢复。');
    expect(msg).not.toContain('t8');
    expect(batchDeleteNotice(3, ['a: x', 'b: y', 'c: z'])).toBe('批量删除部分失败（3）：a: x');
    expect(batchDeleteNotice(3, [])).toBe('已删除 3 个会话');
  });
});

describe('artifact center', () => {
  const hit = (o: Partial<ArtifactHit> = {}): ArtifactHit => ({
    id: 1,
    project: '/w/p',
    session: 's-1',
    source: 'antigravity-cli',
    rel: 'plan.md',
    kind: 'markdown',
    updated: 0,
    size: 1,
    summary: '',
    favorite: false,
    missing: false,
    ...o,
  });
  const path = '/h/.gemini/antigravity-cli/brain/s-1/plan.md';

  it.each([
    ['the hit’s own file', hit(), path, true],
    ['another session’s folder', hit(), '/h/.gemini/antigravity-cli/brain/s-2/plan.md', false],
    ['a dot segment', hit(), '/h/.gemini/../antigravity-cli/brain/s-1/plan.md', false],
    ['a relative path', hit(), 'antigravity-cli/brain/s-1/plan.md', false],
    ['a scratch file', hit({ rel: 'scratch/n.txt' }), '/h/.gemini/antigravity-cli/brain/s-1/scratch/n.txt', true],
    ['a sidecar', hit({ rel: 'plan.md.metadata.json' }), '/h/.gemini/antigravity-cli/brain/s-1/plan.md.metadata.json', false],
    ['a hidden name', hit({ rel: '.env' }), '/h/.gemini/antigravity-cli/brain/s-1/.env', false],
    ['an unknown source', hit({ source: 'other' }), '/h/.gemini/other/brain/s-1/plan.md', false],
    ['a bad session id', hit({ session: 'a b' }), '/h/.gemini/antigravity-cli/brain/a b/plan.md', false],
    ['a drive path with backslashes', hit(), 'C:\\u\\.gemini\\antigravity-cli\\brain\\s-1\\plan.md', true],
    ['no project', hit({ project: '' }), path, false],
  ])('%s', (_name, h, p, want) => {
    expect(trustedPath(h, p)).toBe(want);
  });

  it('filters again and pages by 80', () => {
    const hits = [
      ...Array.from({ length: 161 }, (_, i) => hit({ id: i, favorite: i % 2 === 0 })),
      hit({ id: 900, project: '/gone' }),
      hit({ id: 901, rel: 'scratch/x.md' }),
    ];
    const all = shownHits(hits, { projects: ['/w/p'], project: '', kind: '', scratch: false, favorites: false });
    expect(all).toHaveLength(161);
    expect(pageCount(all.length)).toBe(3);
    expect(pageOf(all, 2).map((h) => h.id)).toEqual([160]);
    expect(shownHits(hits, { projects: ['/w/p'], project: '', kind: '', scratch: true, favorites: true })).toHaveLength(81);
    expect(pageCount(0)).toBe(1);
  });

  it('compares snapshots without their common head and tail', () => {
    const a = 'l1\nl2\nl3\nl4\nl5\nl6';
    const b = 'l1\nl2\nl3\nl4\nL5\nl6';
    expect(compareSnapshots(a, b)).toEqual({ same: false, from: 5, before: ['l5'], after: ['L5'] });
    expect(compareSnapshots(a, a)).toEqual({ same: true });
    expect(compareSnapshots('a\na', 'a\na\na')).toEqual({ same: false, from: 3, before: [], after: ['a'] });
  });
});

describe('conversation search', () => {
  const row = (sessionId: string, snippet: string, projectPath = '/p') => ({
    projectPath,
    sessionId,
    title: sessionId,
    mtime: 1,
    resumable: true,
    role: 'user',
    snippet,
    tsMs: 5,
  });

  it('groups rows in reply order with at most 4 hits each', () => {
    const groups = groupRows([row('a', '1'), row('b', '1'), row('a', '2'), row('a', '3'), row('a', '4'), row('a', '5'), row('a', '1', '/q')]);
    expect(groups.map((g) => `${g.projectPath}:${g.sessionId}:${g.hits.map((h) => h.snippet).join('')}`)).toEqual(['/p:a:1234', '/p:b:1', '/q:a:1']);
    expect(fallbackGroups([row('a', 'x')])[0].hits).toEqual([{ role: null, snippet: 'x', time: null }]);
  });

  it('highlights <b> parts, else the first occurrence of the query', () => {
    expect(highlight('a <b>bc</b> d <b>e</b>', 'zz')).toEqual([
      { text: 'a ', mark: false },
      { text: 'bc', mark: true },
      { text: ' d ', mark: false },
      { text: 'e', mark: true },
    ]);
    expect(highlight('Hello World', 'world')).toEqual([
      { text: 'Hello ', mark: false },
      { text: 'World', mark: true },
    ]);
    expect(highlight('abc', 'x')).toEqual([{ text: 'abc', mark: false }]);
  });

  it('writes times without leading zeros for month and day', () => {
    expect(searchTime(new Date(2026, 0, 5, 7, 3).getTime())).toBe('1-5 07:03');
    expect(searchTime(null)).toBe('');
  });
});

describe('drawer and annotations', () => {
  it('keeps the drawer width within its limits', () => {
    expect([drawerWidthOf(900), drawerWidthOf(null), drawerWidthOf(280), drawerWidthOf(680)]).toEqual([368, 368, 280, 680]);
    expect([clampDrawer(100), clampDrawer(1000), clampDrawer(400)]).toEqual([280, 680, 400]);
  });

  it('adds, replaces and removes one annotation per line and writes them in order', () => {
    let list = annotate([], { relPath: 'plan.md', lineNo: 3, lineText: '  step  ', comment: '改成两步' }, 'a');
    list = annotate(list, { relPath: 'plan.md', lineNo: 1, lineText: '', comment: '补标题' }, 'b');
    list = annotate(list, { relPath: 'plan.md', lineNo: 3, lineText: '  step  ', comment: '拆成三步' }, 'c');
    expect(list.map((a) => `${a.id}:${a.lineNo}:${a.comment}`)).toEqual(['a:3:拆成三步', 'b:1:补标题']);
    expect(annotationText(list)).toBe(
      '我对当前会话生成的产物文档做了逐行批注，请逐条理解并更新对应方案或实现：\n\n' +
        '1. 产物「plan.md」第 3 行：\n   step\n   修改意见：拆成三步\n\n' +
        '2. 产物「plan.md」第 1 行：\n   (空行)\n   修改意见：补标题',
    );
    expect(annotate(list, { relPath: 'plan.md', lineNo: 3, lineText: '', comment: '  ' }, 'd').map((a) => a.id)).toEqual(['b']);
  });

  it.each([
    ['img.png', '/b/s/plan.md', '/b/s/img.png'],
    ['./sub/a%20b.png', 'C:\\b\\s\\plan.md', 'C:/b/s/sub/a b.png'],
    ['file:///C:/x/y.png', '/b/s/plan.md', 'C:/x/y.png'],
    ['/abs/y.png', '/b/s/plan.md', '/abs/y.png'],
    ['data:image/png;base64,AA', '/b/s/plan.md', null],
    ['https://x/y.png', '/b/s/plan.md', null],
    ['', '/b/s/plan.md', null],
  ])('an artifact image %s beside %s reads %s', (src, artifact, want) => {
    expect(artifactImagePath(src, artifact)).toBe(want);
  });
});
