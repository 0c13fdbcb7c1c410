import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ImagenTask } from '../../api/types';
import { setTransport } from '../../bridge';
import { FakeTransport } from '../../test/fakeTransport';
import { ImagenPage } from './ImagenPage';
import { COMPOSER_KEY } from './imagenModel';

// Answers by command with a function of the arguments.
class Native extends FakeTransport {
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {};
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const handler = this.handlers[cmd];
    if (!handler) return super.invoke(cmd, args);
    this.calls.push({ cmd, args, resolve: () => {}, reject: () => {} });
    try {
      return Promise.resolve(handler(args ?? {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }
  argsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

let native: Native;
const settings = { baseUrl: 'http://127.0.0.1:1/v1', hasApiKey: true, apiKey: '', model: 'gpt-image-2', mode: 'sync', size: '1:1', defaultN: 1, activeProfileId: 'p1', stylePresets: [] };

const task = (id: string, over: Partial<ImagenTask> = {}): ImagenTask => ({
  id,
  prompt: `画 ${id}`,
  model: 'gpt-image-2',
  size: '1:1',
  n: 1,
  status: 'succeeded',
  images: [{ path: `/img/${id}.png`, width: 64, height: 64, mime: 'image/png', bytes: 100, revisedPrompt: null, deleted: false }],
  error: null,
  source: 'gui',
  createdAt: 10,
  refImages: [],
  ...over,
});

function setUp(over: { settings?: object; tasks?: ImagenTask[]; conversations?: unknown[] } = {}) {
  let n = 0;
  native.handlers = {
    imagen_settings_get: () => over.settings ?? settings,
    imagen_list: () => over.tasks ?? [],
    imagen_conversations_list: () => over.conversations ?? [],
    imagen_conversations_save: () => null,
    imagen_thumbnail: () => 'data:image/png;base64,AAAA',
    imagen_ref_thumbnail: () => 'data:image/png;base64,AAAA',
    imagen_add_ref_bytes: (a) => ({ id: `r${++n}`, name: a.name, path: `/refs/${++n}.png`, url: '', mime: 'image/png', width: 0, height: 0 }),
    imagen_add_ref_url: (a) => ({ id: `u${++n}`, name: 'u', path: '', url: a.url, mime: 'image/png', width: 0, height: 0 }),
    imagen_submit: (a) => {
      const req = a.req as { prompt: string; model: string; size: string; n: number };
      return task('t_new', { prompt: req.prompt, model: req.model || 'gpt-image-2', status: 'queued', images: [], createdAt: 20 });
    },
  };
}

const flush = () => act(async () => {});
const png = (name: string) => new File(['x'], name, { type: 'image/png' });
const drop = (files: File[]) => fireEvent.drop(screen.getByTestId('imagen-composer'), { dataTransfer: { files } });

beforeEach(() => {
  native = new Native();
  setTransport(native);
  localStorage.clear();
});
afterEach(() => cleanup());

describe('ImagenPage', () => {
  it('without a channel shows the set-up note and keeps the send button off', async () => {
    setUp({ settings: { ...settings, hasApiKey: false } });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('尚未完成文生图接口配置（缺少接口地址或密钥），配置完成后即可生成图片。');
    fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '一只猫' } });
    const send = screen.getByRole('button', { name: '生成图片' });
    expect((send as HTMLButtonElement).disabled).toBe(true);
    expect(send.getAttribute('title')).toBe('请先在设置中填写接口地址与密钥');
  });

  it('submits the trimmed prompt into the conversation and saves both messages', async () => {
    setUp();
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('描述你想生成的画面');
    fireEvent.click(screen.getByText('极简陶瓷产品白底图'));
    fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '  一只橘猫  ' } });
    fireEvent.keyDown(screen.getByLabelText('提示词'), { key: 'Enter', ctrlKey: true });
    await screen.findByText('排队中');
    const [submit] = native.argsOf('imagen_submit');
    const saved = native.argsOf('imagen_conversations_save').at(-1)!.conversations as { id: string; title: string; messages: { role: string; taskId: string }[] }[];
    expect(submit!.req).toEqual({ prompt: '一只橘猫', model: '', size: '1:1', n: 1, refImages: [], stylePresetId: '', conversationId: saved[0].id });
    expect(saved).toHaveLength(1);
    expect(saved[0].title).toBe('一只橘猫');
    expect(saved[0].messages.map((m) => [m.role, m.taskId])).toEqual([['user', ''], ['assistant', 't_new']]);
    expect((screen.getByLabelText('提示词') as HTMLTextAreaElement).value).toBe('');
    expect(screen.getByText('等待并发槽…')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(COMPOSER_KEY)!)).toMatchObject({ size: '1:1', profileId: 'p1' });
  });

  it('sends the chosen style preset by its id, and an empty text once it is cleared', async () => {
    setUp({ settings: { ...settings, stylePresets: [{ id: 'sp-film', name: '胶片', category: '摄影', promptFragment: '35mm 胶片颗粒', enabled: true }] } });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('描述你想生成的画面');
    fireEvent.click(screen.getByRole('button', { name: '风格' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: '风格预设' })).getByText('胶片'));
    fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '街角' } });
    fireEvent.click(screen.getByRole('button', { name: '生成图片' }));
    await waitFor(() => expect(native.argsOf('imagen_submit')).toHaveLength(1));
    expect(native.argsOf('imagen_submit')[0]!.req).toMatchObject({ stylePresetId: 'sp-film' });
    const saved = native.argsOf('imagen_conversations_save').at(-1)!.conversations as { messages: { role: string; stylePresetId: string }[] }[];
    expect(saved[0].messages.find((m) => m.role === 'user')!.stylePresetId).toBe('sp-film');

    fireEvent.click(screen.getByRole('button', { name: '胶片' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: '风格预设' })).getByText('不使用风格预设'));
    fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '街角 2' } });
    fireEvent.click(screen.getByRole('button', { name: '生成图片' }));
    await waitFor(() => expect(native.argsOf('imagen_submit')).toHaveLength(2));
    expect(native.argsOf('imagen_submit')[1]!.req).toMatchObject({ stylePresetId: '' });
  });

  it('scrolls the thread to its end after a submission, also from the empty start view', async () => {
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollHeight');
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get: () => 900 });
    try {
      setUp();
      render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
      await screen.findByText('描述你想生成的画面');
      fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '第一张' } });
      fireEvent.click(screen.getByRole('button', { name: '生成图片' }));
      const thread = await screen.findByTestId('imagen-thread');
      await waitFor(() => expect(thread.scrollTop).toBe(900));

      // Scrolled back up, the thread stays there until the next submission.
      thread.scrollTop = 0;
      fireEvent.click(screen.getByRole('button', { name: '对话' }));
      await flush();
      expect(thread.scrollTop).toBe(0);
      fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '第二张' } });
      fireEvent.click(screen.getByRole('button', { name: '生成图片' }));
      await waitFor(() => expect(native.argsOf('imagen_submit')).toHaveLength(2));
      await waitFor(() => expect(thread.scrollTop).toBe(900));
    } finally {
      if (height) Object.defineProperty(HTMLElement.prototype, 'scrollHeight', height);
      else delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
    }
  });

  it('takes at most four dropped images, ignores text files and refuses more', async () => {
    setUp();
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('描述你想生成的画面');
    drop([new File(['t'], 'a.txt', { type: 'text/plain' })]);
    await flush();
    expect(native.argsOf('imagen_add_ref_bytes')).toHaveLength(0);
    drop(['1', '2', '3', '4', '5', '6'].map((n) => png(`${n}.png`)));
    await screen.findByText('4/4 张参考图');
    expect(native.argsOf('imagen_add_ref_bytes').map((a) => a!.name)).toEqual(['1.png', '2.png', '3.png', '4.png']);
    expect(String(native.argsOf('imagen_add_ref_bytes')[0]!.base64)).toMatch(/^data:image\/png;base64,/);
    expect(screen.getAllByRole('button', { name: '移除参考图' })).toHaveLength(4);

    fireEvent.click(screen.getByTitle('参考图（已选 4/4 张）'));
    const pop = screen.getByRole('dialog', { name: '添加参考图' });
    fireEvent.change(within(pop).getByPlaceholderText('或粘贴 https:// 图片链接'), { target: { value: 'https://x/y.png' } });
    fireEvent.click(within(pop).getByText('添加'));
    await screen.findByText('最多添加 4 张参考图');
    expect(native.argsOf('imagen_add_ref_url')).toHaveLength(0);
  });

  it('keeps a refused link in its field and the pop-up open; an accepted one empties both', async () => {
    setUp();
    native.handlers.imagen_add_ref_url = (a) => {
      if (!String(a.url).startsWith('http')) throw '仅支持 http:// 或 https:// 图片链接';
      return { id: 'u1', name: 'y.png', path: '', url: a.url, mime: 'image/png', width: 0, height: 0 };
    };
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('描述你想生成的画面');
    fireEvent.click(screen.getByTitle('添加参考图（本机文件 / 图片链接，或直接拖入粘贴）'));
    const pop = screen.getByRole('dialog', { name: '添加参考图' });
    const field = within(pop).getByPlaceholderText('或粘贴 https:// 图片链接');
    fireEvent.change(field, { target: { value: 'www.example.com/y.png' } });
    fireEvent.click(within(pop).getByText('添加'));
    await screen.findByText('仅支持 http:// 或 https:// 图片链接');
    expect(screen.getByRole('dialog', { name: '添加参考图' })).toBe(pop);
    expect(field).toHaveProperty('value', 'www.example.com/y.png');

    fireEvent.change(field, { target: { value: 'https://www.example.com/y.png' } });
    fireEvent.click(within(pop).getByText('添加'));
    await screen.findByText('1/4 张参考图');
    expect(screen.queryByRole('dialog', { name: '添加参考图' })).toBeNull();
    fireEvent.click(screen.getByTitle('参考图（已选 1/4 张）'));
    expect(within(screen.getByRole('dialog', { name: '添加参考图' })).getByPlaceholderText('或粘贴 https:// 图片链接')).toHaveProperty('value', '');
  });

  it('drops a task deleted elsewhere from the gallery and marks its message', async () => {
    const done = task('t1', { prompt: '旧图' });
    const conv = {
      id: 'conv_a_0000',
      title: '旧图',
      createdAt: 1,
      updatedAt: 1,
      messages: [
        { id: 'mu_1', role: 'user', prompt: '旧图', stylePresetId: '', refImages: [], params: { model: 'm', size: '1:1', n: 1, styleName: '' }, taskId: '', createdAt: 1 },
        { id: 'ma_1', role: 'assistant', prompt: '', stylePresetId: '', refImages: [], params: { model: 'm', size: '1:1', n: 1, styleName: '' }, taskId: 't1', createdAt: 1 },
      ],
    };
    setUp({ tasks: [done], conversations: [conv] });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByTestId('imagen-tile');
    fireEvent.click(screen.getByRole('button', { name: '图库 1' }));
    expect(screen.getByText('共 1 张图片')).toBeTruthy();
    act(() => native.emit('imagen-task', { deleted: true, id: 't1' }));
    await screen.findByText('暂无符合条件的生成图片。');
    fireEvent.click(screen.getByRole('button', { name: '对话' }));
    expect(screen.getByText('该记录的图片素材已在图库中删除。')).toBeTruthy();
  });

  it('re-runs a failed task with the currently chosen model', async () => {
    const failed = task('tf', { status: 'failed', model: 'broken-model', error: '上游 500', images: [] });
    const conv = {
      id: 'conv_b_0000',
      title: 'x',
      createdAt: 1,
      updatedAt: 1,
      messages: [{ id: 'ma_1', role: 'assistant', prompt: '', stylePresetId: '', refImages: [], params: { model: 'broken-model', size: '1:1', n: 1, styleName: '' }, taskId: 'tf', createdAt: 1 }],
    };
    setUp({ tasks: [failed], conversations: [conv] });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('上游 500');
    fireEvent.click(screen.getByTitle('切换模型、画幅尺寸与张数'));
    fireEvent.change(screen.getByRole('combobox', { name: '模型' }), { target: { value: 'gpt-image-2.5-flare' } });
    fireEvent.click(screen.getByRole('button', { name: '重新生成' }));
    await waitFor(() => expect(native.argsOf('imagen_submit')).toHaveLength(1));
    expect(native.argsOf('imagen_submit')[0]!.req).toMatchObject({ prompt: '画 tf', model: 'gpt-image-2.5-flare', size: '1:1', n: 1 });
  });

  it('clears a remembered model when the active channel changed', async () => {
    localStorage.setItem(COMPOSER_KEY, JSON.stringify({ model: 'old-channel-model', size: '4:3', n: 2, stylePresetId: '', profileId: 'p0' }));
    setUp();
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByTitle('切换模型、画幅尺寸与张数');
    await waitFor(() => expect(screen.getByTitle('切换模型、画幅尺寸与张数').textContent).toContain('gpt-image-2 · 4:3 · 2 张'));
    expect(JSON.parse(localStorage.getItem(COMPOSER_KEY)!)).toMatchObject({ model: '', profileId: 'p1' });
  });

  it('shows a failed start in the banner', async () => {
    setUp();
    native.handlers.imagen_list = () => {
      throw '读取任务失败';
    };
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    expect((await screen.findByRole('alert')).textContent).toContain('读取任务失败');
  });

  it('renames and deletes conversations from the history drawer', async () => {
    const conv = { id: 'conv_only_0000', title: '旧标题', createdAt: 1, updatedAt: Date.now(), messages: [] };
    setUp({ conversations: [conv] });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByText('旧标题');
    fireEvent.click(screen.getByRole('button', { name: '历史' }));
    const drawer = screen.getByRole('dialog', { name: '历史对话' });
    expect(within(drawer).getByText('今天')).toBeTruthy();
    fireEvent.click(within(drawer).getByTitle('重命名'));
    const field = within(drawer).getByLabelText('重命名');
    fireEvent.change(field, { target: { value: '  新标题 ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    let saved = native.argsOf('imagen_conversations_save').at(-1)!.conversations as { id: string; title: string }[];
    expect(saved.map((c) => [c.id, c.title])).toEqual([['conv_only_0000', '新标题']]);

    fireEvent.change(within(drawer).getByPlaceholderText('搜索对话标题或提示词'), { target: { value: 'nothing' } });
    expect(within(drawer).getByText('没有匹配的对话')).toBeTruthy();
    fireEvent.change(within(drawer).getByPlaceholderText('搜索对话标题或提示词'), { target: { value: '' } });

    fireEvent.click(within(drawer).getByTitle('删除对话'));
    expect(screen.getByText('确定删除「新标题」？仅删除历史对话记录，已生成的图片素材仍保留在图库中。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '删除对话' }));
    await screen.findByText('历史对话已删除，图片仍保留在图库中');
    saved = native.argsOf('imagen_conversations_save').at(-1)!.conversations as { id: string; title: string }[];
    expect(saved).toHaveLength(1);
    expect(saved[0].id).not.toBe('conv_only_0000');
    expect(saved[0].title).toBe('新对话');
    expect(within(screen.getByRole('dialog', { name: '历史对话' })).getByTestId('imagen-history-row').getAttribute('aria-current')).toBe('true');
  });

  it('keeps a rename made while a submission was on its way', async () => {
    const first = { id: 'mu_1', role: 'user', prompt: '第一张', stylePresetId: '', refImages: [], params: { model: 'gpt-image-2', size: '1:1', n: 1, styleName: '' }, taskId: '', createdAt: 5 };
    const conv = { id: 'conv_a_0000', title: '旧标题', createdAt: 1, updatedAt: Date.now(), messages: [first, { ...first, id: 'ma_1', role: 'assistant', prompt: '', taskId: 't_old' }] };
    setUp({ conversations: [conv], tasks: [task('t_old')] });
    let answer: (t: ImagenTask) => void = () => {};
    native.handlers.imagen_submit = () => new Promise<ImagenTask>((resolve) => (answer = resolve));
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    await screen.findByRole('heading', { name: '旧标题' });
    fireEvent.change(screen.getByLabelText('提示词'), { target: { value: '一只橘猫' } });
    fireEvent.click(screen.getByRole('button', { name: '生成图片' }));
    await flush();

    fireEvent.click(screen.getByRole('button', { name: '历史' }));
    const drawer = screen.getByRole('dialog', { name: '历史对话' });
    fireEvent.click(within(drawer).getByTitle('重命名'));
    fireEvent.change(within(drawer).getByLabelText('重命名'), { target: { value: '新标题' } });
    fireEvent.keyDown(within(drawer).getByLabelText('重命名'), { key: 'Enter' });
    await act(async () => answer(task('t_new', { prompt: '一只橘猫', status: 'queued', images: [] })));

    const saved = native.argsOf('imagen_conversations_save').at(-1)!.conversations as { id: string; title: string; messages: { taskId: string }[] }[];
    expect(saved.map((c) => [c.id, c.title, c.messages.map((m) => m.taskId)])).toEqual([['conv_a_0000', '新标题', ['', 't_old', '', 't_new']]]);
  });

  it('views a task image, counting only live images and skipping the deleted one', async () => {
    const three = task('t3', {
      images: ['a', 'b', 'c'].map((n, i) => ({ path: `/img/${n}.png`, width: 10, height: 20, mime: 'image/png', bytes: 2 * 1048576, revisedPrompt: i === 2 ? '改写后' : null, deleted: i === 1 })),
    });
    setUp({ tasks: [three] });
    native.handlers.imagen_read_image = (a) => ({ base64: `B${a.index}`, mime: 'image/png', path: `/img/${a.index}.png` });
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: '图库 2' }));
    const thumbs = await screen.findAllByRole('img');
    fireEvent.click(thumbs[0].closest('button')!);
    await screen.findByText('查看图片（1/2）');
    await waitFor(() => expect(document.querySelector('.ig-stage img')?.getAttribute('src')).toBe('data:image/png;base64,B0'));
    expect(screen.getByText('10×20 · image/png · 2.0 MB')).toBeTruthy();
    expect(screen.getByText('滚轮缩放 · 放大后拖动 · 双击复位')).toBeTruthy();
    fireEvent.wheel(screen.getByTestId('imagen-viewer-stage'), { deltaY: -200 });
    expect(screen.getByText('135% · 拖动平移 · 双击复位')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    await screen.findByText('查看图片（2/2）');
    expect(native.argsOf('imagen_read_image').map((a) => a!.index)).toEqual([0, 2]);
    expect(screen.getByText('改写后')).toBeTruthy();
    expect(screen.getByText('滚轮缩放 · 放大后拖动 · 双击复位')).toBeTruthy();
  });

  it('hints the resolved size and applies only a custom size the native side accepts', async () => {
    setUp();
    native.handlers.imagen_resolve_size = (a) =>
      a.input === 'auto' ? { pixels: 'auto', w: 0, h: 0, clamped: false } : a.input === '1:1' ? { pixels: '1024x1024', w: 1024, h: 1024, clamped: true } : a.input === '5:4' ? { pixels: '1280x1024', w: 1280, h: 1024, clamped: false } : null;
    render(<ImagenPage config={{} as never} onConfigChange={() => {}} />);
    fireEvent.click(await screen.findByTitle('切换模型、画幅尺寸与张数'));
    expect(await screen.findByText('实际出图：1024×1024（已按上游规则调整）', {}, { timeout: 2000 })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '自动' }));
    expect(await screen.findByText('由上游模型决定尺寸', {}, { timeout: 2000 })).toBeTruthy();
    const field = screen.getByLabelText('自定义比例或像素');
    fireEvent.change(field, { target: { value: 'huge' } });
    fireEvent.click(screen.getByRole('button', { name: '应用' }));
    await screen.findByText('尺寸格式不合法（支持 16:9 或 1824x1024）');
    expect(screen.getByTitle('切换模型、画幅尺寸与张数').textContent).toContain('· auto ·');
    fireEvent.change(field, { target: { value: '5:4' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTitle('切换模型、画幅尺寸与张数').textContent).toContain('· 5:4 ·'));
    expect(await screen.findByText('实际出图：1280×1024', {}, { timeout: 2000 })).toBeTruthy();
  });
});
