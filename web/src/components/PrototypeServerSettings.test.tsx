import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { PrototypeServerTarget } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { PrototypeServerSettings, draftServer } from './PrototypeServerSettings';

let fake: FakeTransport;

const SH: PrototypeServerTarget = {
  id: 'srv_a',
  name: '上海测试服',
  sshHost: 'deploy@10.0.0.7',
  sshPort: 2222,
  identityFile: '',
  remoteRoot: '/srv/www',
  publicBaseUrl: 'https://t.example/proto',
};

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function mount(list: PrototypeServerTarget[]) {
  fake.answers.prototype_servers_list = list;
  render(<PrototypeServerSettings />);
  await act(async () => {});
}

const field = (label: string) => screen.getByText(label).parentElement!.querySelector('input')!;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });

describe('draftServer', () => {
  it.each([
    [{ name: ' ', sshHost: 'h', remoteRoot: '/r' }],
    [{ name: 'n', sshHost: ' ', remoteRoot: '/r' }],
    [{ name: 'n', sshHost: 'h', remoteRoot: '' }],
  ])('needs name, host and root: %o', (d) => {
    const draft = { sshPort: '22', identityFile: '', publicBaseUrl: '', ...d };
    expect(draftServer(draft)).toBe('请填写名称、SSH 主机与远端静态根目录');
  });

  it('trims the fields, falls back to port 22 and makes an id from the time', () => {
    const s = draftServer(
      { name: ' a ', sshHost: ' h ', sshPort: 'x', identityFile: ' ~/.ssh/k ', remoteRoot: ' /r ', publicBaseUrl: ' https://u ' },
      36 ** 3,
    );
    expect(s).toEqual({ id: 'srv_1000', name: 'a', sshHost: 'h', sshPort: 22, identityFile: '~/.ssh/k', remoteRoot: '/r', publicBaseUrl: 'https://u' });
  });
});

describe('PrototypeServerSettings', () => {
  it('lists the configured servers with host, port and addresses', async () => {
    await mount([SH, { ...SH, id: 'srv_b', name: '内网', publicBaseUrl: '' }]);
    expect(screen.getByText('已配 2 台')).toBeTruthy();
    expect(screen.getAllByText('deploy@10.0.0.7:2222')).toHaveLength(2);
    expect(screen.getByText('/srv/www -> https://t.example/proto')).toBeTruthy();
    expect(screen.getByText('/srv/www')).toBeTruthy();
  });

  it('shows 未配置 and a failed load in the banner, and then saves no list over the stored one', async () => {
    fake.failures.prototype_servers_list = '读取失败';
    render(<PrototypeServerSettings />);
    await act(async () => {});
    expect(screen.getByText('未配置')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('读取失败');
    type('服务器名称', '北京');
    type('SSH 主机（支持 ~/.ssh/config 别名）', 'bj-test');
    fireEvent.click(screen.getByText('添加测试服务器'));
    await act(async () => {});
    expect(fake.calls.some((c) => c.cmd === 'prototype_servers_save')).toBe(false);
    expect(field('服务器名称').value).toBe('北京');
  });

  it('saves nothing while the list is still being read', async () => {
    render(<PrototypeServerSettings />);
    type('服务器名称', '北京');
    type('SSH 主机（支持 ~/.ssh/config 别名）', 'bj-test');
    fireEvent.click(screen.getByText('添加测试服务器'));
    expect(fake.calls.some((c) => c.cmd === 'prototype_servers_save')).toBe(false);
    await act(async () => fake.calls.find((c) => c.cmd === 'prototype_servers_list')!.resolve([SH]));
    fireEvent.click(screen.getByText('添加测试服务器'));
    expect((fake.last().args!.servers as PrototypeServerTarget[]).map((s) => s.name)).toEqual(['上海测试服', '北京']);
  });

  it('adds a server: saves the whole list, takes the reply and resets the form', async () => {
    await mount([SH]);
    type('服务器名称', '北京');
    type('SSH 主机（支持 ~/.ssh/config 别名）', 'bj-test');
    type('SSH 端口', '');
    fireEvent.click(screen.getByText('添加测试服务器'));
    const call = fake.last();
    expect(call.cmd).toBe('prototype_servers_save');
    const sent = call.args!.servers as PrototypeServerTarget[];
    expect(sent).toHaveLength(2);
    expect(sent[0]).toEqual(SH);
    expect(sent[1]).toMatchObject({ name: '北京', sshHost: 'bj-test', sshPort: 22, remoteRoot: '/var/www/prototypes' });
    expect(screen.getByText('保存中…')).toBeTruthy();
    await act(async () => call.resolve([SH, { ...sent[1], id: 'srv_saved' }]));
    expect(screen.getByText('测试服务器配置已保存。')).toBeTruthy();
    expect(screen.getByText('已配 2 台')).toBeTruthy();
    expect(field('服务器名称').value).toBe('');
    expect(field('SSH 端口').value).toBe('22');
    expect(field('远端静态根目录').value).toBe('/var/www/prototypes');
  });

  it('refuses blank fields without a call and shows a failed save with the form kept', async () => {
    await mount([]);
    fireEvent.click(screen.getByText('添加测试服务器'));
    expect(screen.getByRole('alert').textContent).toBe('请填写名称、SSH 主机与远端静态根目录');
    expect(fake.calls.some((c) => c.cmd === 'prototype_servers_save')).toBe(false);

    fake.failures.prototype_servers_save = 'SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）';
    type('服务器名称', 'x');
    type('SSH 主机（支持 ~/.ssh/config 别名）', '-bad');
    fireEvent.click(screen.getByText('添加测试服务器'));
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe('SSH 主机格式不合法（请填 user@host 或 ~/.ssh/config 别名）');
    expect(field('服务器名称').value).toBe('x');
    expect(screen.getByText('未配置')).toBeTruthy();
  });

  it('deletes a server by saving the list without it', async () => {
    await mount([SH, { ...SH, id: 'srv_b', name: '内网' }]);
    fake.answers.prototype_servers_save = [SH];
    fireEvent.click(screen.getAllByText('删除')[1]);
    expect((fake.last().args!.servers as PrototypeServerTarget[]).map((s) => s.id)).toEqual(['srv_a']);
    await act(async () => {});
    expect(screen.getAllByTestId('prototype-server-row')).toHaveLength(1);
    expect(screen.getByText('已配 1 台')).toBeTruthy();
  });
});
