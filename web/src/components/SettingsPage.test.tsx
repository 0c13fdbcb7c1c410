import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Config, Settings } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { SettingsPage, keepAwakeSupported, platformTexts, readHookPort, readPhonePort, type SettingsPageProps } from './SettingsPage';
import { testConfig } from '../test/testConfig';

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  Object.assign(fake.answers, {
    context_menu_status: false,
    hooks_status: true,
    agy_path_info: { display: '/usr/bin/agy', source: 'path' },
    active_session_count: 0,
    tarvik_models: [],
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

/** update_settings answers with a Config carrying the sent settings. */
function echoSaves(config: Config) {
  const invoke = fake.invoke.bind(fake);
  fake.invoke = (cmd, args) => {
    if (cmd === 'update_settings' && !(cmd in fake.failures)) fake.answers.update_settings = { ...config, settings: args!.settings as Settings };
    return invoke(cmd, args);
  };
}

async function open(config: Config, props: Partial<SettingsPageProps> = {}) {
  echoSaves(config);
  const seen: Config[] = [];
  function Host() {
    const [c, setC] = useState(config);
    return (
      <SettingsPage
        config={c}
        onConfigChange={(next) => {
          seen.push(next);
          setC(next);
        }}
        platform="Linux x86_64"
        {...props}
      />
    );
  }
  render(<Host />);
  await act(async () => {});
  return seen;
}

/** Holds update_settings replies back; `answer` echoes the sent settings. */
function holdSaves(config: Config) {
  const held: { done: boolean; answer(): void }[] = [];
  const invoke = fake.invoke.bind(fake);
  fake.invoke = (cmd, args) => {
    if (cmd !== 'update_settings') return invoke(cmd, args);
    return new Promise((resolve, reject) => {
      fake.calls.push({ cmd, args, resolve, reject });
      const call = {
        done: false,
        answer() {
          call.done = true;
          resolve({ ...config, settings: args!.settings as Settings });
        },
      };
      held.push(call);
    });
  };
  return held;
}

const saves = () => fake.calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args!.settings as Settings);
const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const leave = (name: string, value: string) =>
  act(async () => {
    fireEvent.change(field(name), { target: { value } });
    fireEvent.blur(field(name));
  });

describe('port and shortcut rules', () => {
  it.each([
    ['1024', null],
    ['1025', 1025],
    ['65535', 65535],
    ['65536', null],
    ['45913.5', null],
    ['', null],
    ['abc', null],
  ])('hook port %j reads %j', (text, port) => {
    expect(readHookPort(text)).toBe(port);
  });

  it.each([
    ['1024', 1024],
    [' 45920 ', 45920],
    ['65535', 65535],
    ['1023', null],
    ['65536', null],
    ['4592a', null],
    ['+4592', null],
  ])('phone port %j reads %j', (text, port) => {
    expect(readPhonePort(text)).toBe(port);
  });

  it.each([
    ['MacIntel', true],
    ['Win32', true],
    ['Linux x86_64', true],
    ['FreeBSD amd64', false],
    ['', false],
  ])('keep-awake on %j: %j', (platform, ok) => {
    expect(keepAwakeSupported(platform)).toBe(ok);
  });
});

describe('SettingsPage', () => {
  it('refuses hook port 1024 by restoring the saved port, and saves a valid one with the whole settings', async () => {
    const config = testConfig();
    await open(config);
    await leave('状态上报端口', '1024');
    expect(field('状态上报端口').value).toBe('45913');
    expect(saves()).toHaveLength(0);

    await leave('状态上报端口', '45999');
    expect(saves()).toEqual([{ ...config.settings, hookPort: 45999 }]);
  });

  it('accepts phone port 1024 and blocks editing while the gateway is on', async () => {
    await open(testConfig());
    const port = field('网关端口');
    const save = within(screen.getByTestId('settings-mobile')).getByText('保存') as HTMLButtonElement;
    expect(save.disabled).toBe(true); // equals the saved port
    fireEvent.change(port, { target: { value: '80' } });
    expect(port.getAttribute('aria-invalid')).toBe('true');
    expect(save.disabled).toBe(true);
    fireEvent.change(port, { target: { value: '1024' } });
    expect(port.getAttribute('aria-invalid')).toBe('false');
    await act(async () => fireEvent.click(save));
    expect(saves()[0].mobilePort).toBe(1024);

    cleanup();
    await open(testConfig({}, { mobileEnabled: true }));
    expect(field('网关端口').disabled).toBe(true);
  });

  it('normalises shortcuts on blur with their fallbacks and saves only a change', async () => {
    await open(testConfig());
    await leave('加入队列快捷键', 'Ctrl+Shift');
    expect(field('加入队列快捷键').value).toBe('Mod+Enter');
    expect(saves()).toHaveLength(0); // already the saved value

    await leave('发送快捷键', 'shift + enter');
    expect(field('发送快捷键').value).toBe('Shift+Enter');
    expect(saves().map((s) => s.sendShortcut)).toEqual(['Shift+Enter']);

    cleanup();
    fake.calls.length = 0;
    await open(testConfig({}, { queueShortcut: 'Ctrl+Enter' }));
    await leave('加入队列快捷键', '+++');
    expect(saves().map((s) => s.queueShortcut)).toEqual(['Mod+Enter']);
    expect(screen.getByText(/当前：Ctrl \+ Enter/)).toBeTruthy();
  });

  it('keeps the update disabled while sessions run and shows their number', async () => {
    fake.answers.active_session_count = 2;
    await open(testConfig());
    expect(screen.getByText('2 个会话运行中')).toBeTruthy();
    expect((screen.getByText('立即更新') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the update output and reads the path and the session count again', async () => {
    fake.answers.agy_update = 'updated to 1.4\ndone';
    await open(testConfig());
    const before = { info: fake.calls.filter((c) => c.cmd === 'agy_path_info').length, count: fake.calls.filter((c) => c.cmd === 'active_session_count').length };
    await act(async () => fireEvent.click(screen.getByText('立即更新')));
    expect(screen.getByText(/updated to 1.4/).classList.contains('ok')).toBe(true);
    expect(fake.calls.filter((c) => c.cmd === 'agy_path_info').length).toBe(before.info + 1);
    expect(fake.calls.filter((c) => c.cmd === 'active_session_count').length).toBe(before.count + 1);
  });

  it('puts a failed save into the error line and clears it with the next save', async () => {
    await open(testConfig());
    fake.failures.update_settings = '写临时文件失败: 磁盘已满';
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '回合结束时通知' })));
    expect(screen.getByRole('alert').textContent).toBe('写临时文件失败: 磁盘已满');
    expect(screen.getByRole('switch', { name: '回合结束时通知' }).getAttribute('aria-checked')).toBe('true');
    delete fake.failures.update_settings;
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '回合结束时通知' })));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('switch', { name: '回合结束时通知' }).getAttribute('aria-checked')).toBe('false');
  });

  it('keeps a change made while an earlier save is still running', async () => {
    const config = testConfig({}, { notifyOnDone: false, notifyOnAttention: false });
    await open(config);
    const held: (() => void)[] = [];
    const invoke = fake.invoke.bind(fake);
    fake.invoke = (cmd, args) => {
      if (cmd !== 'update_settings') return invoke(cmd, args);
      fake.calls.push({ cmd, args, resolve: () => {}, reject: () => {} });
      return new Promise((resolve) => held.push(() => resolve({ ...config, settings: args!.settings as Settings })));
    };
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '回合结束时通知' })));
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '等待输入时通知' })));
    while (held.length > 0) await act(async () => held.shift()!());
    await act(async () => {});
    const last = saves()[saves().length - 1];
    expect([last.notifyOnDone, last.notifyOnAttention]).toEqual([true, true]);
    expect(screen.getByRole('switch', { name: '回合结束时通知' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('switch', { name: '等待输入时通知' }).getAttribute('aria-checked')).toBe('true');
  });

  it('shows the saved values again after a failed save', async () => {
    const saved = testConfig({}, { agyPath: '/usr/bin/agy', hookPort: 45913 });
    await open(saved);
    fake.failures.update_settings = '写临时文件失败: 磁盘已满';
    fake.answers.get_config = saved;
    await leave('agy 可执行文件', '/typed/but/unsaved');
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe('写临时文件失败: 磁盘已满');
    expect((field('agy 可执行文件') as HTMLInputElement).value).toBe('/usr/bin/agy');
    await leave('状态上报端口', '50000');
    await act(async () => {});
    expect((field('状态上报端口') as HTMLInputElement).value).toBe('45913');
    expect(fake.calls.filter((c) => c.cmd === 'get_config').length).toBeGreaterThanOrEqual(2);
  });

  it('saves the agy path on blur, clears the test result and resolves it again', async () => {
    fake.answers.agy_path_test = 'agy 1.3.0';
    await open(testConfig());
    expect(screen.getByText('PATH 解析')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('检测')));
    expect(screen.getByText('可用：agy 1.3.0')).toBeTruthy();
    fake.answers.agy_path_info = { display: '/opt/agy', source: 'manual' };
    await leave('agy 可执行文件', '  /opt/agy  ');
    expect(saves()[0].agyPath).toBe('/opt/agy');
    expect(screen.queryByText('可用：agy 1.3.0')).toBeNull();
    expect(screen.getByText('手动指定')).toBeTruthy();
  });

  it.each([
    ['Linux x86_64', undefined],
    ['Win32', [{ name: '可执行文件', extensions: ['exe', 'cmd', 'bat'] }]],
  ])('on %s the agy chooser filters by %j and saves the chosen file', async (platform, filters) => {
    fake.answers['plugin:dialog|open'] = '/home/u/.local/bin/agy';
    await open(testConfig(), { platform });
    await act(async () => fireEvent.click(screen.getByText('浏览')));
    const asked = fake.calls.find((c) => c.cmd === 'plugin:dialog|open')!.args as { title: string; filters?: unknown };
    expect(asked.title).toBe('选择 agy 可执行文件');
    expect(asked.filters).toEqual(filters);
    expect(saves()[0].agyPath).toBe('/home/u/.local/bin/agy');
  });

  it('probes the saved gateway and offers its models', async () => {
    fake.answers.tarvik_probe = '0.9.2';
    await open(testConfig());
    const select = screen.getByRole('combobox', { name: '默认模型（新建会话未指定时）' }) as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect(screen.getByText('未能读取模型清单，请先启动 Tarvik 并点击探测')).toBeTruthy();
    fake.answers.tarvik_models = [{ id: 'qwen-max', displayName: 'Qwen Max' }];
    await act(async () => fireEvent.click(screen.getByText('探测')));
    expect(fake.calls.find((c) => c.cmd === 'tarvik_probe')!.args).toEqual({ baseUrl: 'http://127.0.0.1:3425' });
    expect(screen.getByText('已连接 Tarvik 0.9.2')).toBeTruthy();
    expect(select.disabled).toBe(false);
    expect(screen.getByText('Qwen Max（qwen-max）')).toBeTruthy();
    await act(async () => fireEvent.change(select, { target: { value: 'qwen-max' } }));
    expect(saves()[0].tarvik).toEqual({ enabled: false, baseUrl: 'http://127.0.0.1:3425', model: 'qwen-max' });
  });

  it('shows only the empty hint with the index on and no projects', async () => {
    await open(testConfig({}, { indexEnabled: true }));
    const group = screen.getByTestId('settings-index');
    expect(within(group).getByText('尚无项目；添加项目后将自动建立索引。')).toBeTruthy();
    expect(fake.calls.some((c) => c.cmd === 'index_status')).toBe(false);
  });

  it('polls the index of every project every 1500 ms while the switch is on', async () => {
    vi.useFakeTimers();
    fake.answers.index_status = { indexing: false, lastError: null, files: 3, symbols: 7 };
    const projects = [
      { path: '/a', name: 'A' },
      { path: '/b', name: 'B' },
    ];
    await open(testConfig({ projects }, { indexEnabled: true }));
    const polls = () => fake.calls.filter((c) => c.cmd === 'index_status').map((c) => c.args!.projectPath);
    expect(polls()).toEqual(['/a', '/b']);
    expect(within(screen.getByTestId('index-/a')).getByText('3 文件 / 7 符号')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(polls()).toHaveLength(4);
    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '代码索引（符号图谱）' })));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6000);
    });
    expect(polls()).toHaveLength(4);
  });

  it('shows each project live by default and rebuilds it from its row', async () => {
    fake.answers.index_status = { indexing: false, lastError: '项目目录不可用: 不是文件夹', files: 0, symbols: 0 };
    fake.answers.index_rebuild = null;
    await open(testConfig({ projects: [{ path: '/a', name: 'A' }] }, { indexEnabled: true }));
    const row = screen.getByTestId('index-/a');
    expect(within(row).getByText('出错：项目目录不可用: 不是文件夹')).toBeTruthy();
    expect(within(row).queryByText('尚未提供')).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === 'index_status').map((c) => c.args!.projectPath)).toEqual(['/a']);
    const rebuild = within(row).getByRole('button', { name: '重建' }) as HTMLButtonElement;
    expect(rebuild.disabled).toBe(false);
    await act(async () => fireEvent.click(rebuild));
    expect(fake.calls.filter((c) => c.cmd === 'index_rebuild').map((c) => c.args)).toEqual([{ projectPath: '/a' }]);
  });

  it('keeps the rebuild button disabled while the project is indexing', async () => {
    fake.answers.index_status = { indexing: true, lastError: null, files: 1, symbols: 2 };
    await open(testConfig({ projects: [{ path: '/a', name: 'A' }] }, { indexEnabled: true }));
    const button = within(screen.getByTestId('index-/a')).getByRole('button', { name: '索引中' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    await act(async () => fireEvent.click(button));
    expect(fake.calls.some((c) => c.cmd === 'index_rebuild')).toBe(false);
  });

  it('shows a failed rebuild on the page error line', async () => {
    fake.answers.index_status = { indexing: false, lastError: null, files: 1, symbols: 2 };
    fake.failures.index_rebuild = '代码索引未开启';
    await open(testConfig({ projects: [{ path: '/a', name: 'A' }] }, { indexEnabled: true }));
    await act(async () => fireEvent.click(within(screen.getByTestId('index-/a')).getByRole('button', { name: '重建' })));
    expect(screen.getByText('代码索引未开启')).toBeTruthy();
  });

  it('polls no phone status while both phone switches are off and hides the connection rows', async () => {
    vi.useFakeTimers();
    await open(testConfig());
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(fake.calls.some((c) => c.cmd === 'mobile_status')).toBe(false);
    expect(screen.queryByText('连接地址')).toBeNull();
    expect(screen.queryByText('已连接设备')).toBeNull();
  });

  it('shows the phone status while the gateway is on, and resets the token', async () => {
    fake.answers.mobile_status = { enabled: true, port: 45920, token: 'tok-1', localIps: ['192.168.1.9'], connCount: 2, relayEnabled: false, relayUrl: '', relayRoom: '', relayOnline: false };
    fake.answers.mobile_unbind = null;
    await open(testConfig({}, { mobileEnabled: true }));
    const rows = screen.getByTestId('mobile-addresses');
    expect(rows.textContent).toContain('令牌：tok-1');
    expect(rows.textContent).toContain('手机（同 WiFi）：ws://192.168.1.9:45920');
    expect(screen.getByTestId('mobile-conn-count').textContent).toBe('2');
    await act(async () => fireEvent.click(screen.getByText('重置令牌')));
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds.lastIndexOf('mobile_status')).toBeGreaterThan(cmds.indexOf('mobile_unbind'));
  });

  it('shows the relay pairing row with room, token and link while the relay is on', async () => {
    fake.answers.mobile_status = { enabled: false, port: 45920, token: 'tok-2', localIps: [], connCount: 0, relayEnabled: true, relayUrl: 'wss://relay.example/', relayRoom: 'room-7', relayOnline: true };
    fake.answers.mobile_relay_pairing_url = 'https://relay.example/#room-7';
    await open(testConfig({}, { mobileRelayEnabled: true, mobileRelayUrl: 'wss://relay.example/' }));
    const row = screen.getByTestId('mobile-pairing');
    await waitFor(() => expect(row.textContent).toContain('配对链接：https://relay.example/#room-7'));
    expect(row.textContent).toContain('房间号：room-7');
    expect(row.textContent).toContain('令牌：tok-2');
    expect(within(row).getByText('已拨通')).toBeTruthy();
    expect(fake.calls.some((c) => c.cmd === 'mobile_relay_pairing_url')).toBe(true);
  });

  it('lets the desktop allow phones to skip permission prompts, off by default', async () => {
    await open(testConfig());
    const toggle = screen.getByRole('switch', { name: '允许手机端跳过权限确认' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    await act(async () => fireEvent.click(toggle));
    expect(saves().at(-1)!.mobileSkipPermissionsAllowed).toBe(true);
  });

  it.each([
    ['imagen', '返回文生图', 'settings-imagen-section'],
    ['prototype', '返回原型工作台', 'settings-prototype-section'],
  ])('opened for %s: returns there and scrolls its section into view', async (section, label, id) => {
    vi.useFakeTimers();
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    const onReturn = vi.fn();
    await open(testConfig(), { focusSection: section, onReturn });
    expect(scrolled).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60);
    });
    expect(scrolled).toEqual([id]);
    fireEvent.click(screen.getByText(label));
    expect(onReturn).toHaveBeenCalled();
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it('opened for the hooks row scrolls the hooks group into view', async () => {
    vi.useFakeTimers();
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    await open(testConfig(), { focusSection: 'hooks' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60);
    });
    expect(scrolled).toEqual(['settings-hooks-section']);
    expect(within(screen.getByTestId('settings-hooks-section')).getByText('全局会话状态感知（hooks.json）')).toBeTruthy();
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it('adds and removes trusted folders through the reply Config', async () => {
    await open(testConfig({ trustedLinkDirs: ['/srv/docs'] }));
    fake.answers.trusted_link_directory = testConfig({ trustedLinkDirs: [] });
    await act(async () => fireEvent.click(within(screen.getByTestId('trusted-/srv/docs')).getByText('移除')));
    expect(fake.calls.find((c) => c.cmd === 'trusted_link_directory')!.args).toEqual({ remove: '/srv/docs' });
    expect(screen.queryByText('/srv/docs')).toBeNull();
  });

  it('edits the price table: adds a key once, stores unreadable prices as 0, deletes', async () => {
    await open(testConfig());
    expect(screen.getByText('尚未配置单价。可添加如 gemini-2.5-pro 或 tarvik。')).toBeTruthy();
    const key = screen.getByPlaceholderText('模型键名，如 tarvik');
    fireEvent.change(key, { target: { value: ' tarvik ' } });
    await act(async () => fireEvent.keyDown(key, { key: 'Enter' }));
    expect(saves()[0].modelPrices).toEqual({ tarvik: { inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 } });
    await act(async () => fireEvent.change(screen.getByLabelText('tarvik 输出'), { target: { value: '2.5' } }));
    expect(saves()[1].modelPrices.tarvik.outputPerMillion).toBe(2.5);
    fireEvent.change(key, { target: { value: 'tarvik' } });
    await act(async () => fireEvent.click(within(screen.getByTestId('model-prices')).getByText('添加')));
    expect(saves()).toHaveLength(2);
    await act(async () => fireEvent.click(within(screen.getByTestId('price-tarvik')).getByText('删除')));
    expect(saves()[2].modelPrices).toEqual({});
  });

  it('keeps every typed price while saves are held back, and the last save holds all edits', async () => {
    const zero = { inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 };
    const config = testConfig({}, { modelPrices: { a: zero, b: zero } });
    await open(config);
    const held = holdSaves(config);
    const price = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
    const typed: [string, string][] = [
      ['a 输入', '1'],
      ['a 输入', '1.5'],
      ['b 输出', '3'],
      ['a 输入', '1.50'],
    ];
    for (const [name, value] of typed) await act(async () => fireEvent.change(price(name), { target: { value } }));
    expect([price('a 输入').value, price('b 输出').value]).toEqual(['1.50', '3']);

    // Replies come late, one by one; each older reply leaves the newer typing alone.
    while (held.some((c) => !c.done)) {
      await act(async () => held.find((c) => !c.done)!.answer());
      expect([price('a 输入').value, price('b 输出').value]).toEqual(['1.50', '3']);
    }
    expect(saves().at(-1)).toEqual({
      ...config.settings,
      modelPrices: { a: { ...zero, inputPerMillion: 1.5 }, b: { ...zero, outputPerMillion: 3 } },
    });
  });

  it('shows the stored price again when its save fails', async () => {
    const zero = { inputPerMillion: 0, outputPerMillion: 0, cacheReadPerMillion: 0 };
    const config = testConfig({}, { modelPrices: { a: zero } });
    await open(config);
    fake.failures.update_settings = '写入失败';
    fake.answers.get_config = config;
    await act(async () => fireEvent.change(screen.getByLabelText('a 输入'), { target: { value: '7' } }));
    await waitFor(() => expect((screen.getByLabelText('a 输入') as HTMLInputElement).value).toBe('0'));
  });
});

describe('texts that name Windows', () => {
  it('keep their wording on Windows and say what happens elsewhere', () => {
    const win = platformTexts('Win32');
    expect(win.theme).toBe('跟随系统会随 Windows 深浅色模式自动切换');
    expect(win.agyDetection).toBe('留空则自动检测：PATH 解析 -> ~/.gemini/bin/agy.exe -> cmd 兜底');
    const linux = platformTexts('Linux x86_64');
    for (const text of Object.values(linux)) expect(text).not.toMatch(/Windows|Win11|资源管理器|\.exe|cmd 兜底/);
    expect(linux.contextMenuLabel).toBe('文件管理器右键菜单');
    expect(linux.agyDetection).toBe('留空则自动检测：PATH 解析 -> ~/.gemini/bin/agy -> ~/.local/bin/agy -> npm 全局目录');
    expect(win.agyFallback).toBe('cmd 兜底');
    expect(linux.agyFallback).toBe('未检测到，按名称 agy 启动');
  });

  it('the Linux page shows none of the Windows wording', async () => {
    await open(testConfig());
    const text = document.body.textContent ?? '';
    expect(text).toContain('跟随系统会随桌面环境的深浅色模式自动切换');
    expect(text).not.toMatch(/随 Windows|Win11|agy\.exe|仅 Windows 支持/);
  });
});
