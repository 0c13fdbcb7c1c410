// The phone's side of the sessions: requests from the phone carried out on
// the tabs and their queues, and the sessions and queues published to it.
import { mobilePublishQueues, mobilePublishSessions, mobileSnapshot } from '../api/commands';
import type { MobileInboundPayload, QueueItem } from '../api/types';
import { emptyLaunchOptions, phoneMode, type LaunchOptions } from './launch';
import type { SendQueue } from './sendQueue';
import type { SessionTab } from './tabs';

/** What the phone link needs of the shell. */
export interface PhoneHost {
  readonly queue: Pick<SendQueue, 'queues' | 'queue' | 'append' | 'removeAt' | 'clear' | 'isSendPaused' | 'canAutoSend' | 'sendNow'>;
  tabs(): SessionTab[];
  tab(id: string): SessionTab | undefined;
  startNewSession(project: string, options: LaunchOptions): Promise<void>;
  resumeSession(project: string, sessionId: string, title: string, mode: string, sandbox: boolean): string;
  closeTab(tabId: string): Promise<void>;
  reloadConfig(): Promise<void>;
  sendToTerminal(tabId: string, text: string, submit: boolean): Promise<boolean>;
  snapshotTerminal(tabId: string): Promise<string>;
  refitTerminal(tabId: string): void;
}

export class PhoneLink {
  private lastPublishedSessions = '';
  private lastPublishedQueues = '';

  constructor(private readonly host: PhoneHost) {}

  /** Carries out one request of the phone. The gateway sends every text member, empty when the phone left it out. */
  async handle(p: MobileInboundPayload): Promise<void> {
    const host = this.host;
    switch (p.kind) {
      case 'new':
        await host
          .startNewSession(p.projectPath, {
            ...emptyLaunchOptions('agy'),
            model: p.model ?? '',
            effort: p.effort ?? '',
            mode: phoneMode(p.mode || p.permissionMode),
            extraArgs: p.extraArgs ?? '',
          })
          .catch((err) => console.warn('phone new session failed', err));
        return;
      case 'resume':
        host.resumeSession(p.projectPath, p.sessionId, '', phoneMode(p.mode || p.permissionMode), false);
        return;
      case 'close':
        await host.closeTab(p.tabId);
        return;
      case 'answer': {
        const tab = host.tab(p.tabId);
        if (tab) await host.sendToTerminal(tab.id, String(p.choice ?? ''), true);
        return;
      }
      case 'serialize': {
        const data = await host.snapshotTerminal(p.tabId);
        if (data) mobileSnapshot(p.connId, p.tabId, data).catch(() => {});
        return;
      }
      case 'refit':
        host.refitTerminal(p.tabId);
        return;
      case 'projectAdded':
        await host.reloadConfig();
        return;
      case 'queueAdd':
        // Nothing to send, or no such tab: nothing is queued. A send time of 0 is none.
        if (!p.text || !host.tab(p.tabId)) return;
        host.queue.append(p.tabId, typeof p.sendAt === 'number' && p.sendAt !== 0 ? { text: p.text, sendAt: p.sendAt } : { text: p.text });
        return;
      case 'queueRemove':
        if (typeof p.index === 'number') host.queue.removeAt(p.tabId, p.index);
        return;
      case 'queueClear':
        host.queue.clear(p.tabId);
        return;
      case 'queueSendNow': {
        const tab = host.tab(p.tabId);
        const first = host.queue.queue(p.tabId)[0];
        if (tab && first && !host.queue.isSendPaused(tab) && host.queue.canAutoSend(tab)) void host.queue.sendNow(tab.id, first.text, first);
        return;
      }
    }
  }

  /** Publishes the sessions and the queues, each when it differs from the last one published. */
  publish(): void {
    const sessions = this.host.tabs().map((t) => ({
      tabId: t.id,
      sessionId: t.sessionId,
      projectPath: t.projectPath,
      title: t.title,
      status: t.status,
      model: t.model,
      worktreePath: t.worktreePath ?? '',
      worktreeBranch: t.worktreeBranch ?? '',
    }));
    const sessionsText = JSON.stringify(sessions);
    if (sessionsText !== this.lastPublishedSessions) {
      this.lastPublishedSessions = sessionsText;
      mobilePublishSessions(sessions).catch(() => {});
    }
    const queues: Record<string, QueueItem[]> = this.host.queue.queues;
    const queuesText = JSON.stringify(queues);
    if (queuesText !== this.lastPublishedQueues) {
      this.lastPublishedQueues = queuesText;
      mobilePublishQueues(queues).catch(() => {});
    }
  }
}
