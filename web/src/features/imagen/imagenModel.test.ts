import { describe, expect, it } from 'vitest';
import type { ImagenRefImage, ImagenTask } from '../../api/types';
import {
  COMPOSER_KEY,
  appendTurn,
  applySettings,
  applyTaskEvent,
  aspectOf,
  effective,
  emptyDraft,
  exportFileName,
  exportMarkdown,
  formatTime,
  historyBucket,
  historyList,
  removeConversation,
  liveIndices,
  stepImage,
  zoomBy,
  type ImagenConversation,
  galleryEntries,
  isConfigured,
  mergeRefs,
  newConversation,
  readMemory,
  writeMemory,
} from './imagenModel';

const memStore = (raw?: string) => {
  const data = new Map<string, string>(raw === undefined ? [] : [[COMPOSER_KEY, raw]]);
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
};

const ref = (id: string, over: Partial<ImagenRefImage> = {}): ImagenRefImage => ({
  id,
  name: `${id}.png`,
  path: `/refs/${id}.png`,
  url: '',
  mime: 'image/png',
  width: 0,
  height: 0,
  ...over,
});

const img = (path: string, deleted = false) => ({ path, width: 8, height: 8, mime: 'image/png', bytes: 10, revisedPrompt: null, deleted });

const task = (id: string, over: Partial<ImagenTask> = {}): ImagenTask => ({
  id,
  prompt: `prompt ${id}`,
  model: 'gpt-image-2',
  size: '1:1',
  n: 1,
  status: 'succeeded',
  images: [img(`/img/${id}.png`)],
  error: null,
  source: 'gui',
  createdAt: 1,
  ...over,
});

describe('composer memory', () => {
  it.each([
    ['missing', undefined, {}],
    ['unreadable', '{not json', {}],
    ['an array', '[1,2]', {}],
    ['well typed', '{"model":"m","size":"1:1","n":3,"stylePresetId":"sp","profileId":"p"}', { model: 'm', size: '1:1', n: 3, stylePresetId: 'sp', profileId: 'p' }],
    ['wrong types and a count out of range', '{"model":5,"size":"4:3","n":7,"profileId":null}', { size: '4:3' }],
    ['a fractional count', '{"n":2.5}', {}],
  ])('reads %s', (_name, raw, expected) => {
    expect(readMemory(memStore(raw))).toEqual(expected);
  });

  it('writes the draft with the given profile id, else the stored one', () => {
    const store = memStore('{"profileId":"p_old"}');
    writeMemory({ ...emptyDraft(), model: 'm', size: '1:1', n: 2, stylePresetId: 's' }, undefined, store);
    expect(JSON.parse(store.data.get(COMPOSER_KEY)!)).toEqual({ model: 'm', size: '1:1', n: 2, stylePresetId: 's', profileId: 'p_old' });
    writeMemory(emptyDraft(), 'p_new', store);
    expect(readMemory(store).profileId).toBe('p_new');
  });

  it('ignores a storage that throws', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(readMemory(broken)).toEqual({});
    expect(() => writeMemory(emptyDraft(), 'p', broken)).not.toThrow();
  });
});

describe('applying settings', () => {
  const draft = { ...emptyDraft(), model: 'old-model' };
  it('forgets the remembered model when the active channel changed', () => {
    const out = applySettings(draft, { activeProfileId: 'p2', defaultN: 3 }, { profileId: 'p1' });
    expect(out.draft.model).toBe('');
    expect(out.draft.n).toBe(3);
    expect(out.remember).toBe('p2');
  });
  it('keeps the model for the same channel and remembers a first channel', () => {
    expect(applySettings(draft, { activeProfileId: 'p1' }, { profileId: 'p1' })).toEqual({ draft: { ...draft, n: 1 }, remember: null });
    const first = applySettings(draft, { activeProfileId: 'p1' }, {});
    expect(first.draft.model).toBe('old-model');
    expect(first.remember).toBe('p1');
  });
});

describe('configured and effective values', () => {
  it.each([
    [null, false],
    [{ baseUrl: ' ', hasApiKey: true }, false],
    [{ baseUrl: 'http://x', hasApiKey: false, apiKey: '' }, false],
    [{ baseUrl: 'http://x', hasApiKey: true }, true],
    [{ baseUrl: 'http://x', hasApiKey: false, apiKey: 'k' }, true],
  ])('%j configured is %s', (settings, expected) => {
    expect(isConfigured(settings)).toBe(expected);
  });
  it('falls back from the draft to the settings to the built-in values', () => {
    expect(effective(emptyDraft(), null)).toEqual({ model: 'gpt-image-2', size: '16:9', n: 1 });
    expect(effective(emptyDraft(), { model: 'm', size: '1:1', defaultN: 2 })).toEqual({ model: 'm', size: '1:1', n: 2 });
    expect(effective({ ...emptyDraft(), model: 'd', size: '4:3', n: 4 }, { model: 'm', size: '1:1', defaultN: 2 })).toEqual({ model: 'd', size: '4:3', n: 4 });
  });
});

describe('references', () => {
  it('stops at four and skips a repeated path or URL', () => {
    const web = ref('w', { path: '', url: 'https://x/a.png' });
    const out = mergeRefs([ref('a'), web], [ref('a', { id: 'other' }), ref('b', { path: '', url: 'https://x/a.png' }), ref('c'), ref('d'), ref('e')]);
    expect(out.map((r) => r.id)).toEqual(['a', 'w', 'c', 'd']);
  });
});

describe('aspect of a size', () => {
  it.each([
    ['16:9', 16 / 9],
    ['3：4', 3 / 4],
    ['1824x1024', 1824 / 1024],
    ['1024×1536', 1024 / 1536],
    ['auto', 16 / 9],
    ['0:5', 16 / 9],
    ['', 16 / 9],
  ])('%s', (size, expected) => {
    expect(aspectOf(size)).toBeCloseTo(expected);
  });
});

describe('gallery and task events', () => {
  const tasks = [
    task('old', { createdAt: 1, images: [img('/a'), img('/b', true)] }),
    task('new', { createdAt: 5, source: 'mcp', prompt: 'Cat', styleName: '胶片' }),
    task('fail', { createdAt: 9, status: 'failed' }),
  ];
  it('lists live images of succeeded tasks, newest first, filtered', () => {
    expect(galleryEntries(tasks).map((e) => `${e.task.id}:${e.index}`)).toEqual(['new:0', 'old:0']);
    expect(galleryEntries(tasks, 'cat').map((e) => e.task.id)).toEqual(['new']);
    expect(galleryEntries(tasks, '胶片').map((e) => e.task.id)).toEqual(['new']);
    expect(galleryEntries(tasks, '', 'gui').map((e) => e.task.id)).toEqual(['old']);
  });
  it('removes a deleted task, replaces a known one and puts a new one first', () => {
    expect(applyTaskEvent(tasks, { id: 'new', deleted: true } as ImagenTask).map((t) => t.id)).toEqual(['old', 'fail']);
    const changed = applyTaskEvent(tasks, task('old', { status: 'failed' }));
    expect(changed.map((t) => [t.id, t.status])).toEqual([['old', 'failed'], ['new', 'succeeded'], ['fail', 'failed']]);
    expect(applyTaskEvent(tasks, task('x'))[0].id).toBe('x');
  });
});

describe('a submission turn', () => {
  it('appends a user and an assistant message stamped alike, and titles an empty conversation', () => {
    const conv = newConversation(100);
    const prompt = '一二三四五六七八九十一二三四五六七八九十一二三四五六';
    const t = task('t1', { model: 'm', size: '1:1', n: 2, styleName: '胶片', refImages: [ref('r')] });
    const out = appendTurn(conv, prompt, { ...emptyDraft(), stylePresetId: 'sp', refs: [ref('draft')] }, t, 200);
    expect(out.title).toBe(prompt.slice(0, 24));
    expect(out.updatedAt).toBe(200);
    const [user, assistant] = out.messages;
    expect(user).toMatchObject({ role: 'user', prompt, stylePresetId: 'sp', taskId: '', createdAt: 200, params: { model: 'm', size: '1:1', n: 2, styleName: '胶片' } });
    expect(user.refImages.map((r) => r.id)).toEqual(['r']);
    expect(user.id).toMatch(/^mu_200_[0-9a-f]{4}$/);
    expect(assistant).toMatchObject({ role: 'assistant', prompt: '', taskId: 't1', createdAt: 200 });
    expect(assistant.id).toMatch(/^ma_200_[0-9a-f]{4}$/);
    expect(conv.id).toMatch(/^conv_2s_[0-9a-f]{4}$/);
    expect(appendTurn(out, 'second', emptyDraft(), task('t2'), 300).title).toBe(out.title);
  });
});

describe('history', () => {
  const conv = (id: string, updatedAt: number, title = id, prompts: string[] = []) => ({
    ...newConversation(1),
    id,
    title,
    updatedAt,
    messages: prompts.map((p, i) => ({ id: `mu_${i}`, role: 'user' as const, prompt: p, stylePresetId: '', refImages: [], params: { model: '', size: '', n: 1, styleName: '' }, taskId: '', createdAt: 1 })),
  });

  it('sorts newest first and searches titles and prompts', () => {
    const list = [conv('a', 1, '猫'), conv('b', 3, '狗', ['Sunset BEACH']), conv('c', 2)];
    expect(historyList(list, '').map((c) => c.id)).toEqual(['b', 'c', 'a']);
    expect(historyList(list, 'beach').map((c) => c.id)).toEqual(['b']);
    expect(historyList(list, '猫').map((c) => c.id)).toEqual(['a']);
  });

  it('buckets by calendar day, not by 24 hours', () => {
    const now = new Date(2026, 4, 10, 0, 30).getTime();
    expect(historyBucket(new Date(2026, 4, 10, 0, 5).getTime(), now)).toBe('今天');
    expect(historyBucket(new Date(2026, 4, 9, 23, 50).getTime(), now)).toBe('昨天');
    expect(historyBucket(new Date(2026, 4, 8, 23, 59).getTime(), now)).toBe('更早');
    expect(historyBucket(now + 86_400_000, now)).toBe('今天');
  });

  it.each([
    ['a:b?c', 'a_b_c.md'],
    ['', 'imagen-chat.md'],
    ['x\\y/z*"<>|', 'x_y_z_____.md'],
  ])('exports %j as %s', (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });

  it('writes prompts and the parameters of known tasks', () => {
    const c: ImagenConversation = { ...conv('a', 1, ''), messages: [] };
    const params = { model: 'm', size: '1:1', n: 2, styleName: '' };
    c.messages = [
      { id: 'mu', role: 'user', prompt: '猫', stylePresetId: '', refImages: [], params, taskId: '', createdAt: 0 },
      { id: 'ma', role: 'assistant', prompt: '', stylePresetId: '', refImages: [], params, taskId: 't1', createdAt: 0 },
      { id: 'ma2', role: 'assistant', prompt: '', stylePresetId: '', refImages: [], params, taskId: 'gone', createdAt: 0 },
    ];
    const md = exportMarkdown(c, new Map([['t1', task('t1', { model: 'm', size: '1:1', n: 2, status: 'failed' })]]));
    expect(md).toBe(`# 新对话\n\n## 提示词（${formatTime(0)}）\n\n猫\n\n- 参数：m · 1:1 · 2 张（状态：failed）\n`);
  });

  it('never leaves the list empty and moves off a deleted current conversation', () => {
    const only = removeConversation([conv('a', 1)], 'a', 'a');
    expect(only.list).toHaveLength(1);
    expect(only.list[0].id).not.toBe('a');
    expect(only.list[0].messages).toEqual([]);
    expect(only.currentId).toBe(only.list[0].id);
    const two = [conv('a', 1), conv('b', 2)];
    expect(removeConversation(two, 'a', 'a').currentId).toBe('b');
    expect(removeConversation(two, 'b', 'a').currentId).toBe('a');
  });
});

describe('viewer steps', () => {
  it('skips deleted images and wraps around', () => {
    const t = task('t', { images: [img('/a'), img('/b', true), img('/c')] });
    const live = liveIndices(t);
    expect(live).toEqual([0, 2]);
    expect(stepImage(live, 0, 1)).toBe(2);
    expect(stepImage(live, 2, 1)).toBe(0);
    expect(stepImage(live, 0, -1)).toBe(2);
  });
  it('zooms within 1 to 5', () => {
    expect(zoomBy(1, 500)).toBe(1);
    expect(zoomBy(1, -200)).toBeCloseTo(Math.exp(0.3));
    expect(zoomBy(4, -10000)).toBe(5);
  });
});
