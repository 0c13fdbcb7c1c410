import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { Terminal } from '@xterm/xterm';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { setTerminalFactory, type TerminalHandle } from '../terminal/factory';
import { AppShell, dropPaths } from './AppShell';
import { ShellModel } from '../model/model';

// jsdom has no canvas; the emulator only probes it.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = () => null;
});
vi.mock('@xterm/addon-serialize', () => ({ SerializeAddon: class {} }));

let fake: FakeTransport;
let handles: TerminalHandle[];

beforeEach(() => {
  fake = new FakeTransport();
  Object.assign(fake.answers, {
    'plugin:window|set_theme': null,
    take_pending_open: null,
    scrollback_gc: null,
    awake_sync: null,
    account_switch_status: { revision: 1, active: null, hostAccount: null, pausedTabIds: [], recoveries: [] },
    cli_engines: [{ id: 'agy', name: 'agy', available: true, version: '1', path: '/bin/agy', detail: '' }],
    list_models: [],
    agents_list: [],
    experts_list: [],
    git_worktree_list: { isGitRepo: false, currentBranch: '', worktrees: [], error: null },
    quit_ready: null,
    pty_write: null,
  });
  setTransport(fake);
  handles = [];
  setTerminalFactory((options) => {
    const term = new Terminal({ ...options, cols: 80, rows: 5 });
    const h: TerminalHandle = { term, open: () => {}, fit: () => {}, serialize: () => '' };
    handles.push(h);
    return h;
  });
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
  setTerminalFactory(null);
  delete document.documentElement.dataset.theme;
});

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
const screenText = (h: TerminalHandle) =>
  new Promise<string>((resolve) =>
    h.term.write('', () => {
      const b = h.term.buffer.active;
      const rows: string[] = [];
      for (let y = 0; y < b.length; y++) rows.push(b.getLine(y)!.translateToString(true));
      resolve(rows.join('\n').trim());
    }),
  );

async function boot() {
  const model = new ShellModel();
  render(<AppShell model={model} />);
  await act(async () => {
    calls('get_config')[0].resolve({
      projects: [{ path: '/work/app', name: 'app' }],
      settings: { theme: 'dark', preventIdleSleep: false, tarvik: { enabled: false, baseUrl: '', model: '' } },
      titleOverrides: {},
      rules: [],
      ruleCategories: [],
      previewUrls: {},
    });
  });
  return model;
}

describe('AppShell', () => {
  it('opens the first project, starts a session from the dialog and shows its output', async () => {
    const model = await boot();
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(within(screen.getByTestId('sidebar-projects')).getByText(/app/)).toBeTruthy();
    expect(calls('scrollback_gc')).toHaveLength(1);
    expect(model.view).toEqual({ kind: 'project', path: '/work/app' });

    fireEvent.click(screen.getByTestId('new-session'));
    await act(async () => {});
    const dialog = screen.getByTestId('new-session-dialog');
    fireEvent.change(within(dialog).getByTestId('new-session-mode'), { target: { value: 'plan' } });
    await act(async () => fireEvent.click(screen.getByTestId('new-session-launch')));
    expect(screen.queryByTestId('new-session-dialog')).toBeNull();

    const tab = model.tabs[0];
    expect(tab).toMatchObject({ title: '新会话', args: ['--mode', 'plan'], status: 'idle' });
    const spawn = calls('pty_spawn')[0];
    expect(spawn.args).toMatchObject({ tabId: tab.id, cwd: '/work/app', args: ['--mode', 'plan'], colorScheme: 'dark' });

    // An exit of the starting session's generation, held until the spawn answers.
    fake.emit('pty-data', { tabId: tab.id, ptyGen: 11, data: b64('hello ') });
    fake.emit('pty-exit', { tabId: tab.id, ptyGen: 10, exitCode: 1 });
    await act(async () => spawn.resolve(11));
    fake.emit('pty-data', { tabId: tab.id, ptyGen: 11, data: b64('world') });
    expect(await screenText(handles[0])).toBe('hello world');
    expect(model.tab(tab.id)).toMatchObject({ ptyGen: 11, status: 'idle', ptyDead: false });
    expect(screen.getByTestId('terminal-host').dataset.tabId).toBe(tab.id);

    await act(async () => fake.emit('pty-exit', { tabId: tab.id, ptyGen: 11, exitCode: 2 }));
    expect(screen.getByTestId('pane-status').textContent).toBe('异常退出（2）');
  });

  it('answers the quit handshake with quit_ready', async () => {
    await boot();
    await act(async () => fake.emit('app-quitting', 3));
    await act(async () => {});
    expect(calls('quit_ready').map((c) => c.args)).toEqual([{ attemptId: 3 }]);
  });

  it('reads dropped paths from either payload form', () => {
    expect(dropPaths(['/a', 3, ''])).toEqual(['/a']);
    expect(dropPaths({ paths: ['/b'] })).toEqual(['/b']);
    expect(dropPaths(null)).toEqual([]);
  });
});
