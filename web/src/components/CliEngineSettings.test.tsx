import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { readDefaultEngine } from '../storage/local';
import { FakeTransport } from '../test/fakeTransport';
import { CliEngineSettings } from './CliEngineSettings';

let fake: FakeTransport;
const engines = [
  { id: 'agy', name: 'Antigravity (agy)', available: true, version: '1.2', path: '/bin/agy', detail: '' },
  { id: 'codex', name: 'Codex', available: false, version: '', path: '', detail: '未找到 codex' },
];

beforeEach(() => {
  localStorage.clear();
  fake = new FakeTransport();
  fake.answers.cli_engines = engines;
  fake.answers.cli_set_path = null;
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const projects = [
  { path: '/w/a', name: 'a' },
  { path: '/w/b', name: 'b' },
];

async function mount() {
  render(<CliEngineSettings projects={projects} agyPath="" />);
  await act(async () => {});
}

describe('CliEngineSettings', () => {
  it('shows each engine with its state, and claude as unknown when not reported', async () => {
    await mount();
    expect(screen.getByTestId('cli-engine-agy').textContent).toContain('Antigravity (agy) · 可用 1.2');
    expect(screen.getByTestId('cli-engine-codex').textContent).toContain('Codex · 不可用');
    expect(screen.getByTestId('cli-engine-codex').textContent).toContain('未找到 codex');
    expect(screen.getByTestId('cli-engine-claude').textContent).toContain('Claude Code · 状态未知');
  });

  it('stores the global and the project default; an empty project value follows the global one', async () => {
    await mount();
    fireEvent.change(screen.getByLabelText('全局默认'), { target: { value: 'codex' } });
    // Each save reports in the line kept in its own row.
    const savedLines = () => [screen.getByTestId('cli-default-global-saved').textContent, screen.getByTestId('cli-default-project-saved').textContent];
    expect(savedLines()).toEqual(['', '']);
    fireEvent.click(screen.getAllByText('保存')[0]);
    expect(savedLines()).toEqual(['已保存', '']);
    expect(readDefaultEngine('/w/a')).toBe('codex');

    fireEvent.change(screen.getByLabelText('选择项目'), { target: { value: '/w/b' } });
    fireEvent.change(screen.getByLabelText('项目默认'), { target: { value: 'claude' } });
    fireEvent.click(screen.getAllByText('保存')[1]);
    expect(savedLines()).toEqual(['', '已保存']);
    expect(readDefaultEngine('/w/b')).toBe('claude');
    expect(readDefaultEngine('/w/a')).toBe('codex');
    expect(screen.getByText('跟随全局（Codex）')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('项目默认'), { target: { value: '' } });
    fireEvent.click(screen.getAllByText('保存')[1]);
    expect(readDefaultEngine('/w/b')).toBe('codex');
  });

  it('saves a trimmed path, restores detection, and detects again after each', async () => {
    await mount();
    const before = fake.calls.filter((c) => c.cmd === 'cli_engines').length;
    const save = screen.getAllByText('保存路径')[0] as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Codex 路径'), { target: { value: '  /opt/codex  ' } });
    await act(async () => fireEvent.click(save));
    expect(fake.calls.find((c) => c.cmd === 'cli_set_path')?.args).toEqual({ id: 'codex', path: '/opt/codex' });
    expect(screen.getByText('路径已保存')).toBeTruthy();

    fake.failures.cli_set_path = '写入失败';
    await act(async () => fireEvent.click(screen.getAllByText('恢复自动检测')[1]));
    expect(fake.calls.filter((c) => c.cmd === 'cli_set_path').at(-1)?.args).toEqual({ id: 'claude', path: '' });
    expect(screen.getByText('保存失败：写入失败')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'cli_engines').length).toBe(before + 2);
  });

  it('shows a stored manual path in its input after a restart, and clears it when detection is restored', async () => {
    fake.answers.cli_engines = [
      engines[0],
      { id: 'codex', name: 'Codex', available: true, version: '0.9', path: '/opt/codex', detail: '手动指定，版本检测通过；作为交互终端运行' },
      { id: 'claude', name: 'Claude Code', available: true, version: '2.0', path: '/usr/bin/claude', detail: 'PATH，版本检测通过；作为交互终端运行' },
    ];
    await mount();
    const codex = screen.getByLabelText('Codex 路径') as HTMLInputElement;
    expect(codex.value).toBe('/opt/codex');
    expect((screen.getByLabelText('Claude Code 路径') as HTMLInputElement).value).toBe('');

    fireEvent.change(codex, { target: { value: '/opt/codex2' } });
    await act(async () => {});
    expect(codex.value).toBe('/opt/codex2');
    await act(async () => fireEvent.click(screen.getAllByText('恢复自动检测')[0]));
    expect(codex.value).toBe('');
  });
});
