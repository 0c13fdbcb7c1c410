import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Terminal } from '@xterm/xterm';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { CONNECTION_LOST_ERROR } from '../bridge/client';
import { allowEditorMeasure, shownEditor } from '../test/codeEditor';
import { FakeTransport } from '../test/fakeTransport';
import { setTerminalFactory, type TerminalHandle } from '../terminal/factory';
import { AppShell, dropPaths } from './AppShell';
import { loginBadgeText } from './Workbench';
import { ShellModel } from '../model/model';
import * as wbx from '../model/workbench';
import { pickPrompt } from '../model/designPick';
import { samplePick } from '../test/shellFixtures';

// jsdom has no canvas; the emulator only probes it.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = () => null;
});
vi.mock('@xterm/addon-serialize', () => ({ SerializeAddon: class {} }));

// Views that throw while rendering when told to, as with bad data.
const failing = vi.hoisted(() => ({ plugins: '', conversation: '', sidebar: '' }));
vi.mock('../components/PluginsPage', async (importOriginal) => {
  const real = await importOriginal<typeof import('../components/PluginsPage')>();
  return {
    ...real,
    PluginsPageEntry: (props: Parameters<typeof real.PluginsPageEntry>[0]) => {
      if (failing.plugins) throw new Error(failing.plugins);
      return real.PluginsPageEntry(props);
    },
  };
});
vi.mock('../components/Sidebar', async (importOriginal) => {
  const real = await importOriginal<typeof import('../components/Sidebar')>();
  const Real = real.Sidebar;
  return {
    ...real,
    Sidebar: (props: Parameters<typeof Real>[0]) => {
      if (failing.sidebar) throw new Error(failing.sidebar);
      return <Real {...props} />;
    },
  };
});
vi.mock('../components/ConversationPane', async (importOriginal) => {
  const real = await importOriginal<typeof import('../components/ConversationPane')>();
  const Real = real.ConversationEntry;
  return {
    ...real,
    ConversationEntry: (props: Parameters<typeof Real>[0]) => {
      if (failing.conversation) throw new Error(failing.conversation);
      return <Real {...props} />;
    },
  };
});

beforeAll(allowEditorMeasure);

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

const projectConfig = (projects: { path: string; name: string }[]) => ({
  projects,
  settings: { theme: 'dark', preventIdleSleep: false, tarvik: { enabled: false, baseUrl: '', model: '' } },
  titleOverrides: {},
  rules: [],
  ruleCategories: [],
  previewUrls: {},
});

async function boot(projects = [{ path: '/work/app', name: 'app' }]) {
  const model = new ShellModel();
  render(<AppShell model={model} />);
  await act(async () => {
    calls('get_config')[0].resolve({
      projects,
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

  it('asks before a quit drops the unsaved edits of a file preview, and stays open when told to', async () => {
    const model = await boot();
    fake.answers.fs_read_preview = { kind: 'text', content: 'one', mime: 'text/plain', mtimeMs: 100, size: 3 };
    fake.answers.fs_watch = null;
    fake.answers.quit_cancel = null;
    fake.answers['plugin:app|quit'] = null;
    await act(async () => model.openFilePreview('/work/app', '/work/app/a.txt'));
    const editor = await waitFor(shownEditor);
    await act(async () => editor.dispatch({ changes: { from: 0, insert: 'mine ' } }));

    const quits = () => fake.calls.filter((c) => c.cmd.startsWith('quit_') || c.cmd === 'plugin:app|quit').map((c) => [c.cmd, c.args]);
    await act(async () => fake.emit('app-quitting', 3));
    expect(quits()).toEqual([['quit_cancel', { attemptId: 3 }]]);
    fireEvent.click(within(screen.getByRole('dialog')).getByText('取消'));
    expect(screen.queryByRole('dialog')).toBeNull();

    await act(async () => fake.emit('app-quitting', 4));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('预览文件有未保存的修改，放弃并退出？');
    await act(async () => fireEvent.click(within(dialog).getByText('确定')));
    await act(async () => fake.emit('app-quitting', 5));
    expect(quits()).toEqual([
      ['quit_cancel', { attemptId: 3 }],
      ['quit_cancel', { attemptId: 4 }],
      ['plugin:app|quit', {}],
      ['quit_ready', { attemptId: 5 }],
    ]);
  });

  it('reads dropped paths from either payload form', () => {
    expect(dropPaths(['/a', 3, ''])).toEqual(['/a']);
    expect(dropPaths({ paths: ['/b'] })).toEqual(['/b']);
    expect(dropPaths(null)).toEqual([]);
  });

  it('a fresh home: the first screen adds a project through the folder chooser and shows it', async () => {
    const model = await boot([]);
    expect(screen.getByTestId('welcome').textContent).toContain('还没有项目');
    fake.answers['plugin:dialog|open'] = '/work/new';
    fake.answers.add_project = projectConfig([{ path: '/work/new', name: 'new' }]);
    await act(async () => fireEvent.click(screen.getByTestId('welcome-add-project')));
    expect(calls('plugin:dialog|open')[0].args).toEqual({ directory: true, title: '选择项目目录' });
    expect(calls('add_project')[0].args).toEqual({ path: '/work/new' });
    expect(model.view).toEqual({ kind: 'project', path: '/work/new' });
    expect(screen.getByTestId('project-home').textContent).toContain('/work/new');
    expect(within(screen.getByTestId('sidebar-projects')).getByTitle('/work/new')).toBeTruthy();
  });

  it('a cancelled chooser adds nothing', async () => {
    await boot([]);
    fake.answers['plugin:dialog|open'] = null;
    await act(async () => fireEvent.click(screen.getByTestId('welcome-add-project')));
    expect(calls('add_project')).toHaveLength(0);
    expect(screen.getByTestId('welcome')).toBeTruthy();
  });

  it('removes a project only after its confirmation', async () => {
    const model = await boot();
    fireEvent.click(screen.getByRole('button', { name: '移除项目（不删除目录与会话记录）' }));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('将「/work/app」从项目列表移除。');
    fireEvent.click(within(dialog).getByText('取消'));
    expect(calls('remove_project')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: '移除项目（不删除目录与会话记录）' }));
    fake.answers.remove_project = projectConfig([]);
    await act(async () => fireEvent.click(within(screen.getByRole('dialog')).getByText('移除')));
    expect(calls('remove_project')[0].args).toEqual({ path: '/work/app' });
    expect(model.view).toEqual({ kind: 'search' });
    expect(screen.getByTestId('welcome')).toBeTruthy();
  });

  it('the window quit entry starts the quit handshake', async () => {
    await boot();
    fake.answers['plugin:app|quit'] = null;
    await act(async () => fireEvent.click(screen.getByTestId('quit')));
    expect(calls('plugin:app|quit')).toHaveLength(1);
  });

  it('in a terminal plain Ctrl chords stay with the terminal and Ctrl+Shift ones are the window’s', async () => {
    const model = await boot();
    model.openTab({ project: '/work/app', autoTitle: 'x', args: [] });
    await act(async () => {});
    const host = screen.getByTestId('terminal-host');
    const inner = document.createElement('textarea');
    host.append(inner);
    const press = (key: string, shift = false) =>
      act(async () => {
        fireEvent.keyDown(inner, { key, code: `Key${key.toUpperCase()}`, ctrlKey: true, shiftKey: shift });
      });
    await press('k');
    await press('b');
    await press('n');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('sidebar').className).not.toContain('collapsed');
    await press('B', true);
    expect(screen.getByTestId('sidebar').className).toContain('collapsed');
    await press('K', true);
    expect(screen.getByRole('dialog').textContent).toContain('命令面板与快速跳转');
    // Outside a terminal the plain chord is the window's.
    fireEvent.keyDown(document.body, { key: 'b', code: 'KeyB', ctrlKey: true });
    await act(async () => {});
    expect(screen.getByTestId('sidebar').className).not.toContain('collapsed');
  });
});

describe('prototype view', () => {
  it('asks for the project, keeps each workbench mounted and hands its prompt to a session', async () => {
    const model = await boot([
      { path: '/work/app', name: 'app' },
      { path: '/work/b', name: 'bee' },
    ]);
    Object.assign(fake.answers, {
      sketch_env: { pythonOk: true, pythonVersion: 'Python 3', playwrightOk: false, skillOk: true, htmlTemplateOk: true, vueTemplateOk: true },
      prototype_servers_list: [],
      tunnel_status: { enabled: false, relayEnabled: false, secretSet: false, online: false, baseDomain: '', entries: [] },
      prototype_preview_check: null,
      prototype_preview_close: null,
      'plugin:dialog|open': '/work/b/proto',
      prototype_mount_dir: { rootDir: '/work/b/proto', serveDir: '/work/b/proto', previewPort: 4100, indexUrl: 'http://127.0.0.1:4100/index.html', title: 'proto', kind: 'html', pages: [] },
    });
    await act(async () => {
      model.sketchProject = null;
      model.setView({ kind: 'sketch' });
    });
    const chooser = await screen.findByTestId('sketch-choose-project');
    expect(within(chooser).getByText('选择原型所属项目')).toBeTruthy();
    expect(within(chooser).getByText('原型和会话草稿按项目分别保留。')).toBeTruthy();
    await act(async () => fireEvent.click(within(chooser).getByText('bee')));
    expect(calls('sketch_env').map((c) => c.args)).toEqual([{ projectPath: '/work/b' }]);
    await act(async () => fireEvent.click(screen.getByText('打开本地已有原型目录（直接挂载预览、开隧道与发布测试服）')));
    await screen.findByText('已挂载本地原型「proto」（端口 4100），可直接预览、开隧道或发布到测试服。');

    // Another view hides the workbench without dropping its source.
    await act(async () => model.selectProject('/work/app'));
    const hidden = screen.getByTestId('sketch-workbench');
    expect(hidden.style.display).toBe('none');
    await act(async () => model.setView({ kind: 'sketch' }));
    expect(screen.getAllByTestId('sketch-workbench')).toHaveLength(2);
    expect(calls('prototype_preview_close')).toHaveLength(0);
    await act(async () => model.chooseSketchProject('/work/b'));
    const shown = screen.getAllByTestId('sketch-workbench').filter((w) => w.style.display !== 'none');
    expect(shown).toHaveLength(1);
    expect(within(shown[0]).getByText('本地原型')).toBeTruthy();

    fireEvent.click(within(shown[0]).getByText('转交会话做 Vue'));
    fireEvent.click(screen.getByText('跳转会话并预填'));
    const choose = await screen.findByText('选择接收草稿的会话');
    expect(choose).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('新建会话并预填')));
    expect(model.dialogs.newSession?.projectPath).toBe('/work/b');
    expect(model.dialogs.newSession?.fill?.prompt).toContain('请使用 /sketch-to-web 技能将「proto」转换为 Vue3 语义化工程：');
    expect(model.dialogs.newSession?.fill?.prompt).toContain('- 现有原型目录：/work/b/proto');
  });
});

describe('pane header', () => {
  async function withTab() {
    const model = await boot();
    let id = '';
    await act(async () => {
      id = model.openTab({ project: '/work/app', autoTitle: '修复登录', args: [] });
    });
    await act(async () => calls('pty_spawn')[0].resolve(4));
    return { model, id };
  }

  it('offers the built actions and opens the preview for the tab', async () => {
    const { id } = await withTab();
    const preview = screen.getByRole('button', { name: '网页预览' }) as HTMLButtonElement;
    expect(preview.disabled).toBe(false);
    expect(preview.title).toBe('网页预览');
    // A regular tab opens on its conversation; the switch reaches the terminal.
    expect(screen.getByTestId('mode-chat').className).toContain('on');
    expect(screen.getByTestId('conversation-pane')).toBeTruthy();
    fireEvent.click(screen.getByTestId('mode-terminal'));
    expect(screen.getByTestId('mode-terminal').className).toContain('on');
    expect(screen.queryByTestId('conversation-pane')).toBeNull();
    expect(screen.getByTestId('model-button').title).toBe('切换模型 · 默认模型');
    expect(calls('preview_open')).toHaveLength(0);
    // Without a remembered or recent address the window opens on a blank page.
    fireEvent.click(preview);
    expect(calls('preview_open').map((c) => c.args)).toEqual([
      { tabId: id, tabTitle: '修复登录', projectPath: '/work/app', url: null },
    ]);
  });

  it('"队列 n" opens the queue, which takes and lists entries', async () => {
    const { model, id } = await withTab();
    fireEvent.click(screen.getByTestId('open-queue'));
    const panel = screen.getByTestId('queue-panel');
    expect(panel.textContent).toContain('队列为空。可预先排入多条后续指令，当前回合空闲后将按序自动发出。');
    fireEvent.change(within(panel).getByRole('textbox'), { target: { value: '  跑一遍测试  ' } });
    fireEvent.click(within(panel).getByText('加入队列'));
    expect(model.queue.queue(id)).toEqual([{ text: '跑一遍测试' }]);
    expect(screen.getByTestId('open-queue').textContent).toBe('队列 1');
    fireEvent.click(within(screen.getByTestId('queue-panel')).getByText('移除'));
    expect(model.queue.queue(id)).toEqual([]);
  });

  it('"更多 ⌄" opens the session menu: task groups, the draft editor, slash commands, the drawer pages, and rename only with a session id', async () => {
    const { model, id } = await withTab();
    fireEvent.click(screen.getByTestId('session-menu-button'));
    let menu = screen.getByTestId('session-menu');
    // Only rename waits, for the session id; every other entry runs.
    const disabled = within(menu)
      .getAllByRole('menuitem')
      .filter((b) => (b as HTMLButtonElement).disabled)
      .map((b) => [b.textContent, b.title]);
    expect(disabled).toEqual([['重命名此会话…', '发送首条消息分配会话 ID 后即可重命名']]);
    await act(async () => fireEvent.click(within(menu).getByText('并行任务组…')));
    expect(model.dialogs.autoTask).toEqual({ projectPath: model.tab(id)!.projectPath, sourcePath: model.tab(id)!.projectPath, tabId: id, groups: true });
    act(() => model.closeDialog('autoTask'));
    fireEvent.click(screen.getByTestId('session-menu-button'));
    menu = screen.getByTestId('session-menu');
    await act(async () => fireEvent.click(within(menu).getByText('会话产物面板')));
    expect(model.drawer).toEqual({ open: true, page: 'artifacts' });
    const drawer = await screen.findByTestId('session-drawer');
    expect(drawer.textContent).toContain('当前会话尚未绑定 conversationId，待首次对话后自动关联产物目录');
    for (const name of ['工程', '委派']) expect((within(drawer).getByRole('tab', { name }) as HTMLButtonElement).disabled).toBe(false);
    // The delegation entry is live and opens the drawer's delegation page.
    fireEvent.click(screen.getByTestId('session-menu-button'));
    menu = screen.getByTestId('session-menu');
    const delegate = within(menu).getByText('阶段 6 实现委派面板') as HTMLButtonElement;
    expect([delegate.disabled, delegate.title]).toEqual([false, '']);
    await act(async () => fireEvent.click(delegate));
    expect(model.drawer).toEqual({ open: true, page: 'delegation' });
    expect(within(await screen.findByTestId('session-drawer')).getByTestId('agy-delegation')).toBeTruthy();
    fireEvent.click(screen.getByTestId('session-menu-button'));
    menu = screen.getByTestId('session-menu');
    fireEvent.click(within(menu).getByText('十一阶段开发 (/coding auto)'));
    expect(model.drafts[id]).toBe('/coding auto');
    expect(model.dialogs.draftEditor).toEqual({ tabId: id });
    expect(screen.getByTestId('draft-editor')).toBeTruthy();
  });

  it('the session menu hands the session to the auto-task dialog', async () => {
    await withTab();
    fireEvent.click(screen.getByTestId('session-menu-button'));
    await act(async () => fireEvent.click(within(screen.getByTestId('session-menu')).getByText('从此会话创建自动任务…')));
    expect(screen.getByText('自动任务')).toBeTruthy();
    expect(screen.getByText(/^来源会话：/)).toBeTruthy();
    expect(calls('auto_delivery_list').at(-1)?.args).toEqual({ projectPath: '/work/app' });
  });

  it('the engineering capsule opens the drawer on the tab’s engineering panel and closes it again', async () => {
    const { model, id } = await withTab();
    const capsule = screen.getByTestId('engineering-capsule');
    expect(capsule.className).not.toContain(' on');
    await act(async () => fireEvent.click(capsule));
    expect(model.drawer).toEqual({ open: true, page: 'engineering' });
    const drawer = await screen.findByTestId('session-drawer');
    expect(within(drawer).getByTestId('engineering-panel')).toBeTruthy();
    expect(calls('engineering_status').map((c) => c.args)).toContainEqual({ tabId: id });
    expect(screen.getByTestId('engineering-capsule').className).toContain(' on');
    // Another page of the open drawer leaves the capsule inactive; a click brings engineering back.
    await act(async () => fireEvent.click(within(drawer).getByRole('tab', { name: '队列' })));
    expect(screen.getByTestId('engineering-capsule').className).not.toContain(' on');
    await act(async () => fireEvent.click(screen.getByTestId('engineering-capsule')));
    expect(model.drawer).toEqual({ open: true, page: 'engineering' });
    await act(async () => fireEvent.click(screen.getByTestId('engineering-capsule')));
    expect(model.drawer.open).toBe(false);
    expect(screen.queryByTestId('session-drawer')).toBeNull();
  });

  it('a tab opened for a hand-off shows its approved task in the engineering page’s plan', async () => {
    const model = await boot();
    let id = '';
    await act(async () => {
      const source = model.openTab({ project: '/work/app', autoTitle: '原会话', args: [] });
      id = model.openTab({ project: '/work/app', autoTitle: '实施', args: [], engineeringHandoff: { sourceTabId: source, approvedTask: '已批准：改登录页' } });
    });
    await act(async () => fireEvent.click(screen.getByTestId('engineering-capsule')));
    const drawer = await screen.findByTestId('session-drawer');
    const snapshot = { mode: 'ENG', approvalMode: 'ENG', batchId: 'b1', approved: false, hookSeen: true, conversation: 'c' };
    act(() => fake.emit('engineering-state', { tabId: id, snapshot }));
    fireEvent.click(within(drawer).getByRole('tab', { name: '门禁' }));
    expect((within(drawer).getByTestId('engineering-plan') as HTMLTextAreaElement).value).toBe('已批准：改登录页');
  });

  it('"改动" opens the drawer on the change review and closes it again', async () => {
    const { model } = await withTab();
    await act(async () => fireEvent.click(screen.getByTestId('open-review')));
    expect(model.drawer).toEqual({ open: true, page: 'diff' });
    const drawer = await screen.findByTestId('session-drawer');
    expect(within(drawer).getByRole('tab', { name: '改动', selected: true })).toBeTruthy();
    expect(within(drawer).getByTestId('change-review')).toBeTruthy();
    expect(screen.getByTestId('open-review').className).toContain(' on');
    // "大窗查看" opens the same review as a large dialog.
    await act(async () => fireEvent.click(within(drawer).getByRole('button', { name: '大窗查看' })));
    const wide = (await screen.findByText(/^改动评审 · /)).closest('[role=dialog]') as HTMLElement;
    expect(within(wide).getByTestId('change-review')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByTestId('open-review')));
    expect(model.drawer.open).toBe(false);
  });

  it('delivery news marks the project’s capsules with "新" until its engineering page is opened', async () => {
    const { model } = await withTab();
    const capsule = () => screen.getByTestId('engineering-capsule');
    act(() => fake.emit('delivery-changed', { projectPath: '/work/app', stage: 'coding' }));
    expect(within(capsule()).queryByText('新')).toBeNull();
    act(() => fake.emit('delivery-changed', { projectPath: '/work/app/', stage: 'completed' }));
    expect(within(capsule()).queryByText('新')).toBeTruthy();
    expect(capsule().title).toContain('（有新的自动任务结果或待确认的提议）');
    // Another drawer page keeps the alert; the engineering page clears it.
    await act(async () => fireEvent.click(screen.getByTestId('open-review')));
    expect(within(capsule()).queryByText('新')).toBeTruthy();
    await act(async () => fireEvent.click(capsule()));
    expect(model.drawer).toEqual({ open: true, page: 'engineering' });
    expect(within(capsule()).queryByText('新')).toBeNull();
    // A proposal marks it again, also while the page is open elsewhere.
    await act(async () => fireEvent.click(capsule()));
    act(() => fake.emit('delivery-proposal', { projectPath: '/work/app', proposalId: 'p1' }));
    expect(within(capsule()).queryByText('新')).toBeTruthy();
  });

  it('the inbox counts a finished delivery, opens it in the auto-task dialog and marks it read', async () => {
    fake.answers.inbox_tasks = [{ id: 't1', projectPath: '/work/app', goal: '修复登录\n细节', stage: 'completed', groupActive: false, worktree: '' }];
    fake.answers.auto_delivery_list = [{ id: 't1', goal: '修复登录', stage: 'completed' }];
    fake.answers.delivery_proposals = [];
    await boot();
    await act(async () => {});
    const inbox = screen.getAllByRole('button', { name: '1 个待处理事项' })[0];
    await act(async () => fireEvent.click(inbox));
    const dialog = screen.getByTestId('pending-dialog');
    expect(screen.getByText('待处理（1）')).toBeTruthy();
    expect(within(dialog).getByTestId('pending-item').textContent).toContain('修复登录app · 交付已完成');
    await act(async () => fireEvent.click(within(dialog).getByText('查看结果')));
    expect(screen.queryByTestId('pending-dialog')).toBeNull();
    expect(screen.getByText('自动任务')).toBeTruthy();
    expect(screen.getByTestId('delivery-stage').textContent).toBe('已提交');
    expect(JSON.parse(localStorage.getItem('kovra.readResults.v1')!)).toEqual(['delivery:t1:completed']);
    expect(screen.getAllByRole('button', { name: '待处理收件箱' }).length).toBeGreaterThan(0);
    // The same task paused later is news again.
    fake.answers.inbox_tasks = [{ id: 't1', projectPath: '/work/app', goal: '修复登录', stage: 'paused', groupActive: false, worktree: '' }];
    await act(async () => fake.emit('delivery-changed', { id: 't1', projectPath: '/work/app', stage: 'paused' }));
    expect(screen.getAllByRole('button', { name: '1 个待处理事项' }).length).toBeGreaterThan(0);
  });

  it('a scheduled run waits in the inbox until approved, and its success until it is looked at', async () => {
    const run = (status: string) => ({
      id: 'r1', taskId: 't1', version: 1, name: '夜间交付', projectPath: '/work/app', workDir: '/work/app', status,
      scheduledAt: 0, finishedAt: status === 'succeeded' ? 1 : null, detail: '', flags: [], expertId: null, expert: null, base: 'b1',
      deliveryId: status === 'pending' ? null : 'r1',
      request: { goal: '夜间交付', commands: [['npm', 'test']], scope: ['src/'], acceptance: [], autoCommit: false },
    });
    const listed = (status: string) => ({ tasks: [], runs: [run(status)] });
    fake.answers.scheduler_list = listed('pending');
    fake.answers.inbox_tasks = [];
    fake.answers.delivery_proposals = [];
    const model = await boot();
    await act(async () => {});
    const count = (name: string) => screen.getAllByRole('button', { name }).length > 0;
    expect(count('1 个待处理事项')).toBe(true);

    // To act on: opening it leads to the run and keeps it counted.
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '1 个待处理事项' })[0]));
    const item = within(screen.getByTestId('pending-dialog')).getByTestId('pending-item');
    expect(item.textContent).toContain('夜间交付app · 任务待确认');
    await act(async () => fireEvent.click(within(item).getByText('前往处理')));
    expect(model.view).toEqual({ kind: 'tasks', runId: 'r1' });
    expect(localStorage.getItem('kovra.readResults.v1')).toBeNull();
    expect(count('1 个待处理事项')).toBe(true);

    // Approved, it runs in the background: nothing waits.
    // The task page loads on demand; a loaded machine may take a while.
    const approve = await screen.findByRole('button', { name: '仅确认本次执行' }, { timeout: 15000 });
    fake.answers.scheduler_approve = { id: 'r1', goal: '夜间交付', stage: 'queued' };
    fake.answers.scheduler_list = listed('running');
    await act(async () => fireEvent.click(approve));
    expect(calls('scheduler_approve')[0].args).toEqual({ runId: 'r1', ackFlags: [] });
    await act(async () => fake.emit('scheduler-changed', null));
    expect(count('待处理收件箱')).toBe(true);

    // Its success is a result until read, and read it stays away.
    fake.answers.scheduler_list = listed('succeeded');
    await act(async () => fake.emit('scheduler-changed', null));
    expect(count('1 个待处理事项')).toBe(true);
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '1 个待处理事项' })[0]));
    const done = within(screen.getByTestId('pending-dialog')).getByTestId('pending-item');
    expect(done.textContent).toContain('夜间交付app · 任务已完成');
    await act(async () => fireEvent.click(within(done).getByText('查看结果')));
    expect(JSON.parse(localStorage.getItem('kovra.readResults.v1')!)).toEqual(['schedule:r1:succeeded']);
    await act(async () => fake.emit('scheduler-changed', null));
    expect(count('待处理收件箱')).toBe(true);
  }, 30000);

  it('the task page opens a scheduled run’s delivery in the auto-task dialog', async () => {
    fake.answers.scheduler_list = {
      tasks: [],
      runs: [
        {
          id: 'r1', taskId: 't1', version: 1, name: '夜间交付', projectPath: '/work/app', workDir: '/work/app', status: 'succeeded',
          scheduledAt: 0, finishedAt: 1, detail: '交付已完成', flags: [], expertId: null, expert: null, base: 'b1', deliveryId: 'r1', request: null,
        },
      ],
    };
    fake.answers.auto_delivery_list = [{ id: 'r1', goal: '夜间交付', stage: 'ready' }];
    fake.answers.delivery_proposals = [];
    const model = await boot();
    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: '自动化任务' })[0]));
    expect(model.view).toEqual({ kind: 'tasks' });
    await act(async () => model.setView({ kind: 'tasks', runId: 'r1' }));
    fireEvent.click(await screen.findByRole('button', { name: '查看交付结果' }));
    await act(async () => {});
    expect(model.dialogs.autoTask).toEqual({ projectPath: '/work/app', sourcePath: '/work/app', reportId: 'r1' });
    expect(screen.getByTestId('delivery-stage').textContent).toBe('已通过');
  });

  it('the palette offers the pending inbox', async () => {
    await boot();
    await act(async () => fireEvent.keyDown(window, { key: 'k', ctrlKey: true }));
    await act(async () => {});
    await act(async () => fireEvent.click(await screen.findByText('打开待处理收件箱')));
    expect(screen.getByText('没有待处理事项')).toBeTruthy();
  });

  it('the model button lists the models of the tab’s route', async () => {
    fake.answers.list_models = [
      { id: 'gemini-3-pro', displayName: 'Gemini 3 Pro (High)', group: 'native' },
      { id: 'tarvik/openai/gpt-5', displayName: 'GPT-5', group: 'tarvik' },
    ];
    await withTab();
    fireEvent.click(screen.getByTestId('mode-terminal'));
    await act(async () => fireEvent.click(screen.getByTestId('model-button')));
    const picker = screen.getByTestId('model-picker');
    expect(picker.textContent).toContain('Antigravity 直连 · 当前通道');
    expect(picker.textContent).toContain('Tarvik 网关 · 切通道 · 将重建会话');
    expect(within(picker).getByText('High')).toBeTruthy();
    expect(within(picker).getByText('openai')).toBeTruthy();
  });

  it.each([
    [{ loginProbing: true, stage: 'completed' }, '正在核验登录'],
    [{ stage: 'completed' }, '登录已完成'],
    [{ stage: 'identity_unverified' }, '身份未确认'],
    [{ stage: 'identity_mismatch' }, '账号不符'],
    [{ stage: 'awaiting_login' }, '返回账号面板'],
    [null, '返回账号面板'],
  ])('an exited login tab’s badge for %j reads %s', (active, text) => {
    expect(loginBadgeText(active)).toBe(text);
  });
});


describe('review inbox and session feedback', () => {
  it.each([
    ['a regular tab with a conversation', { sessionId: 's1' }, true],
    ['a tab without a conversation yet', {}, false],
    ['a login tab', { sessionId: 's1', accountLogin: true }, false],
    ['a continuation tab', { sessionId: 's1', continuation: { host: 'h', directory: '/d' } }, false],
  ])('"反馈" on %s: %s', async (_, options, shown) => {
    const model = await boot();
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '修复登录', args: [], ...options });
    });
    expect(!!screen.queryByTestId('open-feedback')).toBe(shown);
  });

  it('"反馈" stores the feedback and then shows that project’s inbox', async () => {
    const model = await boot([
      { path: '/work/lib', name: 'lib' },
      { path: '/work/app', name: 'app' },
    ]);
    await act(async () => {
      model.openTab({ project: '/work/app', sessionId: 's1', autoTitle: '修复登录', args: [] });
    });
    fireEvent.click(screen.getByTestId('open-feedback'));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('记录本回合反馈');
    fireEvent.change(within(dialog).getByRole('textbox', { name: '会话反馈' }), { target: { value: '缺少测试' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '保存并查看审核卡' }));
    expect(calls('review_feedback')[0].args).toEqual({ projectPath: '/work/app', sessionId: 's1', text: '缺少测试' });
    await act(async () => calls('review_feedback')[0].resolve(null));
    expect(model.view).toEqual({ kind: 'reviews', project: '/work/app' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await screen.findByRole('region', { name: '审核收件箱' });
    // The inbox asks for its list from an effect after it first shows.
    await waitFor(() => expect(calls('review_list').map((c) => c.args)).toEqual([{ projectPath: '/work/app' }]));
  });

  it('the inbox opens a card’s conversation as its source and a revision task’s report', async () => {
    fake.answers.review_list = [
      { id: 'rev-t1', title: '修复登录', summary: '', evidence: [], sessionId: 's1', status: 'rejected', revisionTask: 'task-2' },
    ];
    const model = await boot();
    await act(async () => model.setView({ kind: 'reviews', project: '/work/app' }));
    fireEvent.click(await screen.findByRole('button', { name: '查看原会话' }));
    expect(model.dialogs.record).toEqual({ projectPath: '/work/app', sessionId: 's1', title: 's1', dialogTitle: '审核来源会话' });
    expect(screen.getByRole('dialog').querySelector('.dialog-title')!.textContent).toBe('对话记录：审核来源会话');
    await act(async () => model.closeDialog('record'));
    fireEvent.click(screen.getByRole('button', { name: '查看修订任务' }));
    expect(model.dialogs.autoTask).toEqual({ projectPath: '/work/app', sourcePath: '/work/app', reportId: 'task-2' });
  });
});

describe('closing a tab', () => {
  // Two tabs of /work/app side by side: 甲 (a) and 乙 (b).
  async function twoPanes() {
    const model = await boot();
    fake.answers.pty_kill = null;
    fake.answers.agent_state_drop = null;
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '甲', args: [], tabId: 'a' });
      model.openTab({ project: '/work/app', autoTitle: '乙', args: [], tabId: 'b' });
    });
    await act(async () => {
      for (const c of calls('pty_spawn')) c.resolve(c.args!.tabId === 'a' ? 1 : 2);
    });
    await act(async () => model.updateWorkbench((wb) => wbx.addPane(wb, model.paneCandidates())));
    expect(model.workbench.pages[0].panes).toEqual(['b', 'a']);
    return model;
  }
  const header = (title: string) => screen.getAllByTestId('pane-header').find((h) => h.querySelector('.pane-title')?.textContent === title)!;
  const click = (el: Element) =>
    act(async () => {
      fireEvent.click(el);
    });
  const controls: [string, () => Promise<void>][] = [
    ['the pane header’s 关闭', () => click(within(header('甲')).getByTestId('close-tab'))],
    [
      'the session menu’s 关闭此会话',
      async () => {
        await click(within(header('甲')).getByTestId('session-menu-button'));
        await click(within(screen.getByTestId('session-menu')).getByText('关闭此会话'));
      },
    ],
    [
      'the tab pill’s 关闭标签',
      async () => {
        await act(async () => fireEvent.contextMenu(document.querySelector('.pill[data-tab-id="a"]')!));
        await click(screen.getByText('关闭标签'));
      },
    ],
    [
      'the split menu’s 关闭分栏及终端',
      async () => {
        await click(within(header('甲')).getByText('分栏'));
        await click(screen.getByText('关闭分栏及终端'));
      },
    ],
    ['the sidebar’s close mark', () => click(within(document.querySelector<HTMLElement>('.sb-tab[title="甲"]')!).getByTitle('关闭此会话标签'))],
  ];
  const removesPane = (what: string) => what.includes('关闭分栏及终端');

  it.each(controls)('%s asks before a live tab closes', async (what, press) => {
    const model = await twoPanes();
    await press();
    let dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('关闭终端标签')).toBeTruthy();
    expect(dialog.querySelector('.confirm-message')!.textContent).toBe('会话「甲」（app）仍在运行，关闭将终止 agy 进程。\n会话记录已保存，之后可以从历史会话恢复。');
    await act(async () => fireEvent.click(within(dialog).getByText('取消')));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(calls('pty_kill')).toHaveLength(0);
    expect(model.tab('a')).toBeDefined();

    await press();
    dialog = screen.getByRole('dialog');
    await act(async () => fireEvent.click(within(dialog).getByText('关闭')));
    expect(calls('pty_kill').map((c) => c.args)).toEqual([{ tabId: 'a' }]);
    expect(model.tab('a')).toBeUndefined();
    expect(model.workbench.pages[0].panes).toEqual(removesPane(what) ? ['b'] : ['b', null]);
  });

  it.each(controls)('%s closes an exited tab at once', async (what, press) => {
    const model = await twoPanes();
    await act(async () => fake.emit('pty-exit', { tabId: 'a', ptyGen: 1, exitCode: 0 }));
    await press();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(model.tab('a')).toBeUndefined();
    expect(model.workbench.pages[0].panes).toEqual(removesPane(what) ? ['b'] : ['b', null]);
  });

  describe('while its session is still starting', () => {
    const killsAndDrops = () => fake.calls.filter((c) => ['pty_kill', 'agent_state_drop'].includes(c.cmd));

    async function closedWhileStarting() {
      const model = await boot();
      await act(async () => {
        model.openTab({ project: '/work/app', autoTitle: '甲', args: [], tabId: 'a' });
      });
      const spawn = calls('pty_spawn')[0];
      await act(async () => model.closeTab('a'));
      expect(model.tab('a')).toBeUndefined();
      // The close's own kill finds no session yet.
      calls('pty_kill')[0].resolve(null);
      await vi.waitFor(() => expect(calls('agent_state_drop')).toHaveLength(1));
      return { model, spawn };
    }

    it('ends the session once the spawn answers, and drops its agent state after that kill', async () => {
      const { spawn } = await closedWhileStarting();
      await act(async () => spawn.resolve(7));
      expect(killsAndDrops().map((c) => c.cmd)).toEqual(['pty_kill', 'agent_state_drop', 'pty_kill']);
      const kill = calls('pty_kill')[1];
      expect(kill.args).toEqual({ tabId: 'a' });
      await act(async () => kill.resolve(null));
      expect(killsAndDrops().slice(3).map((c) => [c.cmd, c.args])).toEqual([['agent_state_drop', { sessionId: 'a' }]]);
    });

    it('sends nothing when the spawn fails after the close', async () => {
      const { spawn } = await closedWhileStarting();
      const before = fake.calls.length;
      await act(async () => spawn.reject('找不到 agy'));
      expect(fake.calls.slice(before).map((c) => c.cmd)).toEqual([]);
    });

    it('a tab restarted in place keeps the session its new view starts', async () => {
      const model = await boot();
      await act(async () => {
        model.openTab({ project: '/work/app', autoTitle: '甲', args: [], tabId: 'a' });
      });
      const first = calls('pty_spawn')[0];
      await act(async () => model.restartInPlace('a'));
      expect(handles).toHaveLength(2);
      const second = calls('pty_spawn')[1];
      await act(async () => first.resolve(1));
      await act(async () => second.resolve(2));
      expect(killsAndDrops()).toEqual([]);
      expect(model.tab('a')).toMatchObject({ ptyGen: 2, status: 'idle' });
    });
  });
});

describe('a view that throws', () => {
  let quiet: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    failing.plugins = '';
    failing.conversation = '';
    failing.sidebar = '';
    quiet.mockRestore();
  });

  async function withTab() {
    const model = await boot();
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '修复登录', args: [], tabId: 't1' });
    });
    await act(async () => calls('pty_spawn')[0].resolve(4));
    return model;
  }

  it('shows the error in the view’s place while the sidebar, tabs and terminals stay, and "重试" renders it again', async () => {
    const model = await withTab();
    const terminal = screen.getByTestId('terminal-host');
    failing.plugins = '插件列表格式错误';
    await act(async () => model.setView({ kind: 'plugins' }));
    const panel = await screen.findByRole('alert');
    expect(panel.textContent).toContain('界面出错：插件列表格式错误');
    expect(screen.getByTestId('top-bar').textContent).toContain('插件管理');
    expect(screen.getByTestId('sidebar-projects')).toBeTruthy();
    expect(screen.getByTestId('tab-bar').textContent).toContain('修复登录');
    // The terminal was neither re-created nor spawned again.
    expect(screen.getByTestId('terminal-host')).toBe(terminal);
    expect(handles).toHaveLength(1);
    expect(calls('pty_spawn')).toHaveLength(1);

    failing.plugins = '';
    await act(async () => fireEvent.click(within(panel).getByText('重试')));
    expect(await screen.findByTestId('plugins-page')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();

    // Another view after a failed one renders without the panel.
    failing.plugins = '又坏了';
    await act(async () => model.setView({ kind: 'search' }));
    await act(async () => model.setView({ kind: 'plugins' }));
    expect((await screen.findByRole('alert')).textContent).toContain('又坏了');
    failing.plugins = '';
    await act(async () => model.selectProject('/work/app'));
    await act(async () => model.setView({ kind: 'plugins' }));
    expect(await screen.findByTestId('plugins-page')).toBeTruthy();
  });

  it('a frame that throws shows the window\'s panel; "重试" brings the same tabs back on their running sessions', async () => {
    fake.answers.scrollback_load = null;
    fake.answers.scrollback_save = null;
    const model = await boot();
    await act(async () => {
      model.openTab({ project: '/work/app', sessionId: 's1', autoTitle: '修复登录', args: [], tabId: 't1' });
      model.openTab({ project: '/work/app', autoTitle: '新会话', args: [], tabId: 't2' });
    });
    await waitFor(() => expect(calls('pty_spawn')).toHaveLength(2));
    const spawnOf = (tabId: string) => calls('pty_spawn').find((c) => c.args!.tabId === tabId)!;
    await act(async () => {
      spawnOf('t1').resolve(4);
      spawnOf('t2').resolve(5);
    });
    await act(async () => fake.emit('pty-data', { tabId: 't1', data: b64('第一段输出'), ptyGen: 4 }));
    const before = model.tabs.map((t) => ({ id: t.id, sessionId: t.sessionId, ptyGen: t.ptyGen }));

    failing.sidebar = '侧栏数据损坏';
    await act(async () => model.changed());
    const panel = await screen.findByRole('alert');
    expect(panel.textContent).toContain('界面出错：侧栏数据损坏');
    expect(screen.queryByTestId('terminal-host')).toBeNull();
    // The screen that went away is kept for the terminal that comes back.
    await waitFor(() => expect(calls('scrollback_save')).toHaveLength(1));
    expect(calls('scrollback_save')[0].args).toMatchObject({ projectPath: '/work/app', sessionId: 's1' });
    expect(String(calls('scrollback_save')[0].args!.data)).toContain('第一段输出');
    fake.answers.scrollback_load = calls('scrollback_save')[0].args!.data;
    // Events still reach the tabs meanwhile.
    await act(async () => fake.emit('pty-exit', { tabId: 't2', exitCode: 0, ptyGen: 5 }));

    failing.sidebar = '';
    await act(async () => fireEvent.click(within(panel).getByText('重试')));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getAllByTestId('terminal-host').map((h) => h.dataset.tabId)).toEqual(['t1', 't2']);
    expect(model.tabs.map((t) => ({ id: t.id, sessionId: t.sessionId, ptyGen: t.ptyGen }))).toEqual(before);
    expect(model.tab('t2')!.status).toBe('exited');
    expect(calls('pty_spawn')).toHaveLength(2);
    expect(calls('pty_kill')).toHaveLength(0);

    // The terminal that comes back shows the running session's output after its screen, and typing reaches it.
    const t1 = handles[2];
    await act(async () => fake.emit('pty-data', { tabId: 't1', data: b64('第二段输出'), ptyGen: 4 }));
    const text = await screenText(t1);
    expect(text).toContain('第一段输出');
    expect(text.indexOf('第二段输出')).toBeGreaterThan(text.indexOf('第一段输出'));
    await act(async () => {
      t1.term.input('y');
    });
    expect(calls('pty_write').at(-1)!.args).toMatchObject({ tabId: 't1', data: 'y', ptyGen: 4 });
  });

  // A tab's first start, or a route switch on a running tab, each waiting for its answer.
  const starts: [string, (model: ShellModel) => Promise<void>][] = [
    [
      'a first start',
      async (model) => {
        await act(async () => {
          model.openTab({ project: '/work/app', autoTitle: '新会话', args: [], tabId: 't1' });
        });
        await waitFor(() => expect(calls('pty_spawn')).toHaveLength(1));
      },
    ],
    [
      'a route switch',
      async (model) => {
        await act(async () => {
          model.openTab({ project: '/work/app', sessionId: 's1', autoTitle: '新会话', args: [], tabId: 't1' });
        });
        await waitFor(() => expect(calls('pty_spawn')).toHaveLength(1));
        await act(async () => calls('pty_spawn')[0].resolve(3));
        void model.switchModelRoute('t1', { id: 'tarvik/m', displayName: 'M', group: 'tarvik' });
        await waitFor(() => expect(calls('pty_spawn')).toHaveLength(2));
      },
    ],
  ];
  const cases = starts.flatMap(([what, start]) => [
    [what, 'answered while the panel shows', start, true] as const,
    [what, 'answered after "重试"', start, false] as const,
  ]);

  it.each(cases)('a frame that throws while %s is on its way: the terminal that comes back takes it up (%s)', async (_what, _when, start, early) => {
    fake.answers.scrollback_load = null;
    fake.answers.scrollback_save = null;
    const model = await boot();
    await start(model);
    const sent = calls('pty_spawn').length;
    const answer = () => calls('pty_spawn').at(-1)!.resolve(4);
    failing.sidebar = '侧栏数据损坏';
    await act(async () => model.changed());
    const panel = await screen.findByRole('alert');
    if (early) await act(async () => answer());
    failing.sidebar = '';
    await act(async () => fireEvent.click(within(panel).getByText('重试')));
    if (!early) await act(async () => answer());

    expect(calls('pty_spawn')).toHaveLength(sent);
    expect([model.tab('t1')!.ptyGen, model.pendingSpawn.has('t1'), model.tab('t1')!.ptyDead]).toEqual([4, false, false]);
    const back = handles.at(-1)!;
    await act(async () => fake.emit('pty-data', { tabId: 't1', data: b64('首次输出'), ptyGen: 4 }));
    expect(await screenText(back)).toContain('首次输出');
    expect(calls('pty_kill')).toHaveLength(0);
  });

  it('a conversation that throws fails in its pane alone; the terminal behind it stays', async () => {
    failing.conversation = '轨迹记录损坏';
    await withTab();
    const panel = await screen.findByRole('alert');
    expect(panel.textContent).toContain('界面出错：轨迹记录损坏');
    expect(screen.getByTestId('pane').contains(panel)).toBe(true);
    fireEvent.click(screen.getByTestId('mode-terminal'));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(handles).toHaveLength(1);
    expect(calls('pty_spawn')).toHaveLength(1);
  });
});

describe('a start lost with the connection', () => {
  it('says the session may run, and a restart or a close of the tab ends it', async () => {
    fake.answers.pty_kill = null;
    fake.answers.agent_state_drop = null;
    const model = await boot();
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '新会话', args: [], tabId: 't1' });
    });
    await act(async () => calls('pty_spawn')[0].reject(CONNECTION_LOST_ERROR));
    const said = '启动 agy 时与本机程序的连接中断，无法确认会话是否已启动；关闭标签或重新启动都会结束它';
    expect((await screen.findByTestId('spawn-failure')).textContent).toBe(said);
    expect((await screenText(handles[0])).replace(/\n/g, '')).toBe(said);

    // A restart starts under the same tab id, which takes the place of whatever runs there.
    await act(async () => fireEvent.click(screen.getByTestId('chat-restart')));
    expect(calls('pty_spawn').map((c) => c.args!.tabId)).toEqual(['t1', 't1']);
    await act(async () => calls('pty_spawn')[1].reject(CONNECTION_LOST_ERROR));
    expect(screen.getByTestId('spawn-failure').textContent).toBe(said);

    // Closing asks first, as for a live tab, and ends it.
    await act(async () => model.requestCloseTab('t1'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('关闭终端标签')).toBeTruthy();
    await act(async () => fireEvent.click(within(dialog).getByText('关闭')));
    expect(model.tabs).toEqual([]);
    expect(calls('pty_kill').map((c) => c.args)).toEqual([{ tabId: 't1' }]);
  });
});

describe('the watched project', () => {
  it('is asked for whenever the shown project changes, without the file tree, which keeps relisting on changes', async () => {
    fake.answers.fs_list_dir = [];
    const model = await boot([
      { path: '/work/app', name: 'app' },
      { path: '/work/lib', name: 'lib' },
    ]);
    const watched = () => calls('fs_watch').map((c) => c.args);
    expect(watched()).toEqual([{ projectPath: '/work/app' }]);
    await act(async () => fireEvent.click(screen.getByRole('tab', { name: '文件' })));
    expect(calls('fs_list_dir').map((c) => c.args)).toContainEqual({ path: '/work/app' });
    const listed = calls('fs_list_dir').length;
    await act(async () => fake.emit('fs-changed', null));
    expect(calls('fs_list_dir').length).toBeGreaterThan(listed);
    expect(watched()).toEqual([{ projectPath: '/work/app' }]);
    await act(async () => model.selectProject('/work/lib'));
    await act(async () => model.setView({ kind: 'settings' } as never));
    await act(async () => model.selectProject('/work/lib'));
    expect(watched()).toEqual([{ projectPath: '/work/app' }, { projectPath: '/work/lib' }]);
  });
});

describe('a page element picked in the preview', () => {
  async function withTab() {
    const model = await boot();
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '修复登录', args: [], tabId: 't1' });
    });
    await act(async () => calls('pty_spawn')[0].resolve(4));
    await act(async () => model.setSection('/work/app', 'home'));
    return model;
  }
  const pickDialog = () => screen.getByTestId('element-pick').closest('[role=dialog]') as HTMLElement;
  const ask = (text: string) =>
    fireEvent.change(within(pickDialog()).getByTestId('pick-requirement'), { target: { value: text } });

  it('shows the first pick for its tab and drops later ones until it closes', async () => {
    const model = await withTab();
    await act(async () => fake.emit('design-picked', samplePick()));
    expect(within(pickDialog()).getByText('页面元素 → 修复登录')).toBeTruthy();
    await act(async () => fake.emit('design-picked', samplePick({ id: 'p2', selector: 'h1.late' })));
    expect(screen.queryByText('h1.late')).toBeNull();
    await act(async () => fireEvent.click(within(pickDialog()).getByText('丢弃')));
    expect(screen.queryByTestId('element-pick')).toBeNull();
    expect(model.designPick).toBeNull();
    await act(async () => fake.emit('design-picked', samplePick({ id: 'p3', selector: 'h1.next' })));
    expect(within(pickDialog()).getByText('h1.next')).toBeTruthy();
  });

  it.each([
    ['an agy tab', undefined],
    ['an external engine’s tab', 'codex'],
  ] as const)('"加到对话" for %s shows it and types the prompt into its terminal without Enter', async (_kind, engine) => {
    const model = await boot();
    const term = vi.spyOn(model.term, 'sendToTerminal').mockResolvedValue(true);
    await act(async () => {
      model.openTab({ project: '/work/app', autoTitle: '修复登录', args: [], tabId: 't1', engine });
    });
    await act(async () => calls('pty_spawn')[0].resolve(4));
    await act(async () => model.setSection('/work/app', 'home'));
    act(() => {
      model.drafts = { ...model.drafts, t1: '先看一下' };
    });
    await act(async () => fake.emit('design-picked', samplePick()));
    ask('改成圆角');
    await act(async () => fireEvent.click(within(pickDialog()).getByText('加到对话')));
    expect(screen.queryByTestId('element-pick')).toBeNull();
    expect(term.mock.calls).toEqual([['t1', pickPrompt(samplePick(), '改成圆角'), false]]);
    expect(model.section('/work/app')).toBe('term');
    expect(model.focusedTab()?.id).toBe('t1');
    // Neither the draft nor the queue takes it: it waits, unsent, in the tool's input.
    expect(model.drafts.t1).toBe('先看一下');
    expect(screen.queryByTestId('draft-editor')).toBeNull();
    expect(model.queue.queue('t1')).toEqual([]);
  });

  it('"直接发送" puts the prompt into the tab’s send queue', async () => {
    const model = await withTab();
    await act(async () => fake.emit('design-picked', samplePick()));
    ask('加深');
    await act(async () => fireEvent.click(within(pickDialog()).getByText('直接发送')));
    expect(model.queue.queue('t1')).toEqual([{ text: pickPrompt(samplePick(), '加深') }]);
    expect(model.drafts.t1 ?? '').toBe('');
  });

  it.each([
    ['直接发送', '目标会话已关闭，无法发送；请重新打开会话后再选元素'],
    ['加到对话', '目标会话已关闭，无法填充；请重新打开会话后再选元素'],
  ])('"%s" for an exited or missing tab says so and hands nothing over', async (action, notice) => {
    const model = await withTab();
    await act(async () => fake.emit('pty-exit', { tabId: 't1', ptyGen: 4, exitCode: 0 }));
    for (const pick of [samplePick(), samplePick({ id: 'p9', targetTabId: 'gone' })]) {
      await act(async () => fake.emit('design-picked', pick));
      ask('加深');
      await act(async () => fireEvent.click(within(pickDialog()).getByText(action)));
      expect(screen.getByTestId('notice-bar').textContent).toBe(notice);
      expect(model.queue.queue('t1')).toEqual([]);
      expect(model.drafts.t1 ?? '').toBe('');
      expect(screen.queryByTestId('draft-editor')).toBeNull();
    }
  });
});
