import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { TunnelStatus } from '../api/types';
import { FakeTransport } from '../test/fakeTransport';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';
import { checkEditor, entryState, TunnelsPageEntry } from './TunnelsPage';

let fake: FakeTransport;
let status: TunnelStatus;

const entry = (subdomain: string, over: Partial<TunnelStatus['entries'][number]> = {}) => ({
  id: `id-${subdomain}`,
  subdomain,
  localPort: 5173,
  enabled: true,
  active: false,
  conflict: false,
  url: `https://${subdomain}.relay.example/`,
  ...over,
});

beforeEach(() => {
  fake = new FakeTransport();
  status = { enabled: true, relayEnabled: false, online: true, secretSet: false, baseDomain: 'relay.example', entries: [] };
  serve(fake, {
    tunnel_status: () => structuredClone(status),
    tunnel_add: ({ subdomain, localPort }) => {
      if (subdomain === 'api') throw '子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字';
      status.entries.push(entry(subdomain, { localPort }));
      return structuredClone(status);
    },
    tunnel_update: ({ id, subdomain, localPort }) => {
      Object.assign(status.entries.find((e) => e.id === id)!, { subdomain, localPort });
      return structuredClone(status);
    },
    tunnel_toggle: ({ id, enabled }) => {
      status.entries.find((e) => e.id === id)!.enabled = enabled;
      return structuredClone(status);
    },
    tunnel_remove: ({ id }) => {
      status.entries = status.entries.filter((e) => e.id !== id);
      return structuredClone(status);
    },
    tunnel_set_master: ({ enabled }) => {
      status.enabled = enabled;
      return structuredClone(status);
    },
    tunnel_set_secret: () => {
      status.secretSet = true;
      return structuredClone(status);
    },
    clipboard_set_text: () => null,
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const relayOn = () => testConfig({}, { mobileRelayEnabled: true });

describe('entry state and editor checks', () => {
  it('labels entries', () => {
    expect(entryState(entry('a', { enabled: false, conflict: true })).text).toBe('已停用');
    expect(entryState(entry('a', { conflict: true, active: true }))).toEqual({ text: '前缀冲突', tone: 'danger' });
    expect(entryState(entry('a', { active: true }))).toEqual({ text: '活跃', tone: 'ok' });
    expect(entryState(entry('a')).text).toBe('离线');
  });
  it('checks prefix, clashes and port', () => {
    const entries = [entry('blog')];
    const rule = '子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字';
    const cases: [string, string, string | null, unknown][] = [
      [' Demo ', '80', null, { subdomain: 'demo', port: 80 }],
      ['-a', '80', null, rule],
      ['a_b', '80', null, rule],
      ['x'.repeat(64), '80', null, rule],
      ['BLOG', '80', null, '该子域名前缀已存在'],
      ['BLOG', '80', 'id-blog', { subdomain: 'blog', port: 80 }],
      ['a', '', null, '本地端口需为 1-65535 的整数'],
      ['a', '0', null, '本地端口需为 1-65535 的整数'],
      ['a', '65536', null, '本地端口需为 1-65535 的整数'],
      ['a', '65535', null, { subdomain: 'a', port: 65535 }],
    ];
    for (const [subdomain, port, id, expected] of cases) expect(checkEditor({ id, subdomain, port }, entries)).toEqual(expected);
  });
});

describe('TunnelsPage', () => {
  it('shows only the hint while the relay is off and navigates to the settings', async () => {
    const onNavigate = vi.fn();
    render(<TunnelsPageEntry config={testConfig()} onConfigChange={() => {}} onNavigate={onNavigate} />);
    expect(screen.getByText('隧道功能需先开启「公网中继」')).toBeTruthy();
    fireEvent.click(screen.getByText('去设置开启'));
    expect(onNavigate).toHaveBeenCalledWith('settings');
    expect(callsOf(fake, 'tunnel_status')).toHaveLength(0);
  });

  it('polls the status every 1500 ms and stops when the relay goes off', async () => {
    vi.useFakeTimers();
    const { rerender } = render(<TunnelsPageEntry config={relayOn()} onConfigChange={() => {}} />);
    await act(async () => {});
    expect(callsOf(fake, 'tunnel_status')).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(callsOf(fake, 'tunnel_status')).toHaveLength(3);
    rerender(<TunnelsPageEntry config={testConfig()} onConfigChange={() => {}} />);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(callsOf(fake, 'tunnel_status')).toHaveLength(3);
  });

  it('adds a mapping in lower case, refuses clashes and shows native errors', async () => {
    status.entries = [entry('blog')];
    render(<TunnelsPageEntry config={relayOn()} onConfigChange={() => {}} />);
    await screen.findByTestId('tunnel-blog');
    const open = () => {
      fireEvent.click(screen.getByText('新增映射', { selector: 'button' }));
      return screen.getByRole('dialog');
    };
    let dialog = open();
    fireEvent.change(within(dialog).getByLabelText('子域名前缀'), { target: { value: 'BLOG' } });
    fireEvent.change(within(dialog).getByLabelText('本地端口'), { target: { value: '3a0b0' } });
    expect((within(dialog).getByLabelText('本地端口') as HTMLInputElement).value).toBe('300');
    fireEvent.click(within(dialog).getByText('保存'));
    expect(within(dialog).getByRole('alert').textContent).toBe('该子域名前缀已存在');
    fireEvent.change(within(dialog).getByLabelText('子域名前缀'), { target: { value: 'api' } });
    await act(async () => fireEvent.click(within(dialog).getByText('保存')));
    expect(within(dialog).getByRole('alert').textContent).toContain('保留字');
    fireEvent.change(within(dialog).getByLabelText('子域名前缀'), { target: { value: ' Shop ' } });
    expect(within(dialog).getByText('公网地址：https://shop.relay.example/')).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByText('保存')));
    expect(callsOf(fake, 'tunnel_add').at(-1)).toEqual({ subdomain: 'shop', localPort: 300 });
    expect(screen.queryByRole('dialog')).toBeNull();
    const row = await screen.findByTestId('tunnel-shop');
    expect(within(row).getByText(':300')).toBeTruthy();
    expect(within(row).getByText('离线')).toBeTruthy();
    dialog = open();
    fireEvent.click(within(dialog).getByText('保存'));
    expect(within(dialog).getByRole('alert').textContent).toContain('子域名前缀只能含');
  });

  it('toggles, edits, deletes after confirming, copies and saves the secret on blur', async () => {
    status.entries = [entry('blog', { active: true })];
    render(<TunnelsPageEntry config={relayOn()} onConfigChange={() => {}} />);
    const row = await screen.findByTestId('tunnel-blog');
    expect(within(row).getByText('活跃')).toBeTruthy();
    await act(async () => fireEvent.click(within(row).getByTitle('停用')));
    expect(callsOf(fake, 'tunnel_toggle')).toEqual([{ id: 'id-blog', enabled: false }]);
    expect(within(screen.getByTestId('tunnel-blog')).getByText('已停用')).toBeTruthy();

    await act(async () => fireEvent.click(within(row).getByText('复制')));
    expect(callsOf(fake, 'clipboard_set_text')).toEqual([{ text: 'https://blog.relay.example/' }]);
    expect(within(row).getByText('已复制')).toBeTruthy();

    fireEvent.click(within(screen.getByTestId('tunnel-blog')).getByText('编辑'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('编辑映射')).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText('本地端口'), { target: { value: '8080' } });
    await act(async () => fireEvent.click(within(dialog).getByText('保存')));
    expect(callsOf(fake, 'tunnel_update')).toEqual([{ id: 'id-blog', subdomain: 'blog', localPort: 8080 }]);

    fireEvent.click(within(screen.getByTestId('tunnel-blog')).getByText('删除'));
    expect(screen.getByText('确认删除 blog（:8080）？')).toBeTruthy();
    await act(async () => fireEvent.click(within(screen.getByRole('dialog')).getByText('删除')));
    expect(callsOf(fake, 'tunnel_remove')).toEqual([{ id: 'id-blog' }]);
    expect(await screen.findByText('还没有映射，点下方「新增映射」创建。')).toBeTruthy();

    const secret = screen.getByLabelText('隧道注册密钥') as HTMLInputElement;
    expect(secret.placeholder).toBe('粘贴注册密钥');
    fireEvent.blur(secret);
    expect(callsOf(fake, 'tunnel_set_secret')).toHaveLength(0);
    fireEvent.change(secret, { target: { value: '  k  ' } });
    await act(async () => fireEvent.blur(secret));
    expect(callsOf(fake, 'tunnel_set_secret')).toEqual([{ secret: 'k' }]);
    expect(secret.value).toBe('');
    expect(secret.placeholder).toBe('已设置');

    await act(async () => fireEvent.click(screen.getByRole('switch', { name: '整体隧道开关' })));
    expect(callsOf(fake, 'tunnel_set_master')).toEqual([{ enabled: false }]);
  });
});
