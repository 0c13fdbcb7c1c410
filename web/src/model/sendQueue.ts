// The tabs' send queues: the single write path with its in-flight guard, the
// pump that writes queued texts once a session is quiet, the persistence of
// queues held by an account-switch recovery, and the quit handshake.
import { accountSwitchUpdateQueue, quitCancel, quitReady } from '../api/commands';
import { errorText } from '../api/errors';
import type { AccountSwitchRecord, AccountSwitchSnapshot, QueueItem, QueueRecovery } from '../api/types';
import { requestQuit } from '../bridge/framework';
import { readAccountQueuePending, removeAccountQueuePending, writeAccountQueuePending } from '../storage/local';
import { isExternal, isRegular, type SessionTab } from './tabs';

export const PUMP_INTERVAL_MS = 600;
export const IN_FLIGHT_HOLD_MS = 700;
export const QUIET_IDLE_MS = 800;
export const QUIET_BUSY_MS = 2500;
export const QUIT_WAIT_MS = 1400;

export const TEXT = {
  returned: '终端状态已变化，已退回待发队列',
  saveFailed: '保存失败，内容留在待发队列，已暂停发送',
  written: '已写入会话终端',
  quitSaving: '正在保存待发队列和终端回放，已停止接收队列修改。',
  quitCancelledNoCopy:
    '待发队列未能保存，已取消退出。可重试保存；再次关闭将放弃这些未保存的修改并退出，重开后会恢复上次已保存的队列。',
  quitCancelledSaved: '已取消退出，待发队列已保存，可重新关闭。',
  quitDropping: '正在退出，放弃没有本地副本的未保存修改。',
  quitUnconfirmed: '有待发队列未确认落盘；仅已写入本地副本的修改可在重开后重试。',
  quitFailed: (error: string) => `未能正常退出，应用保持打开：${error}`,
  quitUnsavedFiles: '预览文件有未保存的修改，放弃并退出？',
  saveError: (error: string) => `待发队列未能保存，已暂停发送：${error}`,
} as const;

export type QueueSaveState = 'saving' | 'unsaved' | 'unprotected';

/** What the queue needs of the shell. */
export interface QueueHost {
  tabs(): SessionTab[];
  isSpawnPending(tabId: string): boolean;
  lastOutput(tabId: string): number;
  /** A running account action, and whether it starts a switch. */
  accountAction(): { running: Promise<unknown>; startsSwitch: boolean } | null;
  setAccountError(text: string): void;
  sendToTerminal(tabId: string, text: string, submit: boolean, gen: number): Promise<boolean>;
  /** Drains the scrollback store (quit handshake). */
  drainScrollback(keepGoing: () => boolean, extra: Promise<unknown>): Promise<void>;
  /** A file preview holds unsaved edits (quit handshake). */
  unsavedFiles(): boolean;
  changed(): void;
  now(): number;
}

interface InFlight {
  sentAt: number;
  writing: boolean;
}

/** An entry of a stored queue copy that the native side can take back. */
const isQueueItem = (x: unknown): x is QueueItem => {
  if (typeof x !== 'object' || x === null) return false;
  const { text, sendAt } = x as { text?: unknown; sendAt?: unknown };
  return typeof text === 'string' && (sendAt === undefined || sendAt === null || (Number.isSafeInteger(sendAt) && (sendAt as number) >= 0));
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class SendQueue {
  queues: Record<string, QueueItem[]> = {};
  readonly inFlight = new Map<string, InFlight>();
  readonly inFlightItems = new Map<string, string[]>();
  readonly saveState = new Map<string, QueueSaveState>();
  readonly unsaved = new Set<string>();
  readonly noLocalCopy = new Set<string>();
  private readonly saveChains = new Map<string, Promise<boolean>>();
  private readonly saveSeq = new Map<string, number>();
  private readonly savesRunning = new Map<string, number>();
  private readonly writes = new Set<Promise<unknown>>();
  snapshot: AccountSwitchSnapshot | null = null;

  quitting = false;
  private quitAttempt: number | null = null;
  private laterAttempt: number | null = null;
  private cancelledForNoCopy = false;
  /** The user is asked whether the unsaved edits of file previews may go with the quit. */
  filesQuestion = false;
  private filesLeft = false;
  notice = '';
  private pumpTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly host: QueueHost) {}

  start(): void {
    if (this.pumpTimer === null) this.pumpTimer = setInterval(() => this.pump(), PUMP_INTERVAL_MS);
  }

  stop(): void {
    if (this.pumpTimer !== null) clearInterval(this.pumpTimer);
    this.pumpTimer = null;
  }

  private tab(id: string): SessionTab | undefined {
    return this.host.tabs().find((t) => t.id === id);
  }

  queue(tabId: string): QueueItem[] {
    return this.queues[tabId] ?? [];
  }

  recoveryFor(tabId: string): QueueRecovery | undefined {
    return (this.snapshot?.recoveries ?? []).find((r) => r.source?.tabId === tabId);
  }

  private activeSwitch(): AccountSwitchRecord | null {
    return this.snapshot?.active ?? null;
  }

  // Pausing and permission to write

  isSendPaused(tab: SessionTab): boolean {
    if (!isRegular(tab)) return false;
    if (!this.snapshot) return true;
    if (this.host.accountAction()?.startsSwitch) return true;
    if (this.snapshot.pausedTabIds?.includes(tab.id)) return true;
    if (this.unsaved.has(tab.id)) return true;
    const active = this.activeSwitch();
    if (active && active.stage !== 'completed' && active.stage !== 'canceled' && !active.reusedExistingLogin) return true;
    return false;
  }

  canAutoSend(tab: SessionTab): boolean {
    if (this.quitting || tab.accountLogin || isExternal(tab)) return false;
    if (tab.ptyDead || tab.status === 'exited' || tab.status === 'attention') return false;
    if (this.isSendPaused(tab) || !tab.ptyGen || this.host.isSpawnPending(tab.id)) return false;
    if ((this.savesRunning.get(tab.id) ?? 0) > 0) return false;
    if (tab.localAccountResume && (tab.readyGen !== tab.ptyGen || tab.status !== 'idle')) return false;
    const quiet = this.host.now() - this.host.lastOutput(tab.id);
    return quiet > (tab.status === 'idle' ? QUIET_IDLE_MS : QUIET_BUSY_MS);
  }

  canApplicationWrite(tabId: string, gen: number): boolean {
    const tab = this.tab(tabId);
    if (this.quitting || !tab || tab.accountLogin || isExternal(tab)) return false;
    if (tab.ptyDead || tab.status === 'exited' || tab.ptyGen !== gen) return false;
    if (this.host.isSpawnPending(tabId) || this.isSendPaused(tab)) return false;
    if (tab.localAccountResume && tab.readyGen !== gen) return false;
    return true;
  }

  // Changes of the queues

  /** Applies a change; while quitting a persisted change is dropped unless forced. */
  setQueues(change: (queues: Record<string, QueueItem[]>) => Record<string, QueueItem[]>, persist = true, force = false): void {
    if (this.quitting && persist && !force) return;
    const before = this.queues;
    const after = change({ ...before });
    this.queues = after;
    if (persist) {
      const ids = new Set([...Object.keys(before), ...Object.keys(after)]);
      for (const id of ids) if (before[id] !== after[id]) void this.saveQueue(id);
    }
    this.host.changed();
  }

  append(tabId: string, item: QueueItem, persist = true): void {
    this.setQueues((q) => ({ ...q, [tabId]: [...(q[tabId] ?? []), item] }), persist);
  }

  removeAt(tabId: string, index: number): void {
    this.setQueues((q) => ({ ...q, [tabId]: (q[tabId] ?? []).filter((_, i) => i !== index) }));
  }

  clear(tabId: string): void {
    this.setQueues((q) => ({ ...q, [tabId]: [] }));
  }

  /** The entry is sent as soon as the session is free, without its time. */
  unschedule(tabId: string, index: number): void {
    this.setQueues((q) => ({ ...q, [tabId]: (q[tabId] ?? []).map((item, i) => (i === index ? { text: item.text } : item)) }));
  }

  /** The tab is gone: its queue and in-flight state go unless a recovery holds them. */
  forget(tabId: string, keepQueue: boolean): void {
    this.inFlight.delete(tabId);
    if (keepQueue) return;
    this.inFlightItems.delete(tabId);
    if (tabId in this.queues) {
      const { [tabId]: _gone, ...rest } = this.queues;
      this.queues = rest;
    }
    this.saveState.delete(tabId);
    this.unsaved.delete(tabId);
    this.noLocalCopy.delete(tabId);
  }

  // Writing

  /**
   * Writes `text` with Enter now when the tab can take it; false when
   * nothing was written at once (the text is queued when no item was given).
   */
  sendNow(tabId: string, text: string, item?: QueueItem): false | Promise<string> {
    const tab = this.tab(tabId);
    if (this.quitting || !tab || tab.accountLogin) return false;
    if (!tab.ptyGen || !this.canAutoSend(tab) || this.inFlight.has(tabId)) {
      if (!item) this.append(tabId, { text });
      return false;
    }
    const gen = tab.ptyGen;
    const record: InFlight = { sentAt: this.host.now(), writing: true };
    this.inFlight.set(tabId, record);
    const previous = this.inFlightItems.get(tabId) ?? [];
    this.inFlightItems.set(tabId, [...previous, text]);
    let position = -1;
    if (item) {
      position = this.queue(tabId).indexOf(item);
      if (position >= 0) this.setQueues((q) => ({ ...q, [tabId]: q[tabId].filter((x) => x !== item) }), false);
    }
    let run: Promise<string> | null = null;
    run = (async () => {
      try {
        const saved = await this.saveQueue(tabId);
        if (!saved || !this.canApplicationWrite(tabId, gen)) {
          this.inFlightItems.set(tabId, previous);
          const back = item ?? { text };
          this.setQueues(
            (q) => {
              const list = [...(q[tabId] ?? [])];
              list.splice(position >= 0 ? Math.min(position, list.length) : list.length, 0, back);
              return { ...q, [tabId]: list };
            },
            true,
            true,
          );
          return saved ? TEXT.returned : TEXT.saveFailed;
        }
        const wrote = await this.host.sendToTerminal(tabId, text, true, gen);
        return wrote ? TEXT.written : '';
      } finally {
        record.writing = false;
        if (run) this.writes.delete(run);
        this.host.changed();
      }
    })();
    this.writes.add(run);
    return run;
  }

  /** One tick: at most one due entry per tab. */
  pump(): void {
    const now = this.host.now();
    for (const tab of this.host.tabs()) {
      const record = this.inFlight.get(tab.id);
      if (record) {
        if (record.writing || now - record.sentAt < IN_FLIGHT_HOLD_MS) continue;
        this.inFlight.delete(tab.id);
      }
      const list = this.queue(tab.id);
      if (list.length === 0 || !this.canAutoSend(tab)) continue;
      const entry = this.recoveryFor(tab.id) ? list[0] : list.find((i) => !i.sendAt || i.sendAt <= now);
      if (entry && (!entry.sendAt || entry.sendAt <= now)) void this.sendNow(tab.id, entry.text, entry);
    }
  }

  // Persistence of queues held by a recovery

  saveQueue(tabId: string): Promise<boolean> {
    const recovery = this.recoveryFor(tabId);
    if (!recovery) return Promise.resolve(true);
    const queuedItems = [...this.queue(tabId)];
    const inFlightItems = [...(this.inFlightItems.get(tabId) ?? [])];
    if (writeAccountQueuePending(recovery.id, { queuedItems, inFlightItems })) this.localCopyWritten(tabId);
    else this.noLocalCopy.add(tabId);
    this.saveState.set(tabId, this.noLocalCopy.has(tabId) ? 'unprotected' : 'saving');
    this.savesRunning.set(tabId, (this.savesRunning.get(tabId) ?? 0) + 1);
    const seq = (this.saveSeq.get(tabId) ?? 0) + 1;
    this.saveSeq.set(tabId, seq);
    const previous = this.saveChains.get(tabId) ?? Promise.resolve(true);
    const run = previous
      .catch(() => false)
      .then(() => accountSwitchUpdateQueue(tabId, recovery.id, queuedItems, inFlightItems))
      .then(
        () => true,
        (err) => {
          this.unsaved.add(tabId);
          if (this.saveSeq.get(tabId) === seq) this.host.setAccountError(TEXT.saveError(errorText(err)));
          return false;
        },
      )
      .then((ok) => {
        this.savesRunning.set(tabId, (this.savesRunning.get(tabId) ?? 1) - 1);
        if (this.saveSeq.get(tabId) === seq) {
          if (ok) {
            this.unsaved.delete(tabId);
            this.localCopyWritten(tabId);
            removeAccountQueuePending(recovery.id);
            this.saveState.delete(tabId);
          } else {
            this.saveState.set(tabId, this.noLocalCopy.has(tabId) ? 'unprotected' : 'unsaved');
          }
        }
        this.host.changed();
        return ok;
      });
    this.saveChains.set(tabId, run);
    this.host.changed();
    return run;
  }

  private localCopyWritten(tabId: string): void {
    this.noLocalCopy.delete(tabId);
    if (this.noLocalCopy.size === 0 && this.cancelledForNoCopy && this.notice === TEXT.quitCancelledNoCopy) this.notice = '';
  }

  private anySaveRunning(): boolean {
    return [...this.savesRunning.values()].some((n) => n > 0);
  }

  // Account-switch snapshots

  /** Takes a newer snapshot and restores the queues its recoveries hold. False when it was stale. */
  applySnapshot(snapshot: AccountSwitchSnapshot): boolean {
    if (this.snapshot && !(snapshot.revision > this.snapshot.revision)) return false;
    for (const recovery of snapshot.recoveries ?? []) {
      const tabId = recovery.source?.tabId;
      if (!tabId) continue;
      if (!(tabId in this.queues)) {
        const copy = readAccountQueuePending(recovery.id);
        if (copy) {
          this.unsaved.add(tabId);
          this.saveState.set(tabId, 'unsaved');
          this.inFlightItems.set(tabId, copy.inFlightItems.filter((x): x is string => typeof x === 'string'));
          this.queues = { ...this.queues, [tabId]: copy.queuedItems.filter(isQueueItem) };
        } else {
          this.queues = { ...this.queues, [tabId]: [...(recovery.source.queuedItems ?? [])] };
        }
      }
      if (!this.inFlightItems.has(tabId)) {
        const items = [recovery.source.inFlightText ?? '', ...(recovery.source.inFlightItems ?? [])].filter((x) => !!x);
        this.inFlightItems.set(tabId, items);
      }
    }
    this.snapshot = snapshot;
    this.host.changed();
    return true;
  }

  // Quit handshake

  async handleQuitting(attempt: number): Promise<void> {
    if (attempt === this.quitAttempt) return;
    if (this.quitting) {
      this.laterAttempt = attempt;
      return;
    }
    if (this.host.unsavedFiles() && !this.filesLeft) {
      // The answer may take longer than the native side waits for this
      // attempt: it stays open, and leaving the edits quits anew.
      this.filesQuestion = true;
      this.host.changed();
      await quitCancel(attempt).catch(() => {});
      return;
    }
    this.filesLeft = false;
    this.quitting = true;
    this.quitAttempt = attempt;
    const cancelledBefore = this.cancelledForNoCopy;
    this.cancelledForNoCopy = false;
    this.notice = TEXT.quitSaving;
    this.host.changed();
    try {
      let timedOut = false;
      const timer = sleep(QUIT_WAIT_MS).then(() => {
        timedOut = true;
      });
      await Promise.race([this.host.drainScrollback(() => !timedOut, this.idle(() => !timedOut)), timer]);
      timedOut = true;
      for (const [tabId, running] of this.savesRunning) {
        if (running <= 0) continue;
        this.unsaved.add(tabId);
        if (this.saveState.get(tabId) === 'saving') this.saveState.set(tabId, 'unsaved');
      }
      if (this.noLocalCopy.size > 0 && !cancelledBefore) {
        await this.cancelAttempts(attempt);
        this.quitting = false;
        this.quitAttempt = null;
        this.cancelledForNoCopy = this.noLocalCopy.size > 0;
        this.notice = this.cancelledForNoCopy ? TEXT.quitCancelledNoCopy : TEXT.quitCancelledSaved;
        this.host.changed();
        return;
      }
      if (this.unsaved.size > 0) this.notice = this.noLocalCopy.size > 0 ? TEXT.quitDropping : TEXT.quitUnconfirmed;
      this.host.changed();
      await quitReady(attempt);
    } catch (err) {
      await this.cancelAttempts(attempt);
      this.quitAttempt = null;
      this.quitting = false;
      this.notice = TEXT.quitFailed(errorText(err));
      this.host.changed();
    }
  }

  /** The answer to `filesQuestion`: true quits, leaving the unsaved file edits. */
  async answerFilesQuestion(leave: boolean): Promise<void> {
    this.filesQuestion = false;
    this.filesLeft = leave;
    this.host.changed();
    if (!leave) return;
    try {
      await requestQuit();
    } catch (err) {
      this.filesLeft = false;
      this.notice = TEXT.quitFailed(errorText(err));
      this.host.changed();
    }
  }

  private async cancelAttempts(attempt: number): Promise<void> {
    const later = this.laterAttempt;
    this.laterAttempt = null;
    await quitCancel(attempt).catch(() => {});
    if (later !== null && later !== attempt) await quitCancel(later).catch(() => {});
  }

  /** Settles once no queue save, write or account action is pending (repeating while new ones appear). */
  private async idle(keepGoing: () => boolean): Promise<void> {
    while (keepGoing()) {
      const waits: Promise<unknown>[] = [...this.saveChains.values(), ...this.writes];
      const action = this.host.accountAction();
      if (action) waits.push(action.running);
      if (waits.length === 0 || (!this.anySaveRunning() && this.writes.size === 0 && !action)) return;
      await Promise.allSettled(waits);
    }
  }
}
