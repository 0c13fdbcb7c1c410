import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SessionStatusPayload } from '../api/types';
import { setTransport } from '../bridge';
import { CONNECTION_LOST_ERROR } from '../bridge/client';
import { FakeTransport } from '../test/fakeTransport';
import { accountSnapshot, fakeTerminal, shellConfig } from '../test/shellFixtures';
import { SPAWN_UNCONFIRMED } from '../api/errors';
import { ShellModel } from './model';

let fake: FakeTransport;

function model() {
  const term = fakeTerminal('screen');
  const m = new ShellModel(term);
  m.setConfig(shellConfig());
  m.account.applySnapshot(accountSnapshot());
  return { m, term };
}

const status = (over: Partial<SessionStatusPayload>): SessionStatusPayload => ({
  tabId: 't1',
  ptyGen: 0,
  sessionId: null,
  cwd: null,
  state: 'working',
  ...over,
});

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => setTransport(null));

describe('event routing while a spawn is pending', () => {
  it('holds exit and status events and replays only those of the adopted generation', () => {
    const { m } = model();
    const id = m.openTab({ project: '/a', autoTitle: '新会话', args: [], tabId: 't1' });
    expect(m.pendingSpawn.has(id)).toBe(true);
    m.handlePtyExit({ tabId: 't1', ptyGen: 4, exitCode: 1 });
    m.handleSessionStatus(status({ ptyGen: 9, sessionId: 'sess', state: 'idle' }));
    m.handleSessionStatus(status({ ptyGen: 0, sessionId: 'dropped' }));
    m.handlePtyExit({ tabId: 't1', ptyGen: 0 as unknown as number, exitCode: 2 });
    expect(m.tab(id)).toMatchObject({ status: 'idle', ptyDead: false, sessionId: '' });
    m.ptySpawned('t1', 9);
    expect(m.pendingSpawn.has(id)).toBe(false);
    expect(m.tab(id)).toMatchObject({ ptyGen: 9, status: 'idle', sessionId: 'sess', readyGen: 9, ptyDead: false });
  });

  it('applies a held exit of the new generation', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1' });
    m.handlePtyExit({ tabId: 't1', ptyGen: 5, exitCode: 3 });
    m.ptySpawned('t1', 5);
    expect(m.tab('t1')).toMatchObject({ status: 'exited', ptyDead: true, exitCode: 3 });
  });

  it('ignores an exit of an older generation once live', () => {
    const { m, term } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1', sessionId: 's' });
    m.ptySpawned('t1', 5);
    m.handlePtyExit({ tabId: 't1', ptyGen: 4, exitCode: 1 });
    expect(m.tab('t1')!.status).toBe('idle');
    m.handlePtyExit({ tabId: 't1', ptyGen: 5, exitCode: 0 });
    expect(m.tab('t1')).toMatchObject({ status: 'exited', ptyDead: true, exitCode: 0 });
    expect(term.store.flush).toHaveBeenCalledWith('t1');
  });

  it('marks a failed spawn exited and dead', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1' });
    m.ptySpawnFailed('t1', 'boom');
    expect(m.tab('t1')).toMatchObject({ status: 'exited', ptyDead: true, spawnError: 'boom' });
    expect(m.pendingSpawn.has('t1')).toBe(false);
    // Restarting in place starts afresh, and a live process clears the failure for good.
    m.restartInPlace('t1');
    expect(m.tab('t1')).toMatchObject({ status: 'idle', ptyDead: false, spawnError: undefined });
    m.ptySpawnFailed('t1', 'again');
    m.restartInPlace('t1');
    m.ptySpawned('t1', 7);
    expect(m.tab('t1')!.spawnError).toBeUndefined();
  });
});

describe('session-status matching', () => {
  it('matches a live generation by tab id and generation only', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1' });
    m.ptySpawned('t1', 3);
    m.handleSessionStatus(status({ ptyGen: 2, state: 'working' }));
    expect(m.tab('t1')!.status).toBe('idle');
    m.handleSessionStatus(
      status({ ptyGen: 3, state: 'waiting', waitingKind: 'question', sessionId: 's1', title: '修复登录', contextPct: 42.5, decision: { id: 'd', question: 'Q?', options: ['a', 'b'] } }),
    );
    expect(m.tab('t1')).toMatchObject({
      status: 'attention',
      sessionId: 's1',
      autoTitle: '修复登录',
      lastNotice: '等待回答问题',
      waitingKind: 'question',
      decision: { id: 'd' },
      contextPct: 42.5,
    });
    m.handleSessionStatus(status({ ptyGen: 3, state: 'idle', event: 'Stop', summary: '完成', contextPct: null }));
    expect(m.tab('t1')).toMatchObject({ status: 'idle', decision: null, waitingKind: '', lastNotice: '完成', contextPct: 42.5, readyGen: 3 });
  });

  it('keeps the status, waiting kind and question of a tab when a status line reports no state', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1' });
    m.ptySpawned('t1', 3);
    const decision = { id: 'd', question: 'Q?', options: ['a', 'b'], tabId: 't1', ptyGen: 3 };
    m.handleSessionStatus(status({ ptyGen: 3, state: 'waiting', waitingKind: 'question', sessionId: 's1', decision }));
    // A status line with only the account's e-mail: a light payload with an empty state.
    m.handleSessionStatus(status({ ptyGen: 3, state: '', event: 'StatusLine', sessionId: 's1', email: 'a@example.com', decision: null }));
    expect(m.tab('t1')).toMatchObject({ status: 'attention', waitingKind: 'question', decision: { id: 'd' }, observedEmail: 'a@example.com' });
    m.handleSessionStatus(status({ ptyGen: 3, state: 'idle', event: 'Stop' }));
    m.handleSessionStatus(status({ ptyGen: 3, state: '', event: 'StatusLine', email: 'a@example.com' }));
    expect(m.tab('t1')!.status).toBe('idle');
  });

  it('with generation 0 changes neither of two live tabs sharing a working folder', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 'x1' });
    m.openTab({ project: '/a', autoTitle: 'y', args: [], tabId: 'x2' });
    m.pendingSpawn.clear();
    m.handleSessionStatus(status({ tabId: 'other', cwd: '/a/', state: 'working' }));
    expect(m.tabs.map((t) => t.status)).toEqual(['idle', 'idle']);
    m.closeTab('x2');
    m.handleSessionStatus(status({ tabId: 'other', cwd: '/a', state: 'working' }));
    expect(m.tab('x1')!.status).toBe('working');
  });

  it('with generation 0 tells apart working folders that differ only in letter case', () => {
    const { m } = model();
    m.openTab({ project: '/work/App', autoTitle: 'x', args: [], tabId: 'x1' });
    m.openTab({ project: '/work/app', autoTitle: 'y', args: [], tabId: 'x2' });
    m.pendingSpawn.clear();
    m.handleSessionStatus(status({ tabId: 'other', cwd: '/work/app/', state: 'working' }));
    expect(m.tabs.map((t) => t.status)).toEqual(['idle', 'working']);
    m.handleSessionStatus(status({ tabId: 'other', cwd: '/WORK/APP', state: 'waiting' }));
    expect(m.tabs.map((t) => t.status)).toEqual(['idle', 'working']);
  });

  it('never matches an external-engine tab', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'c', args: [], tabId: 't1', engine: 'codex' });
    m.ptySpawned('t1', 2);
    m.handleSessionStatus(status({ ptyGen: 2, state: 'working' }));
    expect(m.tab('t1')!.status).toBe('idle');
  });
});

describe('tabs', () => {
  it('shows the live tab of a stored session instead of starting a second one', () => {
    const { m } = model();
    const first = m.resumeSession('/a', 's1', '', '', false);
    expect(m.tab(first)).toMatchObject({ title: '恢复会话', args: ['--resume', 's1'] });
    m.ptySpawned(first, 2);
    const again = m.resumeSession('/a', 's1', 'again', 'plan', true);
    expect(again).toBe(first);
    expect(m.tabs).toHaveLength(1);
  });

  it('restarts an exited tab of the same session in place', () => {
    const { m } = model();
    const id = m.resumeSession('/a', 's1', 't', '', false);
    m.ptySpawned(id, 2);
    m.handlePtyExit({ tabId: id, ptyGen: 2, exitCode: 0 });
    const again = m.resumeSession('/a', 's1', 't', 'auto', false);
    expect(again).toBe(id);
    expect(m.tab(id)).toMatchObject({ status: 'idle', ptyDead: false, remount: 1, args: ['--resume', 's1', '--mode', 'auto'] });
    expect(m.pendingSpawn.has(id)).toBe(true);
  });

  it('leaves an empty pane when the last tab closes and falls back to the history section', async () => {
    const { m, term } = model();
    fake.answers.pty_kill = null;
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId: 's1' });
    expect(m.section('/a')).toBe('term');
    await m.closeTab(id);
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'agent_state_drop')).toHaveLength(2));
    expect(m.workbench.pages[0].panes).toEqual([null]);
    expect(m.section('/a')).toBe('home');
    expect(term.store.remove).toHaveBeenCalledWith({ id, projectPath: '/a', sessionId: 's1' });
    expect(fake.calls.filter((c) => ['pty_kill', 'agent_state_drop'].includes(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ['pty_kill', { tabId: id }],
      ['agent_state_drop', { sessionId: 's1' }],
      ['agent_state_drop', { sessionId: id }],
    ]);
  });

  // A status line handled just before the kill would write the state again after an earlier drop.
  it.each([
    ['no session, kill answered', undefined, false],
    ['a session, kill answered', 's1', false],
    ['a session, kill failed', 's1', true],
  ])('drops the agent state only once the kill is answered (%s), and under the plain tab id too', async (_what, sessionId, fails) => {
    const { m } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId });
    await m.closeTab(id);
    // The tab left at once; nothing is dropped while the kill is unanswered.
    expect(m.tab(id)).toBeUndefined();
    const kill = fake.calls.find((c) => c.cmd === 'pty_kill')!;
    expect(kill.args).toEqual({ tabId: id });
    const drops = () => fake.calls.filter((c) => c.cmd === 'agent_state_drop').map((c) => c.args!.sessionId);
    await Promise.resolve();
    expect(drops()).toEqual([]);
    if (fails) kill.reject('终端进程已退出。');
    else kill.resolve(null);
    await vi.waitFor(() => expect(drops()).toEqual(sessionId ? [sessionId, id] : [id]));
  });

  it('titles a new session by engine and branch', async () => {
    const { m } = model();
    await m.startNewSession('/a', { engine: 'claude', model: '', effort: '', mode: '', sandbox: false, agent: '', addDirs: [], extraArgs: '' });
    await m.startNewSession('/a', { engine: 'agy', model: 'm', effort: '', mode: '', sandbox: false, agent: '', addDirs: [], extraArgs: '' }, { path: '/wt', branch: 'feat' });
    expect(m.tabs.map((t) => [t.title, t.args, t.engine, t.worktreePath])).toEqual([
      ['Claude Code · A', [], 'claude', undefined],
      ['新会话 · feat', ['--model', 'm'], undefined, '/wt'],
    ]);
  });
});

describe('pty-data', () => {
  it('brings a tab the tool reported exited back to idle and marks unseen output unread', () => {
    const { m } = model();
    m.openTab({ project: '/a', autoTitle: 'x', args: [], tabId: 't1', worktreePath: '/wt1' });
    m.ptySpawned('t1', 2);
    m.handleSessionStatus(status({ ptyGen: 2, state: 'exited' }));
    expect(m.tab('t1')!.status).toBe('exited');
    m.setView({ kind: 'search' });
    m.handlePtyData({ tabId: 't1', ptyGen: 2, data: 'eA==' });
    expect(m.tab('t1')).toMatchObject({ status: 'idle', unread: true });
    expect(m.worktreeUnread['/wt1'].reason).toBe('有新输出');
    m.handlePtyData({ tabId: 't1', ptyGen: 0, data: 'eA==' });
    m.jumpToTab('t1');
    expect(m.tab('t1')!.unread).toBe(false);
    expect(m.worktreeUnread['/wt1']).toBeUndefined();
  });
});

describe('file drop', () => {
  it('adds a dropped picture to a chat tab as one image reference', () => {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.setMode(id, 'chat');
    m.dropFiles([' /home/u/shot.PNG ']);
    m.dropFiles(['/home/u/shot.PNG', '/home/u/notes.md']);
    expect(m.references[id]).toEqual([
      { label: 'shot.PNG', content: '/home/u/shot.PNG', kind: 'image' },
      { label: 'notes.md', content: '/home/u/notes.md', kind: 'file' },
    ]);
    expect(term.sendToTerminal).not.toHaveBeenCalled();
  });

  it('types the paths quoted for a POSIX shell into a terminal tab, without Enter', () => {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.setMode(id, 'terminal');
    m.dropFiles(["/tmp/it's here.txt", '/tmp/b']);
    expect(term.sendToTerminal).toHaveBeenCalledWith(id, "'/tmp/it'\\''s here.txt' '/tmp/b'", false);
  });
});

describe('file drop on the prototype view', () => {
  it('hands the first design file to the prototype project, or asks for one', () => {
    const { m, term } = model();
    const projects = m.config!.projects.map((p) => p.path);
    expect(projects.length).toBeGreaterThan(1);
    m.setView({ kind: 'sketch' });
    expect(m.prototypeProject()).toBeNull();
    m.dropFiles(['/d/a.png', '/d/Home.SKETCH']);
    expect(m.notice).toBe('请先选择原型所属项目，再拖入设计稿');
    expect(m.sketchPending).toEqual({});
    // The last shown project is the prototype project while it is registered.
    m.selectProject(projects[1]);
    m.setView({ kind: 'sketch' });
    expect(m.prototypeProject()).toBe(projects[1]);
    m.dropFiles(['/d/notes.md']);
    m.dropFiles(['/d/a.png', ' /d/Home.SKETCH ', '/d/b.sketch']);
    expect(m.sketchPending).toEqual({ [projects[1]]: '/d/Home.SKETCH' });
    expect(term.sendToTerminal).not.toHaveBeenCalled();
    m.setConfig({ ...m.config!, projects: m.config!.projects.filter((p) => p.path !== projects[1]) });
    expect(m.prototypeProject()).toBe(m.config!.projects.length === 1 ? m.config!.projects[0].path : null);
  });
});

describe('route switch', () => {
  it('respawns with the resume and model arguments, and keeps the old generation on failure', async () => {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: ['--model', 'old', '--sandbox'], sessionId: 's1', tabId: 't1' });
    m.ptySpawned(id, 3);
    const run = m.switchModelRoute(id, { id: 'tarvik/m', displayName: 'M', group: 'tarvik' });
    await Promise.resolve();
    const spawn = fake.calls.find((c) => c.cmd === 'pty_spawn')!;
    expect(spawn.args).toMatchObject({ tabId: 't1', cwd: '/a', args: ['--sandbox', '--resume', 's1', '--model', 'tarvik/m'], cols: 100, rows: 30 });
    expect(term.beginRestart).toHaveBeenCalledWith('t1');
    m.handlePtyExit({ tabId: 't1', ptyGen: 3, exitCode: 0 });
    spawn.reject('没有额度');
    await run;
    expect(term.adoptGeneration).toHaveBeenCalledWith('t1', 3);
    expect(term.writeTerminalNotice).toHaveBeenCalledWith('t1', '切换通道失败：没有额度');
    // The held exit of the old generation still applies.
    expect(m.tab('t1')).toMatchObject({ status: 'exited', ptyGen: 3 });
  });

  // A tab on generation 3 whose switch to tarvik/m waits for its spawn.
  async function switchOnItsWay() {
    const { m, term } = model();
    fake.answers.pty_kill = null;
    fake.answers.agent_state_drop = null;
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId: 's1', tabId: 't1' });
    m.ptySpawned(id, 3);
    const run = m.switchModelRoute(id, { id: 'tarvik/m', displayName: 'M', group: 'tarvik' });
    await Promise.resolve();
    return { m, term, id, run, spawn: fake.calls.find((c) => c.cmd === 'pty_spawn')! };
  }

  it('says a new route lost with the connection may have started, and a close still ends it', async () => {
    const { m, term, id, run, spawn } = await switchOnItsWay();
    spawn.reject(CONNECTION_LOST_ERROR);
    await run;
    expect(term.writeTerminalNotice).toHaveBeenCalledWith('t1', '切换通道时与本机程序的连接中断，无法确认会话是否已启动；关闭标签或重新启动都会结束它');
    await m.closeTab(id);
    expect(fake.calls.filter((c) => c.cmd === 'pty_kill').map((c) => c.args)).toEqual([{ tabId: 't1' }]);
  });

  it.each([
    ['a spawn answered after the close ends its session and drops the state again', 8, ['pty_kill', 'agent_state_drop', 'agent_state_drop', 'pty_kill', 'agent_state_drop', 'agent_state_drop']],
    ['a spawn failed after the close sends nothing more', null, ['pty_kill', 'agent_state_drop', 'agent_state_drop']],
  ])('a tab closed while its new route starts: %s', async (_what, gen, sent) => {
    const { m, term, id, run, spawn } = await switchOnItsWay();
    await m.closeTab(id);
    await vi.waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'agent_state_drop')).toHaveLength(2));
    if (gen === null) spawn.reject('没有额度');
    else spawn.resolve(gen);
    await run;
    const killsAndDrops = () => fake.calls.filter((c) => ['pty_kill', 'agent_state_drop'].includes(c.cmd)).map((c) => c.cmd);
    await vi.waitFor(() => expect(killsAndDrops()).toEqual(sent));
    expect(term.writeTerminalNotice).not.toHaveBeenCalled();
    expect(m.tab(id)).toBeUndefined();
  });
});

describe('engineering alerts', () => {
  it('marks a project, compared by its normalised path, for finished, ready or paused deliveries and for proposals', () => {
    const cases: [string, string | null, boolean][] = [
      ['/a', 'completed', true],
      ['/a', 'ready', true],
      ['/a', 'paused', true],
      ['/a', null, true],
      ['\\a\\', 'ready', true],
      ['/A/', 'paused', false],
      ['/a', 'coding', false],
      ['/a', 'canceled', false],
      ['/b', 'ready', false],
    ];
    for (const [projectPath, stage, want] of cases) {
      const { m } = model();
      const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
      if (stage === null) m.handleDeliveryProposal({ projectPath });
      else m.handleDeliveryChanged({ projectPath, stage });
      expect([projectPath, stage, m.engineeringAlert(m.tab(id)!)]).toEqual([projectPath, stage, want]);
    }
  });

  it('keeps the alert until the drawer shows the engineering page for a tab of the project', () => {
    const { m } = model();
    const first = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    const second = m.openTab({ project: '/a', autoTitle: 'y', args: [] });
    m.handleDeliveryChanged({ projectPath: '/a', stage: 'ready' });
    m.drawerAction(second, 'queue');
    expect(m.engineeringAlert(m.tab(first)!)).toBe(true);
    m.drawerAction(second, 'engineering');
    expect([m.engineeringAlert(m.tab(first)!), m.engineeringAlert(m.tab(second)!)]).toEqual([false, false]);
  });
});

describe('engineering hand-off', () => {
  it('a tab opened for a hand-off carries its approved task; its text goes to the source while that runs', () => {
    const { m } = model();
    const source = m.openTab({ project: '/a', autoTitle: '原会话', args: [] });
    const handoff = { sourceTabId: source, approvedTask: '已批准：改 src/a.ts' };
    const target = m.openTab({ project: '/a', autoTitle: '实施', args: [], engineeringHandoff: handoff });
    expect(m.tab(target)?.engineeringHandoff).toEqual(handoff);
    m.setDraft(source, '原草稿');
    m.engineeringHandoffText(target, '阶段 7');
    expect([m.drafts[source], m.drafts[target] ?? '']).toEqual(['原草稿\n\n阶段 7', '']);
    expect(m.dialogs.draftEditor).toEqual({ tabId: source });
    // The source has exited: the text stays with the tab itself.
    m.ptySpawned(source, 1);
    m.handlePtyExit({ tabId: source, ptyGen: 1, exitCode: 0 });
    m.engineeringHandoffText(target, '阶段 7');
    expect([m.drafts[source], m.drafts[target]]).toEqual(['原草稿\n\n阶段 7', '阶段 7']);
    // A tab without a hand-off keeps its own text.
    m.engineeringHandoffText(source, '记忆');
    expect(m.drafts[source]).toBe('原草稿\n\n阶段 7\n\n记忆');
  });
});

describe('closing a tab with a delegation draft', () => {
  const cmds = () => fake.calls.filter((c) => ['finish_agy_delegation', 'pty_kill'].includes(c.cmd)).map((c) => [c.cmd, c.args]);

  function drafted() {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId: 's1', tabId: 't1' });
    m.ptySpawned(id, 1);
    m.offerDelegation(id, { id: 'd1', text: '委派草稿' });
    return { m, term, id };
  }

  it('withdraws the draft first, and closes nothing while that is being settled', async () => {
    const { m, id } = drafted();
    const closing = m.closeTab(id);
    expect(m.delegations[id]?.busy).toBe(true);
    await m.closeTab(id);
    expect(cmds()).toEqual([['finish_agy_delegation', { tabId: id, draftId: 'd1', submitted: false }]]);
    expect(m.tab(id)).toBeDefined();
    fake.calls.find((c) => c.cmd === 'finish_agy_delegation')!.resolve(null);
    await closing;
    expect(cmds()).toEqual([
      ['finish_agy_delegation', { tabId: id, draftId: 'd1', submitted: false }],
      ['pty_kill', { tabId: id }],
    ]);
    expect([m.tab(id), m.delegations[id], m.drafts[id]]).toEqual([undefined, undefined, undefined]);
  });

  it('keeps the tab and its draft when the withdrawal fails', async () => {
    const { m, id } = drafted();
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    fake.failures.finish_agy_delegation = '委派已结束';
    await m.closeTab(id);
    expect(alert).toHaveBeenCalledWith('委派已结束');
    expect(cmds().map(([cmd]) => cmd)).toEqual(['finish_agy_delegation']);
    expect([m.tab(id)?.id, m.delegations[id], m.drafts[id]]).toEqual([id, { id: 'd1', text: '委派草稿', busy: false }, '委派草稿']);
    alert.mockRestore();
  });

  it('a tab paused by an account switch only ends its process and keeps the draft', async () => {
    const { m, id } = drafted();
    m.account.applySnapshot(accountSnapshot({ revision: 2, pausedTabIds: [id] }));
    await m.closeTab(id);
    expect(cmds()).toEqual([['pty_kill', { tabId: id }]]);
    expect([m.tab(id)?.id, m.delegations[id]?.id]).toEqual([id, 'd1']);
  });
});

describe('a start whose answer the lost connection took', () => {
  const kills = () => fake.calls.filter((c) => c.cmd === 'pty_kill').map((c) => c.args);

  function unconfirmed() {
    const { m } = model();
    fake.answers.pty_kill = null;
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId: 's1', tabId: 't1' });
    m.ptySpawnFailed(id, SPAWN_UNCONFIRMED);
    return { m, id };
  }

  it.each([
    ['the switch wizard ends its session', async (m: ShellModel, id: string) => m.endTabProcess(id)],
    [
      'closing it while a switch pauses it ends its session',
      async (m: ShellModel, id: string) => {
        m.account.applySnapshot(accountSnapshot({ revision: 2, pausedTabIds: [id] }));
        await m.closeTab(id);
      },
    ],
  ])('%s, once', async (_what, end) => {
    const { m, id } = unconfirmed();
    await end(m, id);
    expect(kills()).toEqual([{ tabId: id }]);
    await vi.waitFor(() => expect(m.tab(id)?.startUnconfirmed).toBe(false));
    // The kill answered: the tab has no session left to end.
    await end(m, id);
    expect(kills()).toEqual([{ tabId: id }]);
  });

  it('closing it asks first, as for a live tab', () => {
    const { m, id } = unconfirmed();
    m.requestCloseTab(id);
    expect(m.dialogs.closeTab).toEqual({ tabId: id, withPane: false });
    expect(m.tab(id)).toBeDefined();
    expect(kills()).toEqual([]);
  });

  it('a failure the native side answered, or a later start, leaves nothing to end', () => {
    const { m, id } = unconfirmed();
    m.restartInPlace(id);
    m.ptySpawned(id, 4);
    m.handlePtyExit({ tabId: id, ptyGen: 4, exitCode: 0 });
    m.endTabProcess(id);
    m.restartInPlace(id);
    m.ptySpawnFailed(id, 'boom');
    m.endTabProcess(id);
    expect(kills()).toEqual([]);
  });
});

describe('the watched project', () => {
  const watched = () => fake.calls.filter((c) => c.cmd === 'fs_watch').map((c) => c.args);

  it('follows the shown project and stays while another view is shown', () => {
    const { m } = model();
    expect(watched()).toEqual([]);
    m.selectProject('/a');
    expect(watched()).toEqual([{ projectPath: '/a' }]);
    m.setView({ kind: 'search' });
    m.selectProject('/a');
    expect(watched()).toEqual([{ projectPath: '/a' }]);
    m.selectProject('/b');
    m.setView({ kind: 'skills' });
    m.selectProject('/a');
    expect(watched()).toEqual([{ projectPath: '/a' }, { projectPath: '/b' }, { projectPath: '/a' }]);
  });
});
