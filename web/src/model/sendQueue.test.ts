import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountSwitchSource } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { accountSnapshot, sessionTab, switchSource } from '../test/shellFixtures';
import { QUIT_WAIT_MS, SendQueue, TEXT, type QueueHost } from './sendQueue';
import type { SessionTab } from './tabs';

let fake: FakeTransport;

const baseTab = (over: Partial<SessionTab> = {}) => sessionTab({ sessionId: 's1', autoTitle: 'x', title: 'x', ...over });
const snapshot = accountSnapshot;
const source = (over: Partial<AccountSwitchSource> = {}) => switchSource({ sessionId: 's1', title: 'x', ...over });

function setup(tabs: SessionTab[]) {
  const state = { tabs, lastOutput: Date.now(), unsavedFiles: false };
  const sent: { tabId: string; text: string; gen: number; at: number }[] = [];
  const host: QueueHost = {
    tabs: () => state.tabs,
    isSpawnPending: () => false,
    lastOutput: () => state.lastOutput,
    accountAction: () => null,
    setAccountError: vi.fn(),
    sendToTerminal: async (tabId, text, _submit, gen) => {
      sent.push({ tabId, text, gen, at: Date.now() });
      return true;
    },
    drainScrollback: async (_keep, extra) => {
      await extra;
    },
    unsavedFiles: () => state.unsavedFiles,
    changed: () => {},
    now: () => Date.now(),
  };
  const q = new SendQueue(host);
  return { q, state, sent, host };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
});

describe('queue pump', () => {
  it('sends two entries of an idle tab in two ticks, 700 ms apart, after 800 ms of quiet', async () => {
    const { q, sent } = setup([baseTab()]);
    q.applySnapshot(snapshot());
    const t0 = Date.now();
    q.setQueues(() => ({ t1: [{ text: 'a' }, { text: 'b' }] }));
    q.start();
    await vi.advanceTimersByTimeAsync(3000);
    q.stop();
    expect(sent.map((s) => [s.text, s.at - t0])).toEqual([
      ['a', 1200],
      ['b', 2400],
    ]);
    expect(q.queue('t1')).toEqual([]);
    expect(q.inFlightItems.get('t1')).toEqual(['a', 'b']);
  });

  it('waits 2.5 s of quiet for a working tab', async () => {
    const { q, sent } = setup([baseTab({ status: 'working' })]);
    q.applySnapshot(snapshot());
    const t0 = Date.now();
    q.setQueues(() => ({ t1: [{ text: 'a' }] }));
    q.start();
    await vi.advanceTimersByTimeAsync(4000);
    q.stop();
    expect(sent.map((s) => s.at - t0)).toEqual([3000]);
  });

  it('lets an entry without sendAt overtake a scheduled one, except under a recovery', async () => {
    const future = Date.now() + 60_000;
    const { q, sent } = setup([baseTab()]);
    q.applySnapshot(snapshot());
    q.setQueues(() => ({ t1: [{ text: 'later', sendAt: future }, { text: 'now' }] }));
    await vi.advanceTimersByTimeAsync(1000);
    q.pump();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.text)).toEqual(['now']);

    const r = setup([baseTab({ id: 't2' })]);
    fake.answers.account_switch_update_queue = snapshot();
    r.q.applySnapshot(snapshot({ recoveries: [{ id: 'r1', pauseReason: '', source: source({ tabId: 't2', queuedItems: [{ text: 'later', sendAt: future }, { text: 'now' }] }) }] }));
    await vi.advanceTimersByTimeAsync(1000);
    r.q.pump();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sent).toEqual([]);
  });

  it('sends nothing to a paused, dead or waiting tab, nor before the first account snapshot', async () => {
    const { q, sent, state } = setup([baseTab()]);
    q.setQueues(() => ({ t1: [{ text: 'a' }] }));
    await vi.advanceTimersByTimeAsync(1000);
    q.pump();
    expect(q.canApplicationWrite('t1', 1)).toBe(false);
    q.applySnapshot(snapshot({ pausedTabIds: ['t1'] }));
    q.pump();
    for (const over of [{ status: 'attention' as const }, { ptyDead: true }, { ptyGen: undefined }]) {
      state.tabs = [baseTab(over)];
      q.pump();
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([]);
    expect(q.applySnapshot(snapshot({ revision: 1 }))).toBe(false);
    expect(q.applySnapshot(snapshot({ revision: 2 }))).toBe(true);
    state.tabs = [baseTab()];
    q.pump();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((s) => s.text)).toEqual(['a']);
  });
});

describe('sendNow', () => {
  it('queues the text when the tab cannot take it now', () => {
    const { q } = setup([baseTab({ status: 'working' })]);
    q.applySnapshot(snapshot());
    expect(q.sendNow('t1', 'hello')).toBe(false);
    expect(q.queue('t1')).toEqual([{ text: 'hello' }]);
  });

  it('puts the text back at its place when the generation changed while saving', async () => {
    const rec = { id: 'r1', pauseReason: '', source: source({ queuedItems: [{ text: 'first' }, { text: 'second' }] }) };
    const { q, state, sent } = setup([baseTab()]);
    q.applySnapshot(snapshot({ recoveries: [rec] }));
    await vi.advanceTimersByTimeAsync(1000);
    const item = q.queue('t1')[0];
    const result = q.sendNow('t1', item.text, item) as Promise<string>;
    expect(q.queue('t1').map((i) => i.text)).toEqual(['second']);
    await vi.advanceTimersByTimeAsync(0);
    const save = fake.calls.find((c) => c.cmd === 'account_switch_update_queue')!;
    expect(save.args).toEqual({ tabId: 't1', recoveryId: 'r1', queuedItems: [{ text: 'second' }], inFlightItems: ['first'] });
    state.tabs = [baseTab({ ptyGen: 2 })];
    save.resolve(snapshot());
    expect(await result).toBe(TEXT.returned);
    expect(q.queue('t1').map((i) => i.text)).toEqual(['first', 'second']);
    expect(q.inFlightItems.get('t1')).toEqual([]);
    expect(sent).toEqual([]);
  });

  it('pauses the tab and keeps the text when the save fails', async () => {
    const rec = { id: 'r1', pauseReason: '', source: source() };
    const { q, host } = setup([baseTab()]);
    q.applySnapshot(snapshot({ recoveries: [rec] }));
    await vi.advanceTimersByTimeAsync(1000);
    fake.failures.account_switch_update_queue = '磁盘已满';
    const result = q.sendNow('t1', 'x') as Promise<string>;
    expect(await result).toBe(TEXT.saveFailed);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue('t1')).toEqual([{ text: 'x' }]);
    expect(q.isSendPaused(baseTab())).toBe(true);
    expect(q.saveState.get('t1')).toBe('unsaved');
    expect(host.setAccountError).toHaveBeenCalledWith('待发队列未能保存，已暂停发送：磁盘已满');
    expect(localStorage.getItem('kovra.accountQueuePending.r1')).toBe(JSON.stringify({ queuedItems: [{ text: 'x' }], inFlightItems: [] }));
  });
});

describe('quit handshake', () => {
  it('answers quit_ready at once when nothing is pending', async () => {
    const { q } = setup([baseTab()]);
    fake.answers.quit_ready = null;
    await q.handleQuitting(4);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([['quit_ready', { attemptId: 4 }]]);
    expect(q.quitting).toBe(true);
    q.setQueues(() => ({ t1: [{ text: 'ignored' }] }));
    expect(q.queue('t1')).toEqual([]);
  });

  it('cancels after 1.4 s when a save hangs without a local copy, and quits on the second close', async () => {
    const rec = { id: 'r1', pauseReason: '', source: source() };
    const { q } = setup([baseTab()]);
    q.applySnapshot(snapshot({ recoveries: [rec] }));
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    q.append('t1', { text: 'unsaved text' });
    setItem.mockRestore();
    expect(q.saveState.get('t1')).toBe('unprotected');
    fake.answers.quit_cancel = null;
    fake.answers.quit_ready = null;

    const first = q.handleQuitting(7);
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_MS - 10);
    expect(fake.calls.filter((c) => c.cmd.startsWith('quit_'))).toEqual([]);
    expect(q.notice).toBe(TEXT.quitSaving);
    await vi.advanceTimersByTimeAsync(10);
    await first;
    expect(fake.calls.filter((c) => c.cmd.startsWith('quit_')).map((c) => [c.cmd, c.args])).toEqual([['quit_cancel', { attemptId: 7 }]]);
    expect(q.quitting).toBe(false);
    expect(q.notice).toBe(TEXT.quitCancelledNoCopy);

    const second = q.handleQuitting(8);
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_MS);
    await second;
    expect(fake.calls.filter((c) => c.cmd.startsWith('quit_')).map((c) => [c.cmd, c.args])).toEqual([
      ['quit_cancel', { attemptId: 7 }],
      ['quit_ready', { attemptId: 8 }],
    ]);
    expect(q.notice).toBe(TEXT.quitDropping);
  });

  it('keeps asking about unsaved file edits while the new quit cannot be started', async () => {
    const { q, state } = setup([baseTab()]);
    state.unsavedFiles = true;
    fake.answers.quit_cancel = null;
    fake.answers.quit_ready = null;
    fake.failures['plugin:app|quit'] = '窗口已关闭';
    await q.handleQuitting(1);
    expect(q.filesQuestion).toBe(true);
    await q.answerFilesQuestion(true);
    expect(q.notice).toBe('未能正常退出，应用保持打开：窗口已关闭');
    await q.handleQuitting(2);
    expect(q.filesQuestion).toBe(true);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['quit_cancel', { attemptId: 1 }],
      ['plugin:app|quit', {}],
      ['quit_cancel', { attemptId: 2 }],
    ]);
  });

  it('notes a later attempt while one runs and cancels both on failure', async () => {
    const { q } = setup([baseTab()]);
    fake.failures.quit_ready = '本次退出请求已失效。';
    fake.answers.quit_cancel = null;
    const first = q.handleQuitting(1);
    await q.handleQuitting(1);
    await q.handleQuitting(2);
    await first;
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['quit_ready', { attemptId: 1 }],
      ['quit_cancel', { attemptId: 1 }],
      ['quit_cancel', { attemptId: 2 }],
    ]);
    expect(q.notice).toBe('未能正常退出，应用保持打开：本次退出请求已失效。');
    expect(q.quitting).toBe(false);
  });
});
