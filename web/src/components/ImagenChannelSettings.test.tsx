import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { KEYS } from '../storage/local';
import { FakeTransport } from '../test/fakeTransport';
import { GEMINI_ENDPOINT, ImagenChannelSettings, modelForMode, modeLabel, type Channel } from './ImagenChannelSettings';

let fake: FakeTransport;

const channel = (id: string, name: string, extra: Partial<Channel> = {}): Channel => ({
  id,
  name,
  baseUrl: `https://${id}.example.test/v1`,
  apiKey: '',
  hasApiKey: true,
  apiKeyMask: 'sk-a…CRET',
  model: 'gpt-image-2',
  mode: 'sync',
  proxyUrl: '',
  extraBody: '',
  ...extra,
});

const view = (profiles: Channel[], activeProfileId = profiles[0]?.id ?? '', extra: Record<string, unknown> = {}) => ({
  baseUrl: '',
  apiKey: '',
  hasApiKey: false,
  apiKeyMask: '',
  model: 'gpt-image-2',
  size: '1024x1024',
  quality: 'auto',
  defaultN: 1,
  mode: 'sync',
  proxyUrl: '',
  extraBody: '',
  activeProfileId,
  profiles,
  mcpEnabled: true,
  port: 45915,
  token: '0123456789abcdef',
  stylePresets: [{ id: 'sp_film', name: '电影胶片', category: '写实', promptFragment: 'film', enabled: true }],
  ...extra,
});

const status = { enabled: true, registered: true, port: 45915, serverOk: true, boundPort: 45915, serverError: '' };

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.imagen_mcp_status = status;
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function open(initial: ReturnType<typeof view>, props: { onReturn?: () => void } = {}) {
  fake.answers.imagen_settings_get = initial;
  const saved: unknown[] = [];
  render(<ImagenChannelSettings gatewayUrl="" onSaved={(v) => saved.push(v)} {...props} />);
  await act(async () => {});
  return saved;
}

const field = (label: string) => screen.getByLabelText(label, { exact: false }) as HTMLInputElement;
const click = async (name: string | RegExp) => {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
  });
};
const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe('ImagenChannelSettings', () => {
  it('opens a Gemini draft when no channel exists, and saving it sends no id and the typed key', async () => {
    const saved = await open(view([]));
    expect(screen.getByText('新建渠道配置')).toBeTruthy();
    expect(screen.getByText('未配置')).toBeTruthy();
    expect(field('渠道名称').value).toBe('Google Gemini 官方');
    expect(field('接口地址').value).toBe(GEMINI_ENDPOINT);

    fireEvent.change(field('密钥（本渠道独立保存）'), { target: { value: 'AIza-typed' } });
    fireEvent.change(field('渠道名称'), { target: { value: '  我的 Gemini ' } });
    const added = channel('p_1', '我的 Gemini', { mode: 'gemini', model: 'gemini-2.5-flash-image', apiKeyMask: 'AIza…yped' });
    fake.answers.imagen_profile_upsert = view([added]);
    await click('保存此渠道');

    const call = callsOf('imagen_profile_upsert')[0];
    expect(call.args).toEqual({
      profile: {
        id: '',
        name: '我的 Gemini',
        baseUrl: GEMINI_ENDPOINT,
        apiKey: 'AIza-typed',
        model: 'gemini-2.5-flash-image',
        mode: 'gemini',
        proxyUrl: '',
        extraBody: '',
      },
      activate: false,
      clearApiKey: false,
    });
    expect(screen.getByText('已保存「我的 Gemini」（已更新本渠道密钥，其他渠道不受影响）。')).toBeTruthy();
    expect(screen.getByText('编辑渠道 · 我的 Gemini')).toBeTruthy();
    expect(field('密钥（本渠道独立保存）').value).toBe('');
    expect(screen.getByText('已存：AIza…yped')).toBeTruthy();
    expect(saved).toHaveLength(1);
    // The saved channel is the active one: the image page follows it.
    expect(JSON.parse(localStorage.getItem(KEYS.imagenComposer)!)).toEqual({ model: '', profileId: 'p_1' });
  });

  it('refuses a channel without name, address or model before asking the native side', async () => {
    await open(view([]));
    fireEvent.change(field('该渠道默认模型'), { target: { value: '  ' } });
    await click('保存此渠道');
    expect(screen.getByRole('alert').textContent).toBe('请填写渠道名称、接口地址与该渠道默认模型');
    expect(callsOf('imagen_profile_upsert')).toHaveLength(0);
  });

  it('keeps or clears the stored key of an existing channel, and says which', async () => {
    const a = channel('p_a', '甲');
    await open(view([a]));
    expect(screen.getByText('编辑渠道 · 甲')).toBeTruthy();
    expect(field('密钥（本渠道独立保存）').placeholder).toBe('留空保存将保留本渠道原密钥');

    fake.answers.imagen_profile_upsert = view([a]);
    await click('保存此渠道');
    expect(callsOf('imagen_profile_upsert')[0].args).toMatchObject({ profile: { id: 'p_a', apiKey: '' }, clearApiKey: false });
    expect(screen.getByText('已保存「甲」（已保留本渠道原密钥，其他渠道不受影响）。')).toBeTruthy();

    await click('清空');
    await click('清空密钥');
    fake.answers.imagen_profile_upsert = view([{ ...a, hasApiKey: false, apiKeyMask: '' }]);
    await click('保存此渠道');
    expect(callsOf('imagen_profile_upsert')[1].args).toMatchObject({ profile: { id: 'p_a', apiKey: '' }, clearApiKey: true });
    expect(screen.getByText('已保存「甲」并清空该渠道密钥。')).toBeTruthy();
    expect(screen.getByText('未填密钥')).toBeTruthy();
  });

  it('activates and deletes channels; deleting the last leaves a blank Gemini draft', async () => {
    const a = channel('p_a', '甲');
    const b = channel('p_b', '乙', { model: 'gpt-image-2.5-flare' });
    await open(view([a, b]));
    fake.answers.imagen_profile_activate = view([a, b], 'p_b');
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-channel-p_b')).getByRole('button', { name: '启用' }));
    });
    expect(callsOf('imagen_profile_activate')[0].args).toEqual({ profileId: 'p_b' });
    expect(screen.getByText('已切换启用「乙」，文生图页默认模型已同步为 gpt-image-2.5-flare（其他渠道密钥完好保留）。')).toBeTruthy();

    fake.answers.imagen_profile_delete = view([b], 'p_b');
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-channel-p_a')).getByRole('button', { name: '删除' }));
    });
    expect(screen.getByText('确认删除渠道「甲」及其独立保存的密钥？')).toBeTruthy();
    await click('删除渠道');
    expect(callsOf('imagen_profile_delete')[0].args).toEqual({ profileId: 'p_a' });
    expect(screen.getByText('已删除渠道「甲」。')).toBeTruthy();

    fake.answers.imagen_profile_delete = view([], '');
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-channel-p_b')).getByRole('button', { name: '删除' }));
    });
    await click('删除渠道');
    expect(screen.getByText('新建渠道配置')).toBeTruthy();
    expect(field('渠道名称').value).toBe('');
    expect(field('该渠道默认模型').value).toBe('gemini-2.5-flash-image');
  });

  it('tests the edited channel and shows the verdict; a failure shows its text', async () => {
    await open(view([channel('p_a', '甲')]));
    fake.answers.imagen_test_connection = { ok: true, message: '连接成功（HTTP 200 · 12ms）', latencyMs: 12 };
    await click('测试此渠道连接');
    expect(callsOf('imagen_test_connection')[0].args).toEqual({
      baseUrl: 'https://p_a.example.test/v1',
      apiKey: '',
      mode: 'sync',
      proxyUrl: '',
      profileId: 'p_a',
    });
    expect(screen.getByTestId('imagen-test-result').textContent).toBe('连接成功（HTTP 200 · 12ms）');
    expect(screen.getByTestId('imagen-test-result').classList.contains('ok')).toBe(true);

    await click('+ 自定义 OpenAI / 中转');
    delete fake.answers.imagen_test_connection;
    fake.failures.imagen_test_connection = 'boom';
    await click('测试此渠道连接');
    expect(callsOf('imagen_test_connection')[1].args).toMatchObject({ profileId: '', mode: 'sync' });
    expect(screen.getByTestId('imagen-test-result').textContent).toBe('boom');
    expect(screen.getByTestId('imagen-test-result').classList.contains('danger')).toBe(true);
  });

  it('saves the shared preferences with the edited view; a port change waits for a restart', async () => {
    await open(view([channel('p_a', '甲')]));
    fireEvent.change(field('本机服务端口（修改后重启生效）'), { target: { value: '46000' } });
    fireEvent.change(field('默认生成张数'), { target: { value: '3' } });
    fake.answers.imagen_settings_save = view([channel('p_a', '甲')], 'p_a', { port: 46000, defaultN: 3 });
    await click('保存全局偏好');
    const args = callsOf('imagen_settings_save')[0].args as { settings: Record<string, unknown>; clearApiKey: boolean };
    expect(args.clearApiKey).toBe(false);
    expect(args.settings).toMatchObject({ port: 46000, defaultN: 3, size: '1024x1024', mcpEnabled: true });
    expect(screen.getByText('全局偏好已保存。服务端口变更将在重启应用后生效。')).toBeTruthy();

    fake.answers.imagen_settings_save = view([channel('p_a', '甲')], 'p_a', { port: 46000, mcpEnabled: false });
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: '注销 kovra-image MCP' }));
    });
    expect((callsOf('imagen_settings_save')[1].args as { settings: { mcpEnabled: boolean } }).settings.mcpEnabled).toBe(false);
    expect(screen.getByRole('switch', { name: '注册 kovra-image MCP' })).toBeTruthy();
  });

  it('shows the native refusal in the banner and keeps what was shown', async () => {
    await open(view([channel('p_a', '甲')]));
    fake.failures.imagen_profile_upsert = '协议模式必须是 sync、async 或 gemini';
    await click('保存此渠道');
    expect(screen.getByRole('alert').textContent).toBe('协议模式必须是 sync、async 或 gemini');
    expect(screen.getByText('编辑渠道 · 甲')).toBeTruthy();
  });
});

describe('default size hint', () => {
  afterEach(() => vi.useRealTimers());

  const asked = () => callsOf('imagen_resolve_size');
  const hint = () => screen.queryByTestId('imagen-size-hint');
  const type = (value: string) => fireEvent.change(field('默认尺寸'), { target: { value } });
  const wait = (ms: number) =>
    act(async () => {
      vi.advanceTimersByTime(ms);
    });
  const answer = (index: number, reply: unknown) =>
    act(async () => {
      asked()[index].resolve(reply);
    });

  it('asks 260 ms after the last change with the trimmed text and shows each kind of answer', async () => {
    vi.useFakeTimers();
    await open(view([channel('p_a', '甲')], 'p_a', { size: '16:9' }));
    await wait(260);
    expect(asked().map((c) => c.args)).toEqual([{ input: '16:9' }]);
    await answer(0, { pixels: '2048x1152', w: 2048, h: 1152, clamped: false });
    expect(hint()!.textContent).toBe('实际出图：2048×1152');
    expect(hint()!.className.split(' ')).not.toContain('danger');

    // Typing restarts the wait; only the settled text is asked.
    type('a');
    await wait(200);
    type('  abc ');
    await wait(259);
    expect(asked()).toHaveLength(1);
    await wait(1);
    expect(asked().map((c) => c.args)).toEqual([{ input: '16:9' }, { input: 'abc' }]);
    await answer(1, null);
    expect(hint()!.textContent).toBe('格式不合法（支持比例 如 16:9、像素 如 2048x2048、auto）');
    expect(hint()!.className.split(' ')).toContain('danger');

    const cases: [string, unknown, string][] = [
      ['auto', { pixels: 'auto', w: 0, h: 0, clamped: false }, '由上游决定尺寸'],
      ['9999x9999', { pixels: '3840x3840', w: 3840, h: 3840, clamped: true }, '实际出图：3840×3840（已按上游规则调整）'],
    ];
    for (const [input, reply, text] of cases) {
      type(input);
      await wait(260);
      await answer(asked().length - 1, reply);
      expect(asked()[asked().length - 1].args).toEqual({ input });
      expect(hint()!.textContent).toBe(text);
    }

    // An answer for a text that has since changed is dropped.
    type('1:1');
    await wait(260);
    type('2:3');
    await wait(260);
    const n = asked().length;
    await answer(n - 1, { pixels: '1024x1536', w: 1024, h: 1536, clamped: false });
    await answer(n - 2, null);
    expect(hint()!.textContent).toBe('实际出图：1024×1536');

    // A blank size asks nothing and shows no hint.
    type('   ');
    await wait(1000);
    expect(asked()).toHaveLength(n);
    expect(hint()!.textContent).toBe('');
  });
});

describe('style presets', () => {
  it('adds with Enter, switches and deletes presets, each saving the whole list', async () => {
    await open(view([channel('p_a', '甲')]));
    const lists = () => callsOf('imagen_settings_save').map((c) => (c.args as { settings: { stylePresets: { id: string; name: string; category: string; enabled: boolean }[] } }).settings.stylePresets);
    expect((screen.getByRole('button', { name: '添加预设' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(field('风格名称'), { target: { value: ' 水彩 ' } });
    fireEvent.change(field('追加提示词片段'), { target: { value: 'watercolor' } });
    fake.answers.imagen_settings_save = view([channel('p_a', '甲')]);
    await act(async () => {
      fireEvent.keyDown(field('追加提示词片段'), { key: 'Enter' });
    });
    expect(lists()[0]).toHaveLength(2);
    expect(lists()[0][1]).toMatchObject({ name: '水彩', category: '通用', promptFragment: 'watercolor', enabled: true });
    expect(lists()[0][1].id).toMatch(/^sp_[0-9a-z]+$/);
    expect(field('风格名称').value).toBe('');

    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: '停用 电影胶片' }));
    });
    expect(lists()[1]).toEqual([{ id: 'sp_film', name: '电影胶片', category: '写实', promptFragment: 'film', enabled: false }]);
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-preset-sp_film')).getByRole('button', { name: '删除' }));
    });
    expect(lists()[2]).toEqual([]);
  });
});

describe('style presets refused', () => {
  it('keeps a typed preset in its fields when the save is refused, and empties them once it is saved', async () => {
    await open(view([channel('p_a', '甲')]));
    fireEvent.change(field('本机服务端口'), { target: { value: '80' } });
    fireEvent.change(field('风格名称'), { target: { value: '水彩' } });
    fireEvent.change(field('分类'), { target: { value: '插画' } });
    fireEvent.change(field('追加提示词片段'), { target: { value: 'watercolor, soft paper' } });
    fake.failures.imagen_settings_save = '端口必须 ≥ 1024';
    await click('添加预设');
    expect(screen.getByRole('alert').textContent).toBe('端口必须 ≥ 1024');
    expect([field('风格名称').value, field('分类').value, field('追加提示词片段').value]).toEqual(['水彩', '插画', 'watercolor, soft paper']);

    delete fake.failures.imagen_settings_save;
    fake.answers.imagen_settings_save = view([channel('p_a', '甲')]);
    fireEvent.change(field('本机服务端口'), { target: { value: '45915' } });
    await click('添加预设');
    expect([field('风格名称').value, field('分类').value, field('追加提示词片段').value]).toEqual(['', '', '']);
  });

  it('refuses a preset without a name in the banner, in place of the message before it', async () => {
    await open(view([channel('p_a', '甲')]));
    const banner = screen.getByTestId('imagen-banner');
    await click('+ 自定义 OpenAI / 中转');
    expect([banner.textContent, banner.getAttribute('role')]).toEqual(['已新建 OpenAI 兼容渠道草稿，填入接口地址与密钥后保存即可。', 'status']);
    fireEvent.change(field('追加提示词片段'), { target: { value: 'watercolor' } });
    fireEvent.keyDown(field('追加提示词片段'), { key: 'Enter' });
    expect([banner.textContent, banner.getAttribute('role')]).toEqual(['请填写风格名称和提示词片段', 'alert']);
    expect(callsOf('imagen_settings_save')).toHaveLength(0);
  });
});

describe('image page memory', () => {
  it('keeps the other keys of the composer memory and leaves text that is not JSON alone', async () => {
    localStorage.setItem(KEYS.imagenComposer, JSON.stringify({ model: 'gpt-image-2', profileId: 'p_a', size: '16:9' }));
    await open(view([channel('p_a', '甲'), channel('p_b', '乙')]));
    fake.answers.imagen_profile_activate = view([channel('p_a', '甲'), channel('p_b', '乙')], 'p_b');
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-channel-p_b')).getByRole('button', { name: '启用' }));
    });
    expect(JSON.parse(localStorage.getItem(KEYS.imagenComposer)!)).toEqual({ model: '', profileId: 'p_b', size: '16:9' });

    localStorage.setItem(KEYS.imagenComposer, '{broken');
    await act(async () => {
      fireEvent.click(within(screen.getByTestId('imagen-channel-p_a')).getByRole('button', { name: '启用' }));
    });
    expect(localStorage.getItem(KEYS.imagenComposer)).toBe('{broken');
  });
});

describe('channel helpers', () => {
  it('labels modes and moves the model along with a mode change', () => {
    expect([modeLabel('gemini'), modeLabel('sync'), modeLabel('async'), modeLabel('odd')]).toEqual([
      'Gemini / Vertex',
      'OpenAI 同步',
      '异步轮询',
      'odd',
    ]);
    const cases: [string, string, string][] = [
      ['gemini', '', 'gemini-2.5-flash-image'],
      ['gemini', 'gpt-image-2', 'gemini-2.5-flash-image'],
      ['gemini', 'my-model', 'my-model'],
      ['sync', 'gemini-2.5-flash-image', 'gpt-image-2'],
      ['async', 'flux', 'flux'],
    ];
    for (const [mode, model, want] of cases) expect(modelForMode(mode, model)).toBe(want);
  });
});
