// Projects added and removed from the window, the side drawer of a tab, the
// tab a change review sends to, drafts that grow by appending, and paths
// inserted from the file tree.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { accountSnapshot, fakeTerminal, shellConfig } from '../test/shellFixtures';
import { appendedDraft, REVIEW_DELEGATION_PENDING, REVIEW_TAB_GONE, ShellModel } from './model';
import * as wbx from './workbench';

let fake: FakeTransport;

function model() {
  const term = fakeTerminal();
  const m = new ShellModel(term);
  m.setConfig(shellConfig());
  m.account.applySnapshot(accountSnapshot());
  return { m, term };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  fake = new FakeTransport();
  Object.assign(fake.answers, { pty_kill: null, agent_state_drop: null, scrollback_delete: null, awake_sync: null });
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => setTransport(null));

describe('projects from the window', () => {
  it('adds a folder and shows it', async () => {
    const { m } = model();
    fake.answers.add_project = shellConfig({ projects: [...shellConfig().projects, { path: '/c', name: 'C' }] });
    await m.addProjectFolder('/c');
    expect(fake.calls.find((c) => c.cmd === 'add_project')!.args).toEqual({ path: '/c' });
    expect(m.config!.projects.map((p) => p.path)).toEqual(['/a', '/b', '/c']);
    expect(m.view).toEqual({ kind: 'project', path: '/c' });
  });

  it('rejects with the command error when the folder cannot be added, and changes nothing', async () => {
    const { m } = model();
    m.setView({ kind: 'skills' });
    fake.failures.add_project = '目录不存在';
    await expect(m.addProjectFolder('/gone')).rejects.toBe('目录不存在');
    expect(m.view).toEqual({ kind: 'skills' });
    expect(m.config!.projects).toHaveLength(2);
  });

  it('removes a shown project: its tabs close and the first remaining project shows', async () => {
    const { m } = model();
    const a1 = m.openTab({ project: '/a', autoTitle: 'a1', args: [] });
    const b1 = m.openTab({ project: '/b', autoTitle: 'b1', args: [] });
    m.selectProject('/a');
    fake.answers.remove_project = shellConfig({ projects: [{ path: '/b', name: 'B' }] });
    await m.removeProjectFolder('/a');
    expect(m.tabs.map((t) => t.id)).toEqual([b1]);
    expect(fake.calls.filter((c) => c.cmd === 'pty_kill').map((c) => c.args)).toEqual([{ tabId: a1 }]);
    expect(m.view).toEqual({ kind: 'project', path: '/b' });
  });

  it('removing the last project leaves the first screen', async () => {
    const { m } = model();
    m.setConfig(shellConfig({ projects: [{ path: '/a', name: 'A' }] }));
    m.selectProject('/a');
    fake.answers.remove_project = shellConfig({ projects: [] });
    await m.removeProjectFolder('/a');
    expect(m.view).toEqual({ kind: 'search' });
  });

  it('keeps tabs and view when the removal fails, and says so', async () => {
    const { m } = model();
    const a1 = m.openTab({ project: '/a', autoTitle: 'a1', args: [] });
    fake.failures.remove_project = '计划任务运行中，无法移除项目';
    await expect(m.removeProjectFolder('/a')).rejects.toThrow('移除失败：计划任务运行中，无法移除项目');
    expect(m.tabs.map((t) => t.id)).toEqual([a1]);
    expect(m.view).toEqual({ kind: 'project', path: '/a' });
    expect(m.config!.projects).toHaveLength(2);
  });
});

describe('tab mode', () => {
  it('opens a regular tab on its conversation; login, continuation and external tabs on the terminal', () => {
    const { m } = model();
    const regular = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    expect(m.mode(m.tab(regular)!)).toBe('chat');
    m.setMode(regular, 'terminal');
    expect(m.mode(m.tab(regular)!)).toBe('terminal');
    const others = [
      m.openTab({ project: '/a', autoTitle: 'login', args: [], accountLogin: true }),
      m.openTab({ project: '/a', autoTitle: 'ssh', args: [], continuation: { host: 'h', directory: '/d' } }),
      m.openTab({ project: '/a', autoTitle: 'codex', args: [], engine: 'codex' }),
    ];
    for (const id of others) {
      m.setMode(id, 'chat');
      expect(m.mode(m.tab(id)!)).toBe('terminal');
    }
  });

  it('jumps to a live tab of a session, else opens its record', () => {
    const { m } = model();
    const id = m.openTab({ project: '/a', sessionId: 's1', autoTitle: 'x', args: [] });
    m.setView({ kind: 'artifacts' });
    m.jumpToSession('/a', 's1', '产物来源会话');
    expect(m.view).toEqual({ kind: 'project', path: '/a' });
    expect(m.focusedTab()?.id).toBe(id);
    m.jumpToSession('/a', 's2', '产物来源会话');
    expect(m.dialogs.record).toEqual({ projectPath: '/a', sessionId: 's2', title: 's2', dialogTitle: '产物来源会话' });
  });

  it('fills a live tab’s draft with a referenced file once, in chat mode, and refuses an exited tab', () => {
    const { m } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.setMode(id, 'terminal');
    m.setDraft(id, '先看这里');
    expect(m.fillDraft(id, '', '/a/brain/plan.md')).toBe(true);
    expect(m.fillDraft(id, '', '/a/brain/plan.md')).toBe(true);
    expect(m.references[id]).toEqual([{ label: 'plan.md', content: '/a/brain/plan.md', kind: 'file' }]);
    expect(m.drafts[id]).toBe('先看这里');
    expect(m.mode(m.tab(id)!)).toBe('chat');
    m.tabs = m.tabs.map((t) => ({ ...t, status: 'exited', ptyDead: true }));
    expect(m.fillDraft(id, 'x', '/a/b.md')).toBe(false);
  });
});

describe('drafts', () => {
  it.each([
    ['', '评审', '评审'],
    ['  \n', '评审', '评审'],
    ['先看登录', '评审', '先看登录\n\n评审'],
    ['先看登录\n\n', '评审', '先看登录\n\n评审'],
  ])('appends %j + %j', (draft, text, out) => {
    expect(appendedDraft(draft, text)).toBe(out);
  });

  it('an editor closes with its tab', async () => {
    const { m } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.appendDraft(id, 'x');
    expect(m.dialogs.draftEditor).toEqual({ tabId: id });
    await m.closeTab(id);
    expect(m.dialogs.draftEditor).toBeUndefined();
    expect(m.drafts[id]).toBeUndefined();
  });

  it('reports a delegation draft as submitted before sending, and stops when that fails', async () => {
    const { m } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.drafts = { [id]: '委派的任务' };
    m.delegations = { [id]: { id: 'd1', text: '委派的任务', busy: false } };
    fake.failures.finish_agy_delegation = '委派已过期';
    await expect(m.submit(id, true)).rejects.toBe('委派已过期');
    expect(m.queue.queue(id)).toEqual([]);
    expect(m.delegations[id]).toEqual({ id: 'd1', text: '委派的任务', busy: false });

    delete fake.failures.finish_agy_delegation;
    fake.answers.finish_agy_delegation = null;
    await m.submit(id, true);
    expect(fake.calls.filter((c) => c.cmd === 'finish_agy_delegation').map((c) => c.args)).toEqual([
      { tabId: id, draftId: 'd1', submitted: true },
      { tabId: id, draftId: 'd1', submitted: true },
    ]);
    expect(m.queue.queue(id)).toEqual([{ text: '委派的任务' }]);
    expect(m.delegations[id]).toBeUndefined();
  });
});

describe('the side drawer of a tab', () => {
  it('opens on engineering; a pane action focuses its tab, and the same action on the shown page closes it', () => {
    const { m } = model();
    const a = m.openTab({ project: '/a', autoTitle: 'a', args: [] });
    m.updateWorkbench((wb) => wbx.addPane(wb, []));
    const b = m.openTab({ project: '/a', autoTitle: 'b', args: [] });
    expect(m.focusedTab()?.id).toBe(b);
    m.toggleDrawer();
    expect(m.drawer).toEqual({ open: true, page: 'engineering' });
    expect([m.drawerShows(b, 'engineering'), m.drawerShows(a, 'engineering')]).toEqual([true, false]);
    // The action of the other pane moves the drawer to that tab instead of closing it.
    m.drawerAction(a, 'engineering');
    expect([m.focusedTab()?.id, m.drawer.open]).toEqual([a, true]);
    m.drawerAction(a, 'delegation');
    expect(m.drawer).toEqual({ open: true, page: 'delegation' });
    m.drawerAction(a, 'delegation');
    expect(m.drawer.open).toBe(false);
    m.openDrawerOn(b, 'delegation');
    expect([m.focusedTab()?.id, m.drawer]).toEqual([b, { open: true, page: 'delegation' }]);
  });

  it('keeps a delegation draft for its tab and opens the editor; one for a closed tab is withdrawn at once', async () => {
    const { m } = model();
    fake.answers.finish_agy_delegation = null;
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.offerDelegation(id, { id: 'd1', text: '委派草稿' });
    expect([m.delegations[id], m.drafts[id], m.dialogs.draftEditor]).toEqual([{ id: 'd1', text: '委派草稿', busy: false }, '委派草稿', { tabId: id }]);
    expect(fake.calls.filter((c) => c.cmd === 'finish_agy_delegation')).toHaveLength(0);
    m.offerDelegation('gone', { id: 'd2', text: '迟到的草稿' });
    expect(fake.calls.filter((c) => c.cmd === 'finish_agy_delegation').map((c) => c.args)).toEqual([{ tabId: 'gone', draftId: 'd2', submitted: false }]);
    expect([m.delegations.gone, m.drafts.gone]).toEqual([undefined, undefined]);
  });
});

describe('a change review sends to its own tab', () => {
  function reviewed() {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], sessionId: 's1' });
    m.ptySpawned(id, 3);
    const target = { id, sessionId: 's1', projectPath: '/a' };
    return { m, term, id, target };
  }

  it('queues the notes', () => {
    const { m, id, target } = reviewed();
    m.sendReview(target, '评审意见', 'queue');
    expect(m.queue.queue(id)).toEqual([{ text: '评审意见' }]);
    expect(m.dialogs.draftEditor).toBeUndefined();
  });

  it('appends the notes to the draft, shows the tab and opens the draft editor', () => {
    const { m, id, target } = reviewed();
    m.setView({ kind: 'skills' });
    m.setDraft(id, '我的草稿');
    m.sendReview(target, '评审意见', 'draft');
    expect(m.drafts[id]).toBe('我的草稿\n\n评审意见');
    expect(m.dialogs.draftEditor).toEqual({ tabId: id });
    expect(m.view).toEqual({ kind: 'project', path: '/a' });
    expect(m.section('/a')).toBe('term');
  });

  it.each([
    ['closed', (m: ShellModel, id: string) => void m.closeTab(id)],
    ['exited', (m: ShellModel, id: string) => m.handlePtyExit({ tabId: id, ptyGen: 3, exitCode: 0 })],
    [
      'switched to another session',
      (m: ShellModel, id: string) => m.handleSessionStatus({ tabId: id, ptyGen: 3, sessionId: 's2', cwd: null, state: 'idle' }),
    ],
  ])('refuses when the tab was %s', async (_what, change) => {
    const { m, id, target } = reviewed();
    change(m, id);
    await flush();
    expect(() => m.sendReview(target, '评审意见', 'draft')).toThrow(REVIEW_TAB_GONE);
    expect(() => m.sendReview(target, '评审意见', 'queue')).toThrow(REVIEW_TAB_GONE);
  });

  it('refuses a draft while the tab holds a delegation draft; the queue still takes it', () => {
    const { m, id, target } = reviewed();
    m.delegations = { [id]: { id: 'd1', text: 'x', busy: false } };
    expect(() => m.sendReview(target, '评审意见', 'draft')).toThrow(REVIEW_DELEGATION_PENDING);
    expect(m.drafts[id] ?? '').toBe('');
    m.sendReview(target, '评审意见', 'queue');
    expect(m.queue.queue(id)).toHaveLength(1);
  });
});

describe('a path from the file tree', () => {
  it('is typed into the focused terminal without Enter, or becomes a reference while a draft exists', () => {
    const { m, term } = model();
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [] });
    m.insertPath('"/a/src/main.ts"');
    expect(term.sendToTerminal).toHaveBeenCalledWith(id, '"/a/src/main.ts"', false);
    m.setDraft(id, '看看这个');
    m.insertPath('"/a/docs/shot.png"');
    expect(m.references[id]).toEqual([{ label: 'shot.png', content: '"/a/docs/shot.png"', kind: 'image' }]);
    expect(term.sendToTerminal).toHaveBeenCalledTimes(1);
  });
});

describe('the model list', () => {
  it('is read once, and read again at the next opening after a failure', async () => {
    const { m } = model();
    fake.failures.list_models = 'agy 未安装';
    await m.loadModels();
    expect(m.modelsError).toBe('agy 未安装');
    delete fake.failures.list_models;
    fake.answers.list_models = [{ id: 'gemini-3-pro', displayName: 'Gemini 3 Pro (High)', group: 'native' }];
    await m.loadModels();
    await m.loadModels();
    expect(fake.calls.filter((c) => c.cmd === 'list_models')).toHaveLength(2);
    const id = m.openTab({ project: '/a', autoTitle: 'x', args: [], model: 'gemini-3-pro' });
    expect(m.modelLabel(m.tab(id)!)).toBe('Gemini 3 Pro (High)');
    expect(m.modelLabel({ ...m.tab(id)!, model: '' })).toBe('默认模型');
  });
});
