import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SPAWN_UNCONFIRMED } from '../api/errors';
import type { AccountSwitchRecord, AccountSwitchSnapshot, AccountSwitchSource } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport, type RecordedCall } from '../test/fakeTransport';
import { accountSnapshot, fakeTerminal, shellConfig, switchRecord, switchSource, verifiedHost } from '../test/shellFixtures';
import { switchResumeArgs } from './accountSwitch';
import { ShellModel } from './model';

let fake: FakeTransport;

const snap = (revision: number, over: Partial<AccountSwitchSnapshot> = {}) => accountSnapshot({ revision, ...over });
const record = (over: Partial<AccountSwitchRecord> = {}) => switchRecord({ mode: 'handoff', targetAccount: 'new@example.com', ...over });
const source = (over: Partial<AccountSwitchSource> = {}) =>
  switchSource({ projectPath: '/a', args: ['--model', 'gemini-pro', '--sandbox'], addDirs: ['/extra'], ...over });
const newHost = () => verifiedHost('new@example.com');

function setup(initial: AccountSwitchSnapshot | null = snap(1)) {
  const term = fakeTerminal();
  const m = new ShellModel(term);
  m.setConfig(shellConfig());
  if (initial) m.account.applySnapshot(initial);
  return { m, term };
}

/** Lets pending promise chains run. */
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

async function call(cmd: string): Promise<RecordedCall> {
  let found: RecordedCall | undefined;
  await vi.waitFor(() => {
    found = fake.calls.find((c) => c.cmd === cmd && !(c as { seen?: boolean }).seen);
    expect(found, `a call of ${cmd}`).toBeTruthy();
  });
  (found as { seen?: boolean }).seen = true;
  return found!;
}

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

/** A regular tab that is running with a session id. */
function liveTab(m: ShellModel, id: string, project = '/a', sessionId = 'sess-1') {
  m.openTab({ project, autoTitle: '修复登录', args: ['--model', 'gemini-pro', '--sandbox'], tabId: id, sessionId, addDirs: ['/extra'] });
  m.ptySpawned(id, 7);
  return m.tab(id)!;
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => setTransport(null));

describe('snapshots', () => {
  it('listens first, then reads the status, and ignores a snapshot not newer than the accepted one', async () => {
    const { m } = setup(null);
    const stop = m.account.watch();
    const status = await call('account_switch_status');
    expect(fake.listenerCount('account-switch-state')).toBe(1);
    fake.emit('account-switch-state', snap(5, { pausedTabIds: ['x'] }));
    status.resolve(snap(4));
    await settle();
    expect(m.queue.snapshot?.revision).toBe(5);
    fake.emit('account-switch-state', snap(5, { pausedTabIds: ['late'] }));
    fake.emit('account-switch-state', snap(3));
    expect(m.queue.snapshot).toMatchObject({ revision: 5, pausedTabIds: ['x'] });
    stop();
    expect(fake.listenerCount('account-switch-state')).toBe(0);
  });

  it('pauses every regular tab until the first snapshot arrives, and shows a failed status read', async () => {
    const { m } = setup(null);
    const tab = liveTab(m, 't1');
    expect(m.queue.isSendPaused(tab)).toBe(true);
    m.account.watch();
    (await call('account_switch_status')).reject('状态读取失败');
    await settle();
    expect(m.account.error).toBe('状态读取失败');
    m.account.retryStatus();
    expect(m.account.error).toBe('');
    (await call('account_switch_status')).resolve(snap(2));
    await settle();
    expect(m.queue.isSendPaused(tab)).toBe(false);
  });

  it('stops the subscription a retry made when the shell goes away', async () => {
    const { m } = setup(null);
    const stop = m.account.watch();
    (await call('account_switch_status')).reject('状态读取失败');
    await settle();
    m.account.retryStatus();
    (await call('account_switch_status')).resolve(snap(1));
    await settle();
    expect(fake.listenerCount('account-switch-state')).toBe(1);
    stop();
    expect(fake.listenerCount('account-switch-state')).toBe(0);
  });

  it('after a restart takes the local copy of a recovery queue and keeps the tab paused until a save succeeds', async () => {
    localStorage.setItem(
      'kovra.accountQueuePending.r1',
      JSON.stringify({ queuedItems: [{ text: 'from copy' }], inFlightItems: ['typed before'] }),
    );
    const { m } = setup(null);
    const tab = liveTab(m, 't1');
    m.account.applySnapshot(snap(1, { recoveries: [{ id: 'r1', pauseReason: 'restart', source: source({ queuedItems: [{ text: 'from native' }] }) }] }));
    expect(m.queue.queue('t1')).toEqual([{ text: 'from copy' }]);
    expect(m.queue.inFlightItems.get('t1')).toEqual(['typed before']);
    expect(m.queue.saveState.get('t1')).toBe('unsaved');
    expect(m.queue.isSendPaused(tab)).toBe(true);

    void m.account.retryQueue('t1');
    const save = await call('account_switch_update_queue');
    expect(save.args).toEqual({ tabId: 't1', recoveryId: 'r1', queuedItems: [{ text: 'from copy' }], inFlightItems: ['typed before'] });
    save.resolve(snap(2));
    await settle();
    expect(m.queue.isSendPaused(m.tab('t1')!)).toBe(false);
    expect(localStorage.getItem('kovra.accountQueuePending.r1')).toBeNull();
  });

  it('keeps only the entries of a local copy that the native side can take back', async () => {
    localStorage.setItem(
      'kovra.accountQueuePending.r1',
      JSON.stringify({ queuedItems: ['bare', null, { text: 7 }, { text: 'ok', sendAt: 5 }, { text: 'bad at', sendAt: 1.5 }, { text: 'plain' }], inFlightItems: [3, 'x'] }),
    );
    const { m } = setup(null);
    liveTab(m, 't1');
    m.account.applySnapshot(snap(1, { recoveries: [{ id: 'r1', pauseReason: 'restart', source: source() }] }));
    expect(m.queue.queue('t1')).toEqual([{ text: 'ok', sendAt: 5 }, { text: 'plain' }]);
    void m.account.retryQueue('t1');
    const save = await call('account_switch_update_queue');
    expect(save.args).toMatchObject({ queuedItems: [{ text: 'ok', sendAt: 5 }, { text: 'plain' }], inFlightItems: ['x'] });
  });

  it('without a local copy takes the source queue and its in-flight text, dropping empty items', () => {
    const { m } = setup(null);
    m.account.applySnapshot(
      snap(1, { recoveries: [{ id: 'r1', pauseReason: null, source: source({ queuedItems: [{ text: 'q' }], inFlightText: 'sending', inFlightItems: ['', 'more'] }) }] }),
    );
    expect(m.queue.queue('t1')).toEqual([{ text: 'q' }]);
    expect(m.queue.inFlightItems.get('t1')).toEqual(['sending', 'more']);
    expect(calls('account_switch_update_queue')).toHaveLength(0);
  });
});

describe('queue saves', () => {
  it('shows a failed save in the panel error, pauses the tab, and the retry saves again', async () => {
    const { m } = setup(snap(1, { recoveries: [{ id: 'r1', pauseReason: 'switching', source: source() }] }));
    liveTab(m, 't1');
    m.queue.append('t1', { text: 'hello' });
    (await call('account_switch_update_queue')).reject('磁盘已满');
    await settle();
    expect(m.account.error).toBe('待发队列未能保存，已暂停发送：磁盘已满');
    expect(m.queue.unsaved.has('t1')).toBe(true);
    expect(JSON.parse(localStorage.getItem('kovra.accountQueuePending.r1')!)).toEqual({ queuedItems: [{ text: 'hello' }], inFlightItems: [] });

    const retry = m.account.retryQueue('t1');
    expect(m.account.busy).toBe(true);
    expect(m.account.error).toBe('');
    (await call('account_switch_update_queue')).resolve(snap(2));
    await retry;
    expect(m.queue.unsaved.has('t1')).toBe(false);
    expect(m.account.busy).toBe(false);
  });
});

describe('panel actions', () => {
  it('refuses a handoff from a tab without a session id and begins nothing', async () => {
    const { m } = setup();
    m.openTab({ project: '/a', autoTitle: '新会话', args: [], tabId: 'n1' });
    m.account.openPanel('/a', 'n1');
    await m.account.begin('handoff', 'new@example.com');
    expect(m.account.error).toBe('原会话尚无会话记录，不能接续。');
    expect(calls('account_switch_begin')).toHaveLength(0);
    expect(calls('account_switch_status')).toHaveLength(1);
  });

  it('begins a handoff with the live queue and in-flight items, pausing tabs while it runs, then saves the queue', async () => {
    const { m } = setup();
    const tab = liveTab(m, 't1');
    m.queue.queues = { t1: [{ text: 'queued' }] };
    m.queue.inFlightItems.set('t1', ['in flight']);
    m.account.openPanel('/a', 't1');
    const run = m.account.begin('handoff', ' new@example.com');
    expect(m.queue.isSendPaused(tab)).toBe(true);
    const begin = await call('account_switch_begin');
    expect(begin.args).toEqual({
      req: {
        mode: 'handoff',
        targetAccount: ' new@example.com',
        forceRelogin: false,
        source: {
          tabId: 't1',
          projectPath: '/a',
          worktreePath: null,
          worktreeBranch: null,
          sessionId: 'sess-1',
          title: '修复登录',
          args: ['--model', 'gemini-pro', '--sandbox'],
          addDirs: ['/extra'],
          queuedItems: [{ text: 'queued' }],
          inFlightText: null,
          inFlightItems: ['in flight'],
        },
      },
    });
    begin.resolve(
      snap(2, {
        active: record({ stage: 'awaiting_exits', source: source() }),
        pausedTabIds: ['t1'],
        recoveries: [{ id: 'sw1', pauseReason: 'switching', source: source() }],
      }),
    );
    const save = await call('account_switch_update_queue');
    expect(save.args).toMatchObject({ tabId: 't1', recoveryId: 'sw1', queuedItems: [{ text: 'queued' }], inFlightItems: ['in flight'] });
    save.resolve(snap(3, { active: record({ stage: 'awaiting_exits', source: source() }), pausedTabIds: ['t1'] }));
    await run;
    expect(m.queue.snapshot?.active?.stage).toBe('awaiting_exits');
  });

  it('begins a login-only switch without a source', async () => {
    const { m } = setup();
    m.account.openPanel('/a');
    const run = m.account.begin('login_only', '');
    const begin = await call('account_switch_begin');
    expect(begin.args).toEqual({ req: { mode: 'login_only', targetAccount: '', forceRelogin: false, source: null } });
    begin.resolve(snap(2, { active: record({ mode: 'login_only', targetAccount: '' }) }));
    await run;
    expect(m.queue.snapshot?.active?.stage).toBe('awaiting_login');
  });

  it('opens the login terminal for the tab the native side names, and closes the panel', async () => {
    const { m } = setup(snap(1, { active: record({ mode: 'login_only', targetAccount: '' }) }));
    m.account.openPanel('/b');
    const run = m.account.openLogin();
    const prepare = await call('account_switch_prepare_login');
    expect(prepare.args!.candidateTabId).toMatch(/^[0-9a-f-]{36}$|^tab-/);
    prepare.resolve({ tabId: 'L1', snapshot: snap(2, { active: record({ mode: 'login_only', targetAccount: '', loginTabId: 'L1', loginTerminalOpened: true }) }) });
    await run;
    expect(m.tab('L1')).toMatchObject({ projectPath: '/b', title: 'agy 账号换登', args: [], accountLogin: true, sessionId: '' });
    expect(m.pendingSpawn.has('L1')).toBe(true);
    expect(m.account.panel).toBeNull();
    expect(m.queue.snapshot?.revision).toBe(2);
  });

  it('jumps to a running login tab of the switch in awaiting_login without a command', async () => {
    const { m } = setup(snap(1, { active: record({ loginTabId: 'L1', loginTerminalOpened: true, source: source() }) }));
    m.openTab({ project: '/a', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawned('L1', 3);
    m.setView({ kind: 'search' });
    m.account.openPanel('/a');
    await m.account.openLogin();
    expect(calls('account_switch_prepare_login')).toHaveLength(0);
    expect(m.view).toEqual({ kind: 'project', path: '/a' });
    expect(m.account.panel).toBeNull();
  });

  it('shows a guard refusal as the panel error and reads the status again', async () => {
    const { m } = setup(snap(1, { active: record() }));
    m.account.openPanel('/a');
    const run = m.account.openLogin();
    (await call('account_switch_prepare_login')).reject('仍有运行中的本机 agy 会话未退出，请先退出受影响会话后再打开官方换登终端。');
    await run;
    expect(m.account.error).toBe('仍有运行中的本机 agy 会话未退出，请先退出受影响会话后再打开官方换登终端。');
    expect(m.account.panel).not.toBeNull();
    expect(calls('account_switch_status')).toHaveLength(1);
  });

  it('shows a spawn refusal of the login tab in the panel', () => {
    const { m } = setup();
    m.openTab({ project: '/a', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawnFailed('L1', '该终端未获启动授权，请通过「agy 账号」面板操作。');
    expect(m.account.error).toBe('该终端未获启动授权，请通过「agy 账号」面板操作。');
  });

  it('runs one action at a time', async () => {
    const { m } = setup(snap(1, { active: record() }));
    const first = m.account.cancel();
    await m.account.confirmLoginOnly();
    expect(calls('account_switch_confirm_login_only')).toHaveLength(0);
    (await call('account_switch_cancel')).resolve(snap(2, { active: record({ stage: 'canceled' }) }));
    await first;
    expect(m.queue.snapshot?.active?.stage).toBe('canceled');
  });

  it('hands over to a new session with the summary as its draft', async () => {
    const src = source({ worktreePath: '/a/wt', worktreeBranch: 'feat' });
    const { m } = setup(snap(1, { active: record({ stage: 'session_inaccessible', source: src }) }));
    m.account.openPanel('/a');
    const run = m.account.handoffNewSession();
    const r = await call('account_switch_handoff_new_session');
    r.resolve({ summary: '交接摘要', snapshot: snap(2, { active: record({ stage: 'completed', source: src }) }) });
    await run;
    const tab = m.tabs.find((t) => t.title === '原会话交接')!;
    expect(tab).toMatchObject({ projectPath: '/a', sessionId: '', args: ['--add-dir', '/extra'], worktreePath: '/a/wt', worktreeBranch: 'feat' });
    expect(m.drafts[tab.id]).toBe('交接摘要');
    expect(m.dialogs.draftEditor).toEqual({ tabId: tab.id });
    expect(m.account.panel).toBeNull();
  });

  it('dismisses and closes the exited login tab', async () => {
    const { m } = setup(snap(1, { active: record({ stage: 'canceled', loginTabId: 'L1' }) }));
    m.openTab({ project: '/a', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawned('L1', 3);
    m.handlePtyExit({ tabId: 'L1', ptyGen: 3, exitCode: 1 });
    const run = m.account.dismiss();
    (await call('account_switch_dismiss')).resolve(snap(3));
    await run;
    expect(m.tab('L1')).toBeUndefined();
    expect(m.account.panel).toBeNull();
  });
});

describe('login status refresh', () => {
  it('runs when the panel opens, keeps the note on a quiet busy reply, and clears it on close', async () => {
    const { m } = setup();
    m.account.openPanel('/a');
    expect(m.account.refreshing).toBe(true);
    (await call('account_switch_refresh_login_status')).resolve({ snapshot: snap(2), error: '官方命令退出码为 1，视为未登录或无法确认' });
    await settle();
    expect(m.account.refreshNote).toBe('官方命令退出码为 1，视为未登录或无法确认');
    void m.account.refreshLoginStatus(true);
    (await call('account_switch_refresh_login_status')).resolve({ snapshot: snap(3), error: 'Error: 正在切换账号，请稍候。' });
    await settle();
    expect(m.account.refreshNote).toBe('官方命令退出码为 1，视为未登录或无法确认');
    void m.account.refreshLoginStatus(false);
    (await call('account_switch_refresh_login_status')).resolve({ snapshot: snap(4), error: null });
    await settle();
    expect(m.account.refreshNote).toBe('');
    expect(m.queue.snapshot?.revision).toBe(4);
    m.account.refreshNote = 'x';
    m.account.closePanel();
    expect(m.account.refreshNote).toBe('');
  });

  it('opens the panel for the login tab when it exits and refreshes quietly', async () => {
    const { m } = setup(snap(1, { active: record({ loginTabId: 'L1', loginTerminalOpened: true }) }));
    m.openTab({ project: '/b', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawned('L1', 4);
    m.handlePtyExit({ tabId: 'L1', ptyGen: 4, exitCode: 0 });
    expect(m.account.panel).toEqual({ projectPath: '/b', tabId: 'L1' });
    const first = await call('account_switch_refresh_login_status');
    first.resolve({ snapshot: snap(2), error: '正在切换账号，请稍候' });
    await settle();
    expect(m.account.refreshNote).toBe('');

    // With the panel already open, a second login tab's exit refreshes again.
    m.openTab({ project: '/b', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L2' });
    m.ptySpawned('L2', 5);
    m.handlePtyExit({ tabId: 'L2', ptyGen: 5, exitCode: 0 });
    expect(m.account.panel).toEqual({ projectPath: '/b', tabId: 'L2' });
    await call('account_switch_refresh_login_status');
  });
});

describe('automatic follow-ups', () => {
  const loggedIn = (revision: number, over: Partial<AccountSwitchRecord> = {}) =>
    snap(revision, {
      hostAccount: newHost(),
      active: record({ source: source(), loginTabId: 'L1', loginTerminalOpened: true, loginExitCode: 0, ...over }),
      pausedTabIds: ['t1'],
    });

  it('closes the ended login tab and resumes the source tab in place once the login is verified', async () => {
    const { m, term } = setup();
    liveTab(m, 't1');
    m.handlePtyExit({ tabId: 't1', ptyGen: 7, exitCode: 0 });
    m.openTab({ project: '/a', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawned('L1', 8);
    m.handlePtyExit({ tabId: 'L1', ptyGen: 8, exitCode: 0 });

    m.account.applySnapshot(loggedIn(2));
    expect(m.tab('L1')).toBeUndefined();
    const prepare = await call('account_switch_prepare_resume');
    expect(term.store.flush).toHaveBeenCalledWith('t1');
    prepare.resolve(loggedIn(3, { stage: 'resuming', resumeTabId: 't1' }));
    await vi.waitFor(() => expect(m.tab('t1')!.localAccountResume).toBe(true));
    expect(m.tab('t1')).toMatchObject({
      args: ['--resume', 'sess-1', '--sandbox', '--model', 'gemini-pro', '--add-dir', '/extra'],
      sessionId: 'sess-1',
      status: 'idle',
      ptyDead: false,
      model: '',
      effort: '',
      contextPct: null,
      remount: 1,
    });
    expect(m.pendingSpawn.has('t1')).toBe(true);

    // The same switch at a higher revision does not resume a second time.
    m.account.applySnapshot(loggedIn(4));
    await settle();
    expect(calls('account_switch_prepare_resume')).toHaveLength(1);
  });

  it.each([
    ['a regular tab still runs', (m: ShellModel) => liveTab(m, 't2', '/b', 'other')],
    [
      "a regular tab's start was left unconfirmed",
      (m: ShellModel) => {
        m.openTab({ project: '/b', autoTitle: '其他', args: [], tabId: 't2', sessionId: 'other' });
        m.ptySpawnFailed('t2', SPAWN_UNCONFIRMED);
      },
    ],
  ])('does not resume while %s', async (_what, other) => {
    const { m } = setup();
    other(m);
    m.account.applySnapshot(loggedIn(2));
    await settle();
    expect(calls('account_switch_prepare_resume')).toHaveLength(0);
  });

  it('resumes after a vault switch that finishes inside the running action', async () => {
    const { m } = setup(snap(1, { hostAccount: newHost(), active: record({ source: source(), stage: 'awaiting_exits' }) }));
    const run = m.account.vaultSwitch('new@example.com', 'handoff');
    const vault = await call('account_vault_switch');
    expect(vault.args).toEqual({ targetEmail: 'new@example.com', mode: 'handoff' });
    vault.resolve(snap(2, { hostAccount: newHost(), active: record({ source: source(), vaultOutcome: 'switched' }) }));
    await run;
    const prepare = await call('account_switch_prepare_resume');
    prepare.resolve(snap(3, { hostAccount: newHost(), active: record({ source: source(), stage: 'resuming' }) }));
    await vi.waitFor(() => expect(m.tab('t1')).toBeDefined());
    expect(m.tab('t1')).toMatchObject({ projectPath: '/a', sessionId: 'sess-1', title: '修复登录', localAccountResume: true });
  });

  it('a completed login-only switch opens a new session only when the project has no live agy tab', async () => {
    const done = (revision: number, id: string, project: string) =>
      snap(revision, { hostAccount: newHost(), active: record({ id, mode: 'login_only', stage: 'completed', source: source({ projectPath: project, addDirs: [] }) }) });
    const { m } = setup();
    liveTab(m, 't1', '/a');
    m.account.applySnapshot(done(2, 'sw1', '/a'));
    await settle();
    expect(m.tabs).toHaveLength(1);

    m.account.applySnapshot(done(3, 'sw2', '/b'));
    await settle();
    expect(m.tabs.map((t) => [t.projectPath, t.title, t.args])).toEqual([
      ['/a', '修复登录', ['--model', 'gemini-pro', '--sandbox']],
      ['/b', '新会话', []],
    ]);
    m.account.applySnapshot(done(4, 'sw2', '/b'));
    await settle();
    expect(m.tabs).toHaveLength(2);
  });
});

describe('quota card', () => {
  it('jumps to a running login tab, else opens the panel for the shown project', async () => {
    const { m } = setup();
    m.setView({ kind: 'project', path: '/b' });
    m.account.openFromQuota();
    expect(m.account.panel).toEqual({ projectPath: '/b' });
    m.account.closePanel();
    m.openTab({ project: '/a', autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: 'L1' });
    m.ptySpawned('L1', 2);
    m.setView({ kind: 'search' });
    m.account.openFromQuota();
    expect(m.account.panel).toBeNull();
    expect(m.view).toEqual({ kind: 'project', path: '/a' });
  });
});

describe('resume arguments', () => {
  it.each([
    [['--model', 'm1', '--effort', 'high', '--mode', 'plan', '--agent', 'rev'], [], ['--resume', 's', '--model', 'm1', '--effort', 'high', '--mode', 'plan', '--agent', 'rev']],
    [['--model', 'tarvik/deepseek', '--sandbox'], [], ['--resume', 's', '--sandbox']],
    [['--mode', '--dangerously-skip-permissions'], [], ['--resume', 's', '--dangerously-skip-permissions']],
    [['--sandbox=strict', '--settings', '/tmp/x.json', '--resume', 'old', '-r', 'old2', '-p', 'hi', '--prompt-interactive', 'yo'], [], ['--resume', 's', '--sandbox=strict']],
    [['--add-dir', '/x', '--add-dir', '/y', '--verbose', '--', '--model', 'after'], ['/y', '/z'], ['--resume', 's', '--add-dir', '/y', '--add-dir', '/z', '--add-dir', '/x']],
  ])('%j with folders %j', (args, addDirs, expected) => {
    expect(switchResumeArgs(source({ sessionId: 's', args, addDirs }))).toEqual(expected);
  });
});
