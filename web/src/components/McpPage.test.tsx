import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { MCP_TEMPLATE, McpPage, serverSummary } from './McpPage';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let lists: { global: Record<string, Record<string, unknown>>; project: Record<string, Record<string, unknown>> };

beforeEach(() => {
  fake = new FakeTransport();
  lists = { global: {}, project: {} };
  serve(fake, {
    mcp_list: () => JSON.parse(JSON.stringify(lists)),
    mcp_save: ({ scope, name, serverJson, create }) => {
      if (create && name in lists[scope as 'global' | 'project']) throw `已存在同名 MCP 服务器「${name}」`;
      let value: Record<string, unknown>;
      try {
        value = JSON.parse(serverJson);
      } catch {
        throw 'MCP 配置不是合法 JSON';
      }
      lists[scope as 'global' | 'project'][name] = value;
      return null;
    },
    mcp_delete: ({ scope, name }) => {
      delete lists[scope as 'global' | 'project'][name];
      return null;
    },
    mcp_set_disabled: ({ scope, name, disabled }) => {
      lists[scope as 'global' | 'project'][name].disabled = disabled;
      return null;
    },
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function open(projects = [{ path: '/work/app', name: 'app' }]) {
  render(<McpPage config={testConfig({ projects })} />);
  await act(async () => {});
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const dialog = () => within(screen.getByRole('dialog'));

describe('serverSummary', () => {
  it.each([
    [{ serverUrl: 'https://mcp.example/x', command: 'npx' }, 'http · https://mcp.example/x'],
    [{ url: 'http://127.0.0.1:9000/mcp' }, 'http · http://127.0.0.1:9000/mcp'],
    [{ serverUrl: 5, url: 'http://u' }, 'http · http://u'],
    [{ command: 'npx', args: ['-y', '@a/b'] }, 'stdio · npx -y @a/b'],
    [{ command: 'server' }, 'stdio · server'],
    [{ args: ['x'] }, 'stdio · x'],
  ])('%j reads %j', (server, text) => {
    expect(serverSummary(server)).toBe(text);
  });
});

describe('McpPage', () => {
  it('adds a global server from the template, edits, switches and deletes it', async () => {
    await open();
    expect(callsOf(fake, 'mcp_list')[0]).toEqual({ projectPath: '/work/app' });
    const global = () => within(screen.getByTestId('mcp-global'));
    expect(global().getByText('没有配置的服务器')).toBeTruthy();

    await click(global().getByText('添加'));
    expect(dialog().getByText('添加 MCP 服务器')).toBeTruthy();
    const json = dialog().getByRole('textbox', { name: /服务器配置/ }) as HTMLTextAreaElement;
    expect(json.value).toBe(MCP_TEMPLATE);
    expect(json.value).toBe('{\n  "command": "npx",\n  "args": [\n    "-y",\n    "@some/mcp-server"\n  ],\n  "env": {},\n  "timeoutSeconds": 60\n}');
    expect((dialog().getByText('保存') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(dialog().getByRole('textbox', { name: '名称' }), { target: { value: 'fs' } });
    fireEvent.change(json, { target: { value: '{"command":"npx","args":["-y","@mcp/fs"]}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'mcp_save')).toEqual([
      { scope: 'global', projectPath: null, name: 'fs', serverJson: '{"command":"npx","args":["-y","@mcp/fs"]}', create: true },
    ]);
    const row = () => within(screen.getByTestId('mcp-global-fs'));
    expect(row().getByText('stdio · npx -y @mcp/fs')).toBeTruthy();

    await click(row().getByTitle('编辑 JSON'));
    expect(dialog().getByText('编辑：fs')).toBeTruthy();
    expect((dialog().getByRole('textbox', { name: '名称' }) as HTMLInputElement).disabled).toBe(true);
    const edit = dialog().getByRole('textbox', { name: /服务器配置/ }) as HTMLTextAreaElement;
    expect(edit.value).toBe(JSON.stringify({ command: 'npx', args: ['-y', '@mcp/fs'] }, null, 2));
    fireEvent.change(edit, { target: { value: '{not json' } });
    await click(dialog().getByText('保存'));
    expect(dialog().getByRole('alert').textContent).toBe('MCP 配置不是合法 JSON');
    fireEvent.change(edit, { target: { value: '{"serverUrl":"https://mcp.example/fs"}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'mcp_save')[2]).toMatchObject({ name: 'fs', create: false });
    expect(row().getByText('http · https://mcp.example/fs')).toBeTruthy();

    await click(row().getByRole('switch'));
    expect(callsOf(fake, 'mcp_set_disabled')).toEqual([{ scope: 'global', projectPath: null, name: 'fs', disabled: true }]);
    expect(row().getByText('已停用')).toBeTruthy();
    expect(row().getByRole('switch').getAttribute('title')).toBe('已停用（disabled: true）');
    await click(row().getByRole('switch'));
    expect(callsOf(fake, 'mcp_set_disabled')[1]).toMatchObject({ disabled: false });

    await click(row().getByTitle('删除'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确定从全局配置中删除「fs」？');
    await click(dialog().getByText('删除'));
    expect(callsOf(fake, 'mcp_delete')).toEqual([{ scope: 'global', projectPath: null, name: 'fs' }]);
    expect(global().getByText('没有配置的服务器')).toBeTruthy();
  });

  it.each([
    ['"重新载入" shows what the tool wrote', '重新载入', { command: 'tool', args: ['--new'] }, 0],
    ['saving again writes the draft over it', '保存', null, 1],
  ])('a server the tool changed while it was edited is not overwritten; %s', async (_what, then, reloaded, saves) => {
    lists.project.fs = { command: 'npx', args: ['-y', '@mcp/fs'] };
    await open();
    await click(within(screen.getByTestId('mcp-project-fs')).getByTitle('编辑 JSON'));
    lists.project.fs = { command: 'tool', args: ['--new'] };
    const json = () => dialog().getByRole('textbox', { name: /服务器配置/ }) as HTMLTextAreaElement;
    fireEvent.change(json(), { target: { value: '{"command":"mine"}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'mcp_save')).toEqual([]);
    expect(dialog().getByRole('alert').textContent).toContain(
      '该 MCP 服务器在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。',
    );
    expect(json().value).toBe('{"command":"mine"}');

    await click(dialog().getByText(then));
    expect(callsOf(fake, 'mcp_save')).toEqual(
      saves ? [{ scope: 'project', projectPath: '/work/app', name: 'fs', serverJson: '{"command":"mine"}', create: false }] : [],
    );
    if (reloaded) expect([json().value, dialog().queryByRole('alert')]).toEqual([JSON.stringify(reloaded, null, 2), null]);
    else expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('adds a project server to the current project', async () => {
    await open();
    const project = within(screen.getByTestId('mcp-project'));
    expect(project.getByText('/work/app/.agents/mcp_config.json · 可随仓库提交共享')).toBeTruthy();
    await click(project.getByText('添加'));
    fireEvent.change(dialog().getByRole('textbox', { name: '名称' }), { target: { value: ' idx ' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'mcp_save')[0]).toMatchObject({ scope: 'project', projectPath: '/work/app', name: 'idx', serverJson: MCP_TEMPLATE });
    await click(within(screen.getByTestId('mcp-project-idx')).getByTitle('删除'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确定从项目配置中删除「idx」？');
  });

  it('keeps the typed server when adding a name that is already configured', async () => {
    lists.global.fs = { command: 'mine' };
    await open();
    await click(within(screen.getByTestId('mcp-global')).getByText('添加'));
    fireEvent.change(dialog().getByRole('textbox', { name: '名称' }), { target: { value: 'fs' } });
    fireEvent.change(dialog().getByRole('textbox', { name: /服务器配置/ }), { target: { value: '{"command":"other"}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'mcp_save')).toEqual([{ scope: 'global', projectPath: null, name: 'fs', serverJson: '{"command":"other"}', create: true }]);
    expect(dialog().getByRole('alert').textContent).toBe('已存在同名 MCP 服务器「fs」');
    expect((dialog().getByRole('textbox', { name: '名称' }) as HTMLInputElement).value).toBe('fs');
    expect((dialog().getByRole('textbox', { name: /服务器配置/ }) as HTMLTextAreaElement).value).toBe('{"command":"other"}');
    expect(lists.global.fs).toEqual({ command: 'mine' });
  });

  it('offers no project additions without a project', async () => {
    await open([]);
    expect(callsOf(fake, 'mcp_list')[0]).toEqual({ projectPath: null });
    const project = within(screen.getByTestId('mcp-project'));
    expect(project.getByText(/（无项目）/)).toBeTruthy();
    expect((project.getByText('添加') as HTMLButtonElement).disabled).toBe(true);
  });
});
