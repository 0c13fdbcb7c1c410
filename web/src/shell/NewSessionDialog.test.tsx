import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { buildAgyArgs, type LaunchOptions } from '../model/launch';
import { NewSessionDialog, ResumeSessionDialog } from './NewSessionDialog';

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.cli_engines = [
    { id: 'agy', name: 'agy', available: true, version: '1.2', path: '/bin/agy', detail: '' },
    { id: 'codex', name: 'Codex', available: false, version: '', path: '', detail: '未找到 codex' },
    { id: 'claude', name: 'Claude Code', available: true, version: '2.0', path: '/bin/claude', detail: '' },
  ];
  fake.answers.list_models = [
    { id: 'gemini-4', displayName: 'Gemini 4', group: 'native' },
    { id: 'tarvik/orchestrator-x', displayName: 'Orch', group: 'tarvik' },
  ];
  fake.answers.agents_list = [];
  fake.answers.git_worktree_list = { isGitRepo: true, currentBranch: 'main', worktrees: [], error: null };
  fake.answers.experts_list = [{ id: 'e1', revision: 4, name: '审查专家', workingDir: '/a', model: 'gemini-4', permission: 'plan', skills: [], mcp: ['x'] }];
  fake.answers.experts_validate = {};
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function open(props: Partial<Parameters<typeof NewSessionDialog>[0]> = {}) {
  const onLaunch = vi.fn(async (_o: LaunchOptions) => {});
  render(
    <NewSessionDialog projectPath="/a" projects={[{ path: '/a', name: 'A' }, { path: '/b', name: 'B' }]} onLaunch={onLaunch} onClose={() => {}} {...props} />,
  );
  await act(async () => {});
  return onLaunch;
}

const launch = () => act(async () => fireEvent.click(screen.getByTestId('new-session-launch')));

describe('NewSessionDialog', () => {
  it('launches an expert with only its pseudo-argument, even with the worktree box ticked', async () => {
    const onLaunch = await open();
    expect(screen.getByText('新建 Antigravity 会话')).toBeTruthy();
    fireEvent.change(screen.getByTestId('new-session-expert'), { target: { value: 'e1' } });
    expect(screen.getByText('目录 /a / gemini-4 / plan')).toBeTruthy();
    expect(screen.getByText('技能 无，MCP x')).toBeTruthy();
    fireEvent.click(screen.getByTestId('new-session-worktree'));
    fireEvent.change(screen.getByTestId('new-session-branch'), { target: { value: '' } });
    await launch();
    expect(fake.calls.find((c) => c.cmd === 'experts_validate')!.args).toMatchObject({ projectPath: '/a', preset: { id: 'e1' } });
    const options = onLaunch.mock.calls[0][0];
    expect(options.worktree).toBeUndefined();
    expect(buildAgyArgs(options)).toEqual(['--kovra-expert=e1:4']);
  });

  it('launches an orchestrator model without the effort chosen before', async () => {
    const onLaunch = await open();
    fireEvent.change(screen.getByTestId('new-session-effort'), { target: { value: 'high' } });
    fireEvent.change(screen.getByTestId('new-session-model'), { target: { value: 'tarvik/orchestrator-x' } });
    expect(screen.getByText('Orchestrator 内部自管')).toBeTruthy();
    fireEvent.change(screen.getByTestId('new-session-extra-args'), { target: { value: '  --a   --b  ' } });
    await launch();
    const options = onLaunch.mock.calls[0][0];
    expect(buildAgyArgs(options)).toEqual(['--model', 'tarvik/orchestrator-x', '--a', '--b']);
  });

  it('asks for a branch name when the worktree box is ticked without one', async () => {
    const onLaunch = await open();
    fireEvent.click(screen.getByTestId('new-session-worktree'));
    fireEvent.change(screen.getByTestId('new-session-branch'), { target: { value: '  ' } });
    await launch();
    expect(screen.getByRole('alert').textContent).toBe('启用 Git Worktree 隔离时请填写分支名');
    expect(onLaunch).not.toHaveBeenCalled();
  });

  it('refuses an engine that is not available and shows its status', async () => {
    const onLaunch = await open();
    fireEvent.change(screen.getByTestId('new-session-engine'), { target: { value: 'codex' } });
    expect(screen.getByText('新建 Codex 终端会话')).toBeTruthy();
    expect(screen.getByText('不可用 · 未找到 codex')).toBeTruthy();
    expect(screen.queryByTestId('new-session-agy-unavailable')).toBeNull();
    expect((screen.getByTestId('new-session-launch') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId('new-session-engine'), { target: { value: 'claude' } });
    await launch();
    expect(onLaunch.mock.calls[0][0]).toMatchObject({ engine: 'claude', model: '', extraArgs: '' });
  });

  it('says why an agy session will fail while agy is unavailable, and still starts it', async () => {
    fake.answers.cli_engines = [{ id: 'agy', name: 'agy', available: false, version: '', path: '', detail: '未在 PATH 或常见目录检测到 agy' }];
    const onLaunch = await open();
    expect(screen.getByTestId('new-session-agy-unavailable').textContent).toBe(
      'agy 当前不可用，启动后会立即失败。请先安装 agy，或在「设置」中填写 agy 可执行文件的路径。',
    );
    await launch();
    expect(onLaunch).toHaveBeenCalledTimes(1);
  });

  it('keeps the dialog open with the launch failure', async () => {
    const onLaunch = vi.fn(async (_o: LaunchOptions) => {
      throw '分支已存在';
    });
    await open({ onLaunch });
    await launch();
    expect(screen.getByRole('alert').textContent).toBe('分支已存在');
    expect(screen.getByTestId('new-session-launch').textContent).toBe('启动');
  });

  it('titles a fixed worktree and starts with the stored default engine', async () => {
    localStorage.setItem('kovra.cli.default.project:/a', 'claude');
    await open({ fixedWorktree: { path: '/wt', branch: 'feat-x' } });
    expect(screen.getByText('在 Worktree「feat-x」启动会话')).toBeTruthy();
    expect((screen.getByTestId('new-session-engine') as HTMLSelectElement).value).toBe('claude');
    expect(fake.calls.some((c) => c.cmd === 'experts_list')).toBe(false);
  });
});

describe('ResumeSessionDialog', () => {
  it('calls back with the mode and sandbox', () => {
    const onResume = vi.fn();
    render(<ResumeSessionDialog title="旧会话" onResume={onResume} onClose={() => {}} />);
    expect(screen.getByText('会话「旧会话」')).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'plan' } });
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(screen.getByText('恢复'));
    expect(onResume).toHaveBeenCalledWith('plan', true);
  });
});
