// The account switch as the shell runs it: the switch state it follows, the
// account panel, one account action at a time, and the automatic follow-ups
// (closing a finished login tab, starting or resuming the session).
import {
  accountSwitchBackToSource,
  accountSwitchBegin,
  accountSwitchCancel,
  accountSwitchConfirmLoginOnly,
  accountSwitchDismiss,
  accountSwitchHandoffNewSession,
  accountSwitchPrepareLogin,
  accountSwitchPrepareResume,
  accountSwitchRefreshLoginStatus,
  accountSwitchStatus,
  accountVaultSwitch,
} from '../api/commands';
import { errorText, isAccountSwitchBusy } from '../api/errors';
import { onAccountSwitchState } from '../api/events';
import type { AccountSwitchRecord, AccountSwitchSnapshot, AccountSwitchSource, QueueItem, SwitchMode } from '../api/types';
import { isRunning, openRecord, switchResumeArgs, switchVerified, tabSource } from './accountSwitch';
import { buildAgyArgs, emptyLaunchOptions, type LaunchOptions } from './launch';
import type { SendQueue } from './sendQueue';
import { isRegular, type OpenTabOptions, type SessionTab } from './tabs';

/** What the account switch needs of the shell. */
export interface AccountHost {
  readonly queue: SendQueue;
  tabs(): SessionTab[];
  tab(id: string): SessionTab | undefined;
  isSpawnPending(tabId: string): boolean;
  /** The shown project, else the first one. */
  defaultProject(): string | undefined;
  jumpToTab(tabId: string): void;
  openTab(o: OpenTabOptions): string;
  /** Readies an existing tab to spawn again. */
  respawnTab(id: string, args: string[], accountResume: boolean, patch?: Partial<SessionTab>): void;
  restartInPlace(tabId: string): void;
  closeTab(tabId: string): Promise<void>;
  startNewSession(project: string, options: LaunchOptions): Promise<void>;
  /** Gives a tab a draft and opens its draft editor. */
  openDraft(tabId: string, text: string): void;
  flushScrollback(tabId: string): Promise<void>;
  newTabId(): string;
  changed(): void;
}

export class AccountSwitching {
  error = '';
  panel: { projectPath: string; tabId?: string } | null = null;
  refreshing = false;
  refreshNote = '';
  /** Bumped by the panel's retry of the status; the subscription starts again. */
  retries = 0;

  private current: { running: Promise<unknown>; startsSwitch: boolean } | null = null;
  /** The switch whose automatic follow-up already ran. */
  private followedSwitch: string | null = null;
  private followUpAfterAction = false;
  private unlisten: (() => void) | null = null;

  constructor(private readonly host: AccountHost) {}

  /** The running account action, and whether it starts a switch. */
  get action(): { running: Promise<unknown>; startsSwitch: boolean } | null {
    return this.current;
  }

  async loadStatus(): Promise<void> {
    try {
      this.applySnapshot(await accountSwitchStatus());
    } catch (err) {
      this.error = errorText(err);
      this.host.changed();
    }
  }

  /** Listens to `account-switch-state`, then reads the status; returns the unsubscribe. */
  watch(): () => void {
    this.unlisten?.();
    let closed = false;
    let unlisten: (() => void) | null = null;
    const stop = () => {
      closed = true;
      unlisten?.();
      if (this.unlisten === stop) this.unlisten = null;
    };
    this.unlisten = stop;
    onAccountSwitchState((s) => this.applySnapshot(s)).then(
      (u) => {
        if (closed) return u();
        unlisten = u;
        void this.loadStatus();
      },
      (err) => {
        if (closed) return;
        this.error = errorText(err);
        this.host.changed();
      },
    );
    // Ends whichever subscription is current: a retry replaces this one.
    return () => this.unlisten?.();
  }

  /** The panel's "重试读取状态": clears the error and subscribes again. */
  retryStatus(): void {
    this.error = '';
    this.retries++;
    this.watch();
    this.host.changed();
  }

  /** Takes a snapshot newer than the accepted one and runs the automatic follow-ups. */
  applySnapshot(snapshot: AccountSwitchSnapshot): void {
    if (!this.host.queue.applySnapshot(snapshot)) return;
    this.followUps();
  }

  get busy(): boolean {
    return this.current !== null;
  }

  /** Runs one account action at a time; the action applies the snapshots it gets. */
  async run(action: (apply: (s: AccountSwitchSnapshot) => void) => Promise<unknown>, startsSwitch = false): Promise<void> {
    if (this.host.queue.quitting || this.current) return;
    let settle = () => {};
    const running = new Promise<void>((resolve) => (settle = resolve));
    this.current = { running, startsSwitch };
    this.error = '';
    this.host.changed();
    try {
      await action((s) => this.applySnapshot(s));
    } catch (err) {
      this.error = errorText(err);
      void this.loadStatus();
    } finally {
      this.current = null;
      settle();
      this.host.changed();
    }
    if (this.followUpAfterAction) {
      this.followUpAfterAction = false;
      this.followUps();
    }
  }

  retryQueueSaves(): void {
    const ids = [...this.host.queue.saveState.keys()];
    void this.run(() => Promise.all(ids.map((id) => this.host.queue.saveQueue(id))));
  }

  /** `refresh` of the panel; quiet when a login tab ended. */
  async refreshLoginStatus(quiet = false): Promise<void> {
    if (this.host.queue.quitting || this.refreshing) return;
    this.refreshing = true;
    this.host.changed();
    let note: string;
    try {
      const r = await accountSwitchRefreshLoginStatus();
      if (r?.snapshot) this.applySnapshot(r.snapshot);
      note = r?.error ?? '';
    } catch (err) {
      note = errorText(err);
    }
    if (!(quiet && note && isAccountSwitchBusy(note))) this.refreshNote = note;
    this.refreshing = false;
    this.host.changed();
  }

  /** Opens the panel for a project and tab; the login status is read when it was closed. */
  openPanel(projectPath: string, tabId?: string): void {
    const opening = !this.panel;
    this.panel = tabId ? { projectPath, tabId } : { projectPath };
    this.host.changed();
    if (opening) void this.refreshLoginStatus(false);
  }

  closePanel(): void {
    if (!this.panel) return;
    this.panel = null;
    this.refreshNote = '';
    this.host.changed();
  }

  /** The quota card's "切换": a live login tab is shown, else the panel opens for the shown project. */
  openFromQuota(): void {
    const login = this.host.tabs().find((t) => t.accountLogin && isRunning(t));
    if (login) {
      this.host.jumpToTab(login.id);
      return;
    }
    const project = this.host.defaultProject();
    if (project) this.openPanel(project);
  }

  private get activeSwitch(): AccountSwitchRecord | null {
    return this.host.queue.snapshot?.active ?? null;
  }

  /** The panel tab's description, else its recovery's source. */
  private panelTabSource(): AccountSwitchSource | null {
    const id = this.panel?.tabId;
    if (!id) return null;
    const tab = this.host.tab(id);
    if (tab && isRegular(tab)) return tabSource(tab, this.host.queue.queue(id), this.host.queue.inFlightItems.get(id) ?? []);
    return this.host.queue.recoveryFor(id)?.source ?? null;
  }

  /** What the account panel shows besides the snapshot. */
  panelSource(): { source: AccountSwitchSource | null; queue: QueueItem[] } {
    const source = this.activeSwitch?.source ?? this.panelTabSource();
    if (!source) return { source: null, queue: [] };
    const queue = source.tabId in this.host.queue.queues ? this.host.queue.queue(source.tabId) : (source.queuedItems ?? []);
    return { source, queue };
  }

  /** Whether the active switch's login tab still runs. */
  loginRunning(): boolean {
    const id = this.activeSwitch?.loginTabId;
    return !!id && isRunning(this.host.tab(id));
  }

  /** A live regular tab that keeps the switch from resuming (with a reused login only the source counts). */
  private blockingTabLive(a: AccountSwitchRecord): boolean {
    if (a.reusedExistingLogin) return !!a.source && (isRunning(this.host.tab(a.source.tabId)) || this.host.isSpawnPending(a.source.tabId));
    return this.host.tabs().some((t) => isRegular(t) && (isRunning(t) || this.host.isSpawnPending(t.id)));
  }

  /** The handoff source for a begin: the live queue and in-flight items, no in-flight text. */
  private beginSource(): AccountSwitchSource {
    const base = this.panelTabSource();
    if (!base || !base.sessionId?.trim()) throw new Error('原会话尚无会话记录，不能接续。');
    const id = base.tabId;
    return {
      ...base,
      queuedItems: id in this.host.queue.queues ? [...this.host.queue.queue(id)] : [...(base.queuedItems ?? [])],
      inFlightText: null,
      inFlightItems: [...(this.host.queue.inFlightItems.get(id) ?? [])],
    };
  }

  private async beginWith(mode: SwitchMode, target: string, apply: (s: AccountSwitchSnapshot) => void): Promise<void> {
    const source = mode === 'handoff' ? this.beginSource() : null;
    apply(await accountSwitchBegin({ mode, targetAccount: target, forceRelogin: false, source }));
    if (source) await this.host.queue.saveQueue(source.tabId);
  }

  begin(mode: SwitchMode, target: string): Promise<void> {
    return this.run((apply) => this.beginWith(mode, target, apply), true);
  }

  vaultSwitch(targetEmail: string, mode: SwitchMode): Promise<void> {
    return this.run(async (apply) => {
      const open = openRecord(this.host.queue.snapshot);
      if (!open && mode === 'handoff') await this.beginWith(mode, targetEmail, apply);
      const unfinished = openRecord(this.host.queue.snapshot);
      apply(await accountVaultSwitch(targetEmail, unfinished ? unfinished.mode : mode));
    }, true);
  }

  openLogin(): Promise<void> {
    return this.run(async (apply) => {
      const a = this.activeSwitch;
      const project = a?.source?.projectPath || this.panel?.projectPath;
      if (!project) throw new Error('请选择项目后再打开换登终端。');
      const current = a?.loginTabId ? this.host.tab(a.loginTabId) : undefined;
      if (current?.accountLogin && isRunning(current) && a?.stage === 'awaiting_login') {
        this.host.jumpToTab(current.id);
        this.closePanel();
        return;
      }
      const r = await accountSwitchPrepareLogin(this.host.newTabId());
      apply(r.snapshot);
      const existing = this.host.tab(r.tabId);
      if (existing) {
        if (!isRunning(existing) && !this.host.isSpawnPending(existing.id)) this.host.restartInPlace(existing.id);
        this.host.jumpToTab(existing.id);
      } else {
        this.host.openTab({ project, autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: r.tabId });
      }
      this.closePanel();
    });
  }

  /** Restarts the source conversation under the new login. */
  resumeAfterSwitch(): Promise<void> {
    return this.run(async (apply) => {
      const a = this.activeSwitch;
      const src = a?.source;
      if (!a || !src || this.host.isSpawnPending(src.tabId)) return;
      if (this.host.tab(src.tabId)) await this.host.flushScrollback(src.tabId).catch(() => {});
      if (this.activeSwitch?.id !== a.id || this.blockingTabLive(a)) return;
      apply(await accountSwitchPrepareResume());
      const now = this.activeSwitch;
      if (!now || now.id !== a.id || now.stage !== 'resuming') return;
      const args = switchResumeArgs(src);
      const addDirs = [...(src.addDirs ?? [])];
      const worktreePath = src.worktreePath ?? undefined;
      const worktreeBranch = src.worktreeBranch ?? undefined;
      if (this.host.tab(src.tabId)) {
        this.host.respawnTab(src.tabId, args, true, {
          sessionId: src.sessionId,
          worktreePath,
          worktreeBranch,
          addDirs: addDirs.length ? addDirs : undefined,
        });
        this.host.jumpToTab(src.tabId);
      } else {
        this.host.openTab({
          project: src.projectPath,
          sessionId: src.sessionId,
          autoTitle: src.title,
          args,
          tabId: src.tabId,
          localAccountResume: true,
          worktreePath,
          worktreeBranch,
          addDirs,
        });
      }
    });
  }

  confirmLoginOnly(): Promise<void> {
    return this.run(async (apply) => apply(await accountSwitchConfirmLoginOnly()));
  }

  backToSource(sourceEmail: string | null): Promise<void> {
    return this.run(async (apply) => apply(await accountSwitchBackToSource(sourceEmail)));
  }

  cancel(): Promise<void> {
    return this.run(async (apply) => apply(await accountSwitchCancel()));
  }

  dismiss(): Promise<void> {
    return this.run(async (apply) => {
      const loginId = this.activeSwitch?.loginTabId ?? null;
      apply(await accountSwitchDismiss());
      this.closePanel();
      const login = loginId ? this.host.tab(loginId) : undefined;
      if (login && !isRunning(login) && !this.host.isSpawnPending(login.id)) await this.host.closeTab(login.id);
    });
  }

  /** Hands the task over to a new session whose draft is the summary. */
  handoffNewSession(): Promise<void> {
    return this.run(async (apply) => {
      const src = this.activeSwitch?.source ?? null;
      if (src && !(await this.host.queue.saveQueue(src.tabId))) return;
      const r = await accountSwitchHandoffNewSession();
      apply(r.snapshot);
      const project = src?.projectPath || this.panel?.projectPath;
      if (!project) return;
      const addDirs = [...(src?.addDirs ?? [])];
      const id = this.host.openTab({
        project,
        autoTitle: '原会话交接',
        args: buildAgyArgs({ ...emptyLaunchOptions('agy'), addDirs }),
        worktreePath: src?.worktreePath ?? undefined,
        worktreeBranch: src?.worktreeBranch ?? undefined,
        addDirs,
      });
      this.host.openDraft(id, r.summary ?? '');
      this.closePanel();
    });
  }

  retryQueue(tabId: string): Promise<void> {
    return this.run(() => this.host.queue.saveQueue(tabId));
  }

  /** A kept recovery: its source with a switch running, else the panel for its tab. */
  selectRecovery(source: AccountSwitchSource): void {
    if (this.activeSwitch) void this.viewSource(source);
    else this.openPanel(source.projectPath, source.tabId);
  }

  /** Shows the source tab, or opens it dead with its stored output. */
  viewSource(source: AccountSwitchSource): Promise<void> {
    return this.run(async () => {
      if (this.host.tab(source.tabId)) this.host.jumpToTab(source.tabId);
      else
        this.host.openTab({
          project: source.projectPath,
          sessionId: source.sessionId || undefined,
          autoTitle: source.title,
          args: [...(source.args ?? [])],
          tabId: source.tabId,
          startDead: true,
          worktreePath: source.worktreePath ?? undefined,
          worktreeBranch: source.worktreeBranch ?? undefined,
          addDirs: [...(source.addDirs ?? [])],
        });
      this.closePanel();
    });
  }

  jumpFromPanel(tabId: string): void {
    this.host.jumpToTab(tabId);
    this.closePanel();
  }

  /** Closes a finished login tab, then, once per switch, starts or resumes the session. */
  followUps(): void {
    const s = this.host.queue.snapshot;
    const a = s?.active;
    if (!s || !a) return;
    const verified = switchVerified(s);
    const loginTab = a.loginTabId ? this.host.tab(a.loginTabId) : undefined;
    if (loginTab && !a.loginProbing) {
      const loggedIn = a.loginExitCode === 0 && verified && (a.stage === 'awaiting_login' || a.stage === 'paused');
      if ((a.stage === 'completed' || loggedIn || (a.vaultOutcome === 'switched' && verified)) && !isRunning(loginTab) && !this.host.isSpawnPending(loginTab.id))
        void this.host.closeTab(loginTab.id);
    }
    if (this.followedSwitch === a.id || a.loginProbing || a.vaultSwitchInFlight) return;
    if (a.mode === 'login_only' && a.stage === 'completed') {
      this.followedSwitch = a.id;
      const project = a.source?.projectPath || loginTab?.projectPath || this.panel?.projectPath;
      if (!project || this.host.tabs().some((t) => t.projectPath === project && isRegular(t) && (isRunning(t) || this.host.isSpawnPending(t.id)))) return;
      void this.host.startNewSession(project, { ...emptyLaunchOptions('agy'), addDirs: [...(a.source?.addDirs ?? [])] }).catch((err) => {
        this.error = errorText(err);
        this.host.changed();
      });
      return;
    }
    if (a.mode !== 'handoff' || !a.source || !verified || a.stage !== 'awaiting_login') return;
    const loginGone = !loginTab || !isRunning(this.host.tab(loginTab.id));
    if (!(a.vaultOutcome === 'switched' || (a.loginTerminalOpened && a.loginExitCode === 0 && loginGone))) return;
    if (this.blockingTabLive(a)) return;
    if (this.current) {
      this.followUpAfterAction = true;
      return;
    }
    this.followedSwitch = a.id;
    void this.resumeAfterSwitch();
  }
}
