import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { componentBadges, PluginsPage, type Plugin } from './PluginsPage';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let plugins: Plugin[];
let raw: string;

const plugin = (name: string, over: Partial<Plugin> = {}): Plugin => ({
  name,
  version: '1.0.0',
  source: 'antigravity-plugins-official',
  description: `${name} plugin`,
  enabled: true,
  skills: [],
  agents: [],
  rules: [],
  mcpServers: [],
  hooks: [],
  ...over,
});

beforeEach(() => {
  fake = new FakeTransport();
  plugins = [];
  raw = '';
  serve(fake, {
    plugins_list: () => ({ plugins: plugins.map((p) => ({ ...p })), rawOutput: raw }),
    plugins_install: ({ spec }) => {
      if (spec === 'missing') throw '插件不存在：missing';
      plugins.push(plugin(spec));
      return '';
    },
    plugins_set_enabled: ({ name, enabled }) => {
      plugins.find((p) => p.name === name)!.enabled = enabled;
      return '';
    },
    plugins_uninstall: ({ name }) => {
      plugins = plugins.filter((p) => p.name !== name);
      return `Uninstalled ${name}`;
    },
    plugins_import: () => '',
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function open() {
  render(<PluginsPage />);
  await act(async () => {});
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const dialog = () => within(screen.getByRole('dialog'));
const message = () => screen.getByTestId('plugins-message');

describe('PluginsPage', () => {
  it('lists the component badges in order, only non-empty ones', () => {
    expect(componentBadges(plugin('x', { hooks: [1], skills: [1, 2], mcpServers: [1] }))).toEqual(['Skills 2', 'MCP 1', 'Hooks 1']);
    expect(componentBadges(plugin('y'))).toEqual([]);
  });

  it('installs, switches and uninstalls a plugin with the exact messages', async () => {
    await open();
    expect(screen.getByText('尚未安装任何插件')).toBeTruthy();
    expect(screen.getByText('0 个插件')).toBeTruthy();

    await click(screen.getByText('安装插件'));
    const input = dialog().getByRole('textbox', { name: '插件' });
    fireEvent.change(input, { target: { value: '  chrome-devtools-plugin ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(callsOf(fake, 'plugins_install')).toEqual([{ spec: 'chrome-devtools-plugin' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(message().textContent).toBe('插件安装成功');
    expect(screen.getByText('1 个插件')).toBeTruthy();
    const row = () => within(screen.getByTestId('plugin-chrome-devtools-plugin'));
    expect(row().getByText('v1.0.0')).toBeTruthy();

    await click(row().getByRole('switch'));
    expect(callsOf(fake, 'plugins_set_enabled')).toEqual([{ name: 'chrome-devtools-plugin', enabled: false }]);
    expect(message().textContent).toBe('已停用插件「chrome-devtools-plugin」');
    expect(row().getByRole('switch').getAttribute('title')).toBe('点击启用插件');
    await click(row().getByRole('switch'));
    expect(message().textContent).toBe('已启用插件「chrome-devtools-plugin」');

    await click(row().getByTitle('卸载插件'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确认卸载插件「chrome-devtools-plugin」吗？其捆绑的 Skills、Hooks 与 MCP 配置将不再加载。');
    await click(dialog().getByText('卸载'));
    expect(callsOf(fake, 'plugins_uninstall')).toEqual([{ name: 'chrome-devtools-plugin' }]);
    expect(message().textContent).toBe('Uninstalled chrome-devtools-plugin');
    expect(screen.getByText('尚未安装任何插件')).toBeTruthy();
  });

  it('shows a failed install in the message line', async () => {
    await open();
    await click(screen.getByText('安装插件'));
    fireEvent.change(dialog().getByRole('textbox', { name: '插件' }), { target: { value: 'missing' } });
    await click(dialog().getByText('安装'));
    expect(message().textContent).toBe('插件不存在：missing');
    expect(message().classList.contains('danger')).toBe(true);
  });

  it('imports from the chosen source', async () => {
    await open();
    await click(screen.getByText('从 Claude / Gemini 导入'));
    expect((dialog().getByRole('combobox') as HTMLSelectElement).value).toBe('claude');
    fireEvent.change(dialog().getByRole('combobox'), { target: { value: '' } });
    await click(dialog().getByText('开始导入'));
    expect(callsOf(fake, 'plugins_import')).toEqual([{ source: '' }]);
    expect(message().textContent).toBe('插件导入完成');
  });

  it('falls back to the raw output and reports a failed listing', async () => {
    raw = 'Plugins:\n  foo 1.0';
    await open();
    expect(screen.getByText('CLI 原始输出（非标准 JSON 格式时自动回退展示）：')).toBeTruthy();
    expect(screen.queryByText('尚未安装任何插件')).toBeNull();
    cleanup();
    serve(fake, {
      plugins_list: () => {
        throw 'agy 未安装';
      },
    });
    await open();
    expect(screen.getByRole('alert').textContent).toBe('读取插件清单失败：agy 未安装');
  });
});
