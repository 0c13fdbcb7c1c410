import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueueItem } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { fakeTerminal, sessionTab, shellConfig } from '../test/shellFixtures';
import { buildResumeArgs, emptyLaunchOptions } from './launch';
import { ShellModel } from './model';
import { PhoneLink, type PhoneHost } from './phone';
import type { SessionTab } from './tabs';

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => setTransport(null));

function fakeHost(tabs: SessionTab[] = [sessionTab()]) {
  const queues: Record<string, QueueItem[]> = {};
  const host = {
    queue: {
      queues,
      queue: vi.fn((id: string) => queues[id] ?? []),
      append: vi.fn(),
      removeAt: vi.fn(),
      clear: vi.fn(),
      isSendPaused: vi.fn(() => false),
      canAutoSend: vi.fn(() => true),
      sendNow: vi.fn(() => Promise.resolve('')),
    },
    tabs: vi.fn(() => tabs),
    tab: vi.fn((id: string) => tabs.find((t) => t.id === id)),
    startNewSession: vi.fn(async () => {}),
    resumeSession: vi.fn(() => 'r1'),
    closeTab: vi.fn(async () => {}),
    reloadConfig: vi.fn(async () => {}),
    sendToTerminal: vi.fn(async () => true),
    snapshotTerminal: vi.fn(async () => 'screen'),
    refitTerminal: vi.fn(),
  };
  return { host, queues, link: new PhoneLink(host satisfies PhoneHost) };
}

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe('requests from the phone', () => {
  // The payloads as the gateway sends them: every text member present, empty when the phone left it out.
  const newPayload = (fields: { model?: string; effort?: string; mode?: string; permissionMode?: string; extraArgs?: string }) =>
    ({ kind: 'new', projectPath: '/p', model: '', effort: '', mode: '', permissionMode: '', extraArgs: '', ...fields }) as const;

  it('starts an agy session with the model, effort, mode word and extra arguments it names', async () => {
    const { host, link } = fakeHost();
    await link.handle(newPayload({ model: 'gemini-pro', effort: 'high', permissionMode: 'acceptEdits', extraArgs: '--a --b' }));
    await link.handle(newPayload({}));
    expect(host.startNewSession.mock.calls).toEqual([
      ['/p', { ...emptyLaunchOptions('agy'), model: 'gemini-pro', effort: 'high', mode: 'accept-edits', extraArgs: '--a --b' }],
      ['/p', emptyLaunchOptions('agy')],
    ]);
  });

  it('prefers the mode over the permission mode, and settles when the new session fails', async () => {
    const { host, link } = fakeHost();
    host.startNewSession.mockRejectedValueOnce(new Error('no project'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(link.handle(newPayload({ mode: 'plan', permissionMode: 'bypassPermissions' }))).resolves.toBeUndefined();
    expect(host.startNewSession).toHaveBeenCalledWith('/p', { ...emptyLaunchOptions('agy'), mode: 'plan' });
    expect(warn).toHaveBeenCalledWith('phone new session failed', expect.any(Error));
  });

  it('resumes a session without a title or sandbox, with the mapped mode (the mode before the permission mode)', async () => {
    const { host, link } = fakeHost();
    const resume = (sessionId: string, mode: string, permissionMode: string) =>
      link.handle({ kind: 'resume', projectPath: '/p', sessionId, mode, permissionMode });
    await resume('s9', '', 'bypassPermissions');
    await resume('s8', 'plan', 'bypassPermissions');
    await resume('s7', '', '');
    expect(host.resumeSession.mock.calls).toEqual([
      ['/p', 's9', '', 'skip-permissions', false],
      ['/p', 's8', '', 'plan', false],
      ['/p', 's7', '', '', false],
    ]);
  });

  it('closes, refits and reloads the configuration', async () => {
    const { host, link } = fakeHost();
    await link.handle({ kind: 'close', tabId: 't1' });
    await link.handle({ kind: 'refit', tabId: 't1' });
    await link.handle({ kind: 'projectAdded', path: '/new' });
    expect(host.closeTab).toHaveBeenCalledWith('t1');
    expect(host.refitTerminal).toHaveBeenCalledWith('t1');
    expect(host.reloadConfig).toHaveBeenCalledTimes(1);
  });

  it('writes an answer to a known tab only, as text and submitted', async () => {
    const { host, link } = fakeHost();
    await link.handle({ kind: 'answer', tabId: 't1', choice: 2 });
    await link.handle({ kind: 'answer', tabId: 't1', choice: null });
    await link.handle({ kind: 'answer', tabId: 'gone', choice: 1 });
    expect(host.sendToTerminal.mock.calls).toEqual([
      ['t1', '2', true],
      ['t1', '', true],
    ]);
  });

  it('sends the terminal snapshot to the asking connection, and nothing for an empty screen', async () => {
    const { host, link } = fakeHost();
    await link.handle({ kind: 'serialize', tabId: 't1', connId: 'c1' });
    expect(calls('mobile_snapshot').map((c) => c.args)).toEqual([{ connId: 'c1', tabId: 't1', data: 'screen' }]);
    host.snapshotTerminal.mockResolvedValueOnce('');
    await link.handle({ kind: 'serialize', tabId: 't1', connId: 'c2' });
    expect(calls('mobile_snapshot')).toHaveLength(1);
  });

  it('queues a text for a known tab, keeping a send time only when it is a number other than 0', async () => {
    const { host, link } = fakeHost();
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: 'later', sendAt: 5000 });
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: 'now', sendAt: null });
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: 'zero', sendAt: 0 });
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: 'untimed' });
    await link.handle({ kind: 'queueAdd', tabId: 'gone', text: 'lost' });
    // An empty text (the gateway's form of a missing one) queues nothing.
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: '', sendAt: 5000 });
    await link.handle({ kind: 'queueAdd', tabId: 't1', text: '' });
    expect(host.queue.append.mock.calls).toEqual([
      ['t1', { text: 'later', sendAt: 5000 }],
      ['t1', { text: 'now' }],
      ['t1', { text: 'zero' }],
      ['t1', { text: 'untimed' }],
    ]);
  });

  it('removes a queued entry by a numeric index only, and clears a queue', async () => {
    const { host, link } = fakeHost();
    await link.handle({ kind: 'queueRemove', tabId: 't1', index: 1 });
    await link.handle({ kind: 'queueRemove', tabId: 't1', index: '1' as unknown as number });
    await link.handle({ kind: 'queueClear', tabId: 't1' });
    expect(host.queue.removeAt.mock.calls).toEqual([['t1', 1]]);
    expect(host.queue.clear).toHaveBeenCalledWith('t1');
  });

  it('sends the first queued entry now only when the tab may send on its own', async () => {
    const { host, queues, link } = fakeHost();
    await link.handle({ kind: 'queueSendNow', tabId: 't1' });
    expect(host.queue.sendNow).not.toHaveBeenCalled();
    const first = { text: 'first' };
    queues.t1 = [first, { text: 'second' }];
    host.queue.isSendPaused.mockReturnValueOnce(true);
    await link.handle({ kind: 'queueSendNow', tabId: 't1' });
    host.queue.canAutoSend.mockReturnValueOnce(false);
    await link.handle({ kind: 'queueSendNow', tabId: 't1' });
    expect(host.queue.sendNow).not.toHaveBeenCalled();
    await link.handle({ kind: 'queueSendNow', tabId: 't1' });
    expect(host.queue.sendNow.mock.calls).toEqual([['t1', 'first', first]]);
    queues.gone = [first];
    await link.handle({ kind: 'queueSendNow', tabId: 'gone' });
    expect(host.queue.sendNow).toHaveBeenCalledTimes(1);
  });
});

describe('publishing', () => {
  it('publishes the sessions and the queues, each again only when it changed', () => {
    const tab = sessionTab({ worktreePath: '/p/wt', worktreeBranch: 'feat' });
    const tabs = [tab];
    const { host, link } = fakeHost(tabs);
    link.publish();
    expect(calls('mobile_publish_sessions').map((c) => c.args)).toEqual([
      {
        sessions: [
          { tabId: 't1', sessionId: 'sess-1', projectPath: '/p', title: '修复登录', status: 'idle', model: '', worktreePath: '/p/wt', worktreeBranch: 'feat' },
        ],
      },
    ]);
    expect(calls('mobile_publish_queues').map((c) => c.args)).toEqual([{ queues: {} }]);
    link.publish();
    expect(calls('mobile_publish_sessions')).toHaveLength(1);
    expect(calls('mobile_publish_queues')).toHaveLength(1);
    host.queue.queues = { t1: [{ text: 'q' }] };
    link.publish();
    expect(calls('mobile_publish_sessions')).toHaveLength(1);
    expect(calls('mobile_publish_queues').map((c) => c.args)).toEqual([{ queues: {} }, { queues: { t1: [{ text: 'q' }] } }]);
    tabs[0] = { ...tab, status: 'working' };
    link.publish();
    expect(calls('mobile_publish_sessions')).toHaveLength(2);
    expect(calls('mobile_publish_queues')).toHaveLength(2);
  });

  it('publishes an unset worktree as empty text', () => {
    const { link } = fakeHost([sessionTab()]);
    link.publish();
    expect(calls('mobile_publish_sessions')[0].args).toMatchObject({ sessions: [{ worktreePath: '', worktreeBranch: '' }] });
  });
});

describe('the shell model and the phone', () => {
  const settings = (over: Record<string, unknown>) => {
    const base = shellConfig();
    return shellConfig({ settings: { ...base.settings, ...over } as typeof base.settings });
  };

  it('publishes on a change only while the phone or the relay is on', () => {
    const m = new ShellModel(fakeTerminal());
    m.setConfig(settings({}));
    m.openTab({ project: '/a', autoTitle: 'one', args: [], tabId: 'x1' });
    expect(calls('mobile_publish_sessions')).toHaveLength(0);
    m.setConfig(settings({ mobileRelayEnabled: true }));
    expect(calls('mobile_publish_sessions').map((c) => (c.args as { sessions: { tabId: string }[] }).sessions.map((s) => s.tabId))).toEqual([['x1']]);
    m.setConfig(settings({ mobileEnabled: true }));
    expect(calls('mobile_publish_sessions')).toHaveLength(1);
  });

  it('carries the requests out on its tabs, queues and terminals', async () => {
    const term = fakeTerminal('shown');
    const m = new ShellModel(term);
    m.setConfig(shellConfig());
    m.openTab({ project: '/a', autoTitle: 'one', args: [], tabId: 'x1' });
    await m.phone.handle({ kind: 'queueAdd', tabId: 'x1', text: 'from phone' });
    await m.phone.handle({ kind: 'queueAdd', tabId: 'x1', text: 'at zero', sendAt: 0 });
    await m.phone.handle({ kind: 'queueAdd', tabId: 'x1', text: '', sendAt: null });
    expect(m.queue.queue('x1')).toEqual([{ text: 'from phone' }, { text: 'at zero' }]);
    await m.phone.handle({ kind: 'answer', tabId: 'x1', choice: 'yes' });
    expect(term.sendToTerminal).toHaveBeenCalledWith('x1', 'yes', true);
    await m.phone.handle({ kind: 'refit', tabId: 'x1' });
    expect(term.refitTerminal).toHaveBeenCalledWith('x1');
    await m.phone.handle({ kind: 'serialize', tabId: 'x1', connId: 'c1' });
    expect(term.snapshotTerminal).toHaveBeenCalledWith('x1');
    expect(calls('mobile_snapshot').map((c) => c.args)).toEqual([{ connId: 'c1', tabId: 'x1', data: 'shown' }]);
    await m.phone.handle({ kind: 'resume', projectPath: '/b', sessionId: 's2', mode: 'plan' });
    expect(m.tabs.find((t) => t.sessionId === 's2')).toMatchObject({ projectPath: '/b', args: buildResumeArgs('s2', 'plan', false) });
    await m.phone.handle({ kind: 'close', tabId: 'x1' });
    expect(m.tab('x1')).toBeUndefined();
  });
});
