// The application shell's state outside React: configuration, the view, the
// session tabs, the workbench, event routing and the send queue. The view
// subscribes to it and renders its current state.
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
  agentStateDrop,
  awakeSync,
  finishAgyDelegation,
  getConfig,
  gitWorktreeCreate,
  mobilePublishQueues,
  mobilePublishSessions,
  mobileSnapshot,
  ptyKill,
  ptySpawn,
  scrollbackGc,
  sessionMeta,
  takePendingOpen,
} from '../api/commands';
import { errorText, isAccountSwitchBusy } from '../api/errors';
import { onAccountSwitchState } from '../api/events';
import type {
  AccountSwitchRecord,
  AccountSwitchSnapshot,
  AccountSwitchSource,
  Config,
  MobileInboundPayload,
  PendingOpen,
  PtyDataPayload,
  PtyExitPayload,
  QueueItem,
  SessionStatusPayload,
  SwitchMode,
} from '../api/types';
import { readDefaultEngine, readWorktreeUnread, writeWorktreeUnread, type UnreadMark } from '../storage/local';
import * as terminal from '../terminal/registry';
import { quotePaths } from '../terminal/quote';
import {
  buildAgyArgs,
  buildResumeArgs,
  emptyLaunchOptions,
  ENGINE_LABELS,
  phoneMode,
  routeSwitchArgs,
  type LaunchOptions,
} from './launch';
import { isRunning, openRecord, switchResumeArgs, switchVerified, tabSource } from './accountSwitch';
import { SendQueue, type QueueHost } from './sendQueue';
import {
  folderKey,
  isExternal,
  isRegular,
  shownTitle,
  tabFolder,
  type ContinuationInfo,
  type PendingDecision,
  type SessionTab,
  type Subagent,
} from './tabs';
import type { AppView, ProjectSection, TabMode } from './views';
import * as wbx from './workbench';
import type { Workbench } from './workbench';

export const ROUTE_SWITCH_HOLD_MS = 1500;
export const NOTICE_MS = 4500;

export interface OpenTabOptions {
  project: string;
  sessionId?: string;
  autoTitle: string;
  args: string[];
  model?: string;
  effort?: string;
  tabId?: string;
  startDead?: boolean;
  engine?: SessionTab['engine'];
  accountLogin?: boolean;
  localAccountResume?: boolean;
  continuation?: ContinuationInfo;
  worktreePath?: string;
  worktreeBranch?: string;
  addDirs?: string[];
}

/** A tab as it opens, before its process reports anything: idle, or exited when it starts dead. */
export function openingTab(o: OpenTabOptions, id: string, now: number, titleOverrides?: Record<string, string>): SessionTab {
  const autoTitle = o.autoTitle;
  const sessionId = o.sessionId ?? '';
  return {
    id,
    projectPath: o.project,
    sessionId,
    autoTitle,
    title: shownTitle(autoTitle, sessionId, titleOverrides),
    status: o.startDead ? 'exited' : 'idle',
    statusSince: now,
    ptyDead: !!o.startDead,
    unread: false,
    lastNotice: '',
    subagents: [],
    bgTasks: 0,
    waitingKind: '',
    decision: null,
    interrupted: false,
    thinking: false,
    model: o.model ?? '',
    effort: o.effort ?? '',
    contextPct: null,
    args: o.args,
    engine: o.engine,
    accountLogin: o.accountLogin,
    localAccountResume: o.localAccountResume,
    continuation: o.continuation,
    worktreePath: o.worktreePath,
    worktreeBranch: o.worktreeBranch,
    addDirs: o.addDirs && o.addDirs.length ? o.addDirs : undefined,
    remount: 0,
  };
}

type HeldEvent = { kind: 'exit'; payload: PtyExitPayload } | { kind: 'status'; payload: SessionStatusPayload };

export interface DialogState {
  /** The draft editor of a tab. */
  draftEditor?: { tabId: string };
  newSession?: { projectPath: string; fixedWorktree?: { path: string; branch: string }; lockAgy?: boolean };
  resume?: { projectPath: string; sessionId: string; title: string };
}

export interface Reference {
  label: string;
  content: string;
  kind: 'image' | 'file';
  previewUrl?: string;
}

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;

/** Terminal operations the shell uses; replaced in tests. */
export interface TerminalOps {
  sendToTerminal(tabId: string, text: string, submit: boolean, gen?: number): Promise<boolean>;
  writeTerminalNotice(tabId: string, text: string): void;
  terminalSize(tabId: string): { cols: number; rows: number } | null;
  refitTerminal(tabId: string): void;
  focusTerminal(tabId: string): void;
  snapshotTerminal(tabId: string): Promise<string>;
  beginRestart(tabId: string): void;
  adoptGeneration(tabId: string, gen: number): void;
  store: Pick<typeof terminal.scrollbackStore, 'flush' | 'detach' | 'remove' | 'bind' | 'drain'>;
}

export const realTerminalOps: TerminalOps = {
  sendToTerminal: terminal.sendToTerminal,
  writeTerminalNotice: terminal.writeTerminalNotice,
  terminalSize: terminal.terminalSize,
  refitTerminal: terminal.refitTerminal,
  focusTerminal: terminal.focusTerminal,
  snapshotTerminal: terminal.snapshotTerminal,
  beginRestart: terminal.beginRestart,
  adoptGeneration: terminal.adoptGeneration,
  store: terminal.scrollbackStore,
};

const randomId = () =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `tab-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export class ShellModel {
  config: Config | null = null;
  configError = '';
  view: AppView = { kind: 'search' };
  sections: Record<string, ProjectSection> = {};
  previewFiles: Record<string, { path: string; readOnly: boolean } | null> = {};
  previewDirty: Record<string, boolean> = {};
  tabs: SessionTab[] = [];
  modes: Record<string, TabMode> = {};
  drafts: Record<string, string> = {};
  references: Record<string, Reference[]> = {};
  workbench: Workbench = wbx.initialWorkbench();
  dialogs: DialogState = {};
  notice = '';
  accountError = '';
  accountPanel: { projectPath: string; tabId?: string } | null = null;
  accountRefreshing = false;
  accountRefreshNote = '';
  /** Bumped by the panel's retry of the status; the subscription starts again. */
  accountRetry = 0;
  awakeError = '';
  sidebarCollapsed = false;
  dark = false;
  worktreeUnread: Record<string, UnreadMark> = readWorktreeUnread();

  readonly pendingSpawn = new Map<string, HeldEvent[]>();
  private readonly changingRoute = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly lastOutputAt = new Map<string, number>();
  private account: { running: Promise<unknown>; startsSwitch: boolean } | null = null;
  /** The switch whose automatic follow-up already ran. */
  private followedSwitch: string | null = null;
  private followUpAfterAction = false;
  private accountUnlisten: (() => void) | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private lastAwake: string | null = null;
  private lastPublishedSessions = '';
  private lastPublishedQueues = '';

  readonly queue: SendQueue;
  version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly term: TerminalOps = realTerminalOps,
    private readonly clock: () => number = () => Date.now(),
  ) {
    const host: QueueHost = {
      tabs: () => this.tabs,
      isSpawnPending: (id) => this.pendingSpawn.has(id),
      lastOutput: (id) => this.lastOutputAt.get(id) ?? 0,
      accountAction: () => this.account,
      setAccountError: (text) => {
        this.accountError = text;
      },
      sendToTerminal: (id, text, submit, gen) => this.term.sendToTerminal(id, text, submit, gen),
      drainScrollback: (keepGoing, extra) => this.term.store.drain(keepGoing, extra),
      changed: () => this.changed(),
      now: () => this.clock(),
    };
    this.queue = new SendQueue(host);
  }

  // Subscription

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  changed(): void {
    this.settleVisibility();
    this.version++;
    for (const fn of [...this.listeners]) fn();
    this.afterChange();
  }

  // Start-up and configuration

  private started = false;

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    let config: Config;
    try {
      config = await getConfig();
    } catch (err) {
      this.configError = errorText(err);
      this.changed();
      return;
    }
    this.setConfig(config);
    if (config.projects.length > 0) this.view = { kind: 'project', path: config.projects[0].path };
    scrollbackGc().catch(() => {});
    this.changed();
    try {
      const pending = await takePendingOpen();
      if (pending) await this.openProjectRequest(pending);
    } catch {
      // nothing to open
    }
  }

  async loadAccountStatus(): Promise<void> {
    try {
      this.applyAccountSnapshot(await accountSwitchStatus());
    } catch (err) {
      this.accountError = errorText(err);
      this.changed();
    }
  }

  /** Listens to `account-switch-state`, then reads the status; returns the unsubscribe. */
  watchAccount(): () => void {
    this.accountUnlisten?.();
    let closed = false;
    let unlisten: (() => void) | null = null;
    const stop = () => {
      closed = true;
      unlisten?.();
      if (this.accountUnlisten === stop) this.accountUnlisten = null;
    };
    this.accountUnlisten = stop;
    onAccountSwitchState((s) => this.applyAccountSnapshot(s)).then(
      (u) => {
        if (closed) return u();
        unlisten = u;
        void this.loadAccountStatus();
      },
      (err) => {
        if (closed) return;
        this.accountError = errorText(err);
        this.changed();
      },
    );
    // Ends whichever subscription is current: a retry replaces this one.
    return () => this.accountUnlisten?.();
  }

  /** The panel's "重试读取状态": clears the error and subscribes again. */
  retryAccountStatus(): void {
    this.accountError = '';
    this.accountRetry++;
    this.watchAccount();
    this.changed();
  }

  /** Takes a snapshot newer than the accepted one and runs the automatic follow-ups. */
  applyAccountSnapshot(snapshot: AccountSwitchSnapshot): void {
    if (!this.queue.applySnapshot(snapshot)) return;
    this.accountFollowUps();
  }

  setConfig(config: Config): void {
    this.config = config;
    this.configError = '';
    this.tabs = this.tabs.map((t) => ({ ...t, title: shownTitle(t.autoTitle, t.sessionId, config.titleOverrides) }));
    this.changed();
  }

  async reloadConfig(): Promise<void> {
    try {
      this.setConfig(await getConfig());
    } catch (err) {
      console.warn('get_config failed', err);
    }
  }

  /** `take_pending_open` and `open-project`. */
  async openProjectRequest(req: PendingOpen): Promise<void> {
    await this.reloadConfig();
    this.view = { kind: 'project', path: req.path };
    this.changed();
    if (req.isNew) await this.startNewSession(req.path, emptyLaunchOptions(this.defaultEngine(req.path)));
  }

  defaultEngine(projectPath: string) {
    return readDefaultEngine(projectPath);
  }

  projectName(path: string): string {
    return this.config?.projects.find((p) => p.path === path)?.name || path;
  }

  section(path: string): ProjectSection {
    return this.sections[path] ?? 'home';
  }

  setSection(path: string, section: ProjectSection): void {
    this.sections = { ...this.sections, [path]: section };
    this.changed();
  }

  setView(view: AppView): void {
    this.view = view;
    this.changed();
  }

  showNotice(text: string): void {
    this.notice = text;
    if (this.noticeTimer) clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => {
      this.notice = '';
      this.noticeTimer = null;
      this.changed();
    }, NOTICE_MS);
    this.changed();
  }

  // Tabs

  tab(id: string): SessionTab | undefined {
    return this.tabs.find((t) => t.id === id);
  }

  private patchTab(id: string, patch: Partial<SessionTab> | ((t: SessionTab) => Partial<SessionTab>)): SessionTab | undefined {
    let out: SessionTab | undefined;
    this.tabs = this.tabs.map((t) => {
      if (t.id !== id) return t;
      const p = typeof patch === 'function' ? patch(t) : patch;
      out = { ...t, ...p };
      out.title = shownTitle(out.autoTitle, out.sessionId, this.config?.titleOverrides);
      return out;
    });
    return out;
  }

  mode(tab: SessionTab): TabMode {
    if (!isRegular(tab)) return 'terminal';
    return this.modes[tab.id] ?? 'chat';
  }

  setMode(tabId: string, mode: TabMode): void {
    this.modes = { ...this.modes, [tabId]: mode };
    this.changed();
  }

  isVisible(tab: SessionTab): boolean {
    if (this.view.kind !== 'project' || this.view.path !== tab.projectPath) return false;
    if (this.section(tab.projectPath) !== 'term') return false;
    return this.workbench.pages[this.workbench.active].panes.includes(tab.id);
  }

  private settleVisibility(): void {
    if (this.view.kind !== 'project' || this.section(this.view.path) !== 'term') return;
    for (const t of this.tabs) {
      if (!this.isVisible(t)) continue;
      if (t.unread) this.tabs = this.tabs.map((x) => (x.id === t.id ? { ...x, unread: false } : x));
      if (t.worktreePath && this.worktreeUnread[t.worktreePath]) this.acknowledgeWorktree(t.worktreePath, false);
    }
  }

  markWorktreeUnread(tab: SessionTab, reason: string): void {
    const path = tab.worktreePath;
    if (!path || !reason || this.worktreeUnread[path]?.reason === reason) return;
    this.worktreeUnread = { ...this.worktreeUnread, [path]: { at: this.clock(), reason } };
    writeWorktreeUnread(this.worktreeUnread);
  }

  acknowledgeWorktree(path: string, notify = true): void {
    if (!this.worktreeUnread[path]) return;
    const { [path]: _gone, ...rest } = this.worktreeUnread;
    this.worktreeUnread = rest;
    writeWorktreeUnread(rest);
    if (notify) this.changed();
  }

  /**
   * Readies an existing tab to spawn again: idle and alive with a new mount; the
   * status of its last process is dropped, and so are its model, effort and
   * context when it resumes under another local account.
   */
  private respawnTab(id: string, args: string[], accountResume: boolean, patch: Partial<SessionTab> = {}): void {
    this.pendingSpawn.set(id, []);
    this.patchTab(id, (t) => ({
      status: 'idle',
      statusSince: this.clock(),
      args,
      localAccountResume: accountResume,
      model: accountResume ? '' : t.model,
      effort: accountResume ? '' : t.effort,
      contextPct: accountResume ? null : t.contextPct,
      readyGen: undefined,
      observedEmail: undefined,
      exitCode: undefined,
      ptyDead: false,
      remount: t.remount + 1,
      ...patch,
    }));
  }

  /** Shows a tab in the focused pane of the active page. */
  private showTab(id: string): void {
    this.workbench = wbx.showInPane(this.workbench, id);
  }

  openTab(o: OpenTabOptions): string {
    this.view = { kind: 'project', path: o.project };
    this.sections = { ...this.sections, [o.project]: 'term' };
    let startDead = !!o.startDead;
    if (o.sessionId && !o.tabId) {
      if (!o.continuation) {
        const recovery = (this.queue.snapshot?.recoveries ?? []).find(
          (r) => r.source?.projectPath === o.project && r.source?.sessionId === o.sessionId,
        );
        if (recovery) {
          const sourceId = String(recovery.source.tabId ?? '');
          const paused = !!recovery.pauseReason;
          const existing = this.tab(sourceId);
          if (existing && (paused || existing.status !== 'exited')) {
            this.showTab(existing.id);
            this.changed();
            return existing.id;
          }
          if (paused) startDead = true;
          if (sourceId && !existing) o = { ...o, tabId: sourceId };
        }
      }
      if (!o.tabId) {
        const same = this.tabs.filter((t) => t.projectPath === o.project && t.sessionId === o.sessionId);
        const live = same.find((t) => t.status !== 'exited');
        if (live) {
          this.showTab(live.id);
          this.changed();
          return live.id;
        }
        const exited = same.find((t) => t.status === 'exited');
        if (exited) {
          if (!this.queue.isSendPaused(exited)) this.respawnTab(exited.id, o.args, !!o.localAccountResume);
          this.showTab(exited.id);
          this.changed();
          return exited.id;
        }
      }
    }
    const id = o.tabId ?? randomId();
    const tab = openingTab({ ...o, startDead }, id, this.clock(), this.config?.titleOverrides);
    this.tabs = [...this.tabs, tab];
    if (!startDead) this.pendingSpawn.set(id, []);
    this.showTab(id);
    this.changed();
    return id;
  }

  async startNewSession(project: string, options: LaunchOptions, fixedWorktree?: { path: string; branch: string }): Promise<void> {
    let worktreePath: string | undefined;
    let worktreeBranch: string | undefined;
    if (fixedWorktree) {
      worktreePath = fixedWorktree.path;
      worktreeBranch = fixedWorktree.branch;
    } else if (options.worktree?.enabled) {
      const created = await gitWorktreeCreate(project, options.worktree.branch, options.worktree.baseRef);
      worktreePath = created.path;
      worktreeBranch = created.branch;
    }
    if (options.engine !== 'agy') {
      const label = ENGINE_LABELS[options.engine];
      this.openTab({
        project,
        autoTitle: `${label} · ${worktreeBranch ?? this.projectName(project)}`,
        args: [],
        engine: options.engine,
        worktreePath,
        worktreeBranch,
      });
      return;
    }
    this.openTab({
      project,
      autoTitle: worktreeBranch ? `新会话 · ${worktreeBranch}` : '新会话',
      args: buildAgyArgs(options),
      model: options.model,
      effort: options.effort,
      worktreePath,
      worktreeBranch,
      addDirs: options.addDirs.filter((d) => d.trim()),
    });
  }

  resumeSession(project: string, sessionId: string, title: string, mode: string, sandbox: boolean): string {
    const id = this.openTab({ project, sessionId, autoTitle: title || '恢复会话', args: buildResumeArgs(sessionId, mode, sandbox) });
    sessionMeta(project, sessionId).then(
      (meta) => {
        if (!meta || (!meta.model && !meta.thinking)) return;
        this.tabs = this.tabs.map((t) =>
          t.projectPath === project && t.sessionId === sessionId
            ? { ...t, model: t.model || meta.model || '', thinking: !!meta.thinking || t.thinking }
            : t,
        );
        this.changed();
      },
      () => {},
    );
    return id;
  }

  /** A new session in the same tab ("重启终端"). */
  restartInPlace(tabId: string): void {
    if (!this.tab(tabId)) return;
    this.pendingSpawn.set(tabId, []);
    this.patchTab(tabId, (t) => ({
      status: 'idle',
      statusSince: this.clock(),
      ptyDead: false,
      exitCode: undefined,
      readyGen: undefined,
      observedEmail: undefined,
      remount: t.remount + 1,
    }));
    this.changed();
  }

  endTabProcess(tabId: string): void {
    const tab = this.tab(tabId);
    if (!tab || tab.accountLogin || tab.ptyDead || tab.status === 'exited') return;
    ptyKill(tabId).catch(() => {});
  }

  async closeTab(tabId: string): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab) return;
    if (isRegular(tab) && this.queue.isSendPaused(tab) && this.queue.snapshot?.pausedTabIds?.includes(tabId)) {
      this.endTabProcess(tabId);
      return;
    }
    const recovery = this.queue.recoveryFor(tabId);
    if (recovery && tab.sessionId) {
      await this.term.store.flush(tabId).catch(() => {});
    }
    this.term.store.detach(tabId);
    ptyKill(tabId).catch(() => {});
    if (tab.sessionId) {
      agentStateDrop(tab.sessionId).catch(() => {});
      if (!recovery) void this.term.store.remove({ id: tabId, projectPath: tab.projectPath, sessionId: tab.sessionId }).catch(() => {});
    } else {
      agentStateDrop(`tab:${tabId}`).catch(() => {});
    }
    this.tabs = this.tabs.filter((t) => t.id !== tabId);
    const { [tabId]: _d, ...drafts } = this.drafts;
    this.drafts = drafts;
    this.pendingSpawn.delete(tabId);
    this.queue.forget(tabId, !!recovery);
    this.workbench = wbx.removeTabEverywhere(this.workbench, tabId);
    if (!wbx.anyTabShown(this.workbench) && this.section(tab.projectPath) === 'term') {
      this.sections = { ...this.sections, [tab.projectPath]: 'home' };
    }
    this.changed();
  }

  jumpToTab(tabId: string): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    this.view = { kind: 'project', path: tab.projectPath };
    this.sections = { ...this.sections, [tab.projectPath]: 'term' };
    this.workbench = wbx.focusTab(this.workbench, tabId) ?? wbx.showInPane(this.workbench, tabId);
    if (tab.worktreePath) this.acknowledgeWorktree(tab.worktreePath, false);
    this.changed();
  }

  selectProject(path: string): void {
    this.view = { kind: 'project', path };
    const mine = this.tabs.filter((t) => t.projectPath === path);
    const live = mine.filter((t) => !t.ptyDead && t.status !== 'exited');
    const pool = live.length ? live : mine;
    if (pool.length === 0) {
      if (this.section(path) === 'term') this.sections = { ...this.sections, [path]: 'home' };
      this.changed();
      return;
    }
    this.sections = { ...this.sections, [path]: 'term' };
    const page = this.workbench.pages[this.workbench.active];
    const inActive = pool.find((t) => page.panes.includes(t.id));
    const anywhere = pool.find((t) => wbx.locate(this.workbench, t.id));
    if (inActive) this.workbench = wbx.focusTab(this.workbench, inActive.id)!;
    else if (anywhere) this.workbench = wbx.focusTab(this.workbench, anywhere.id)!;
    else this.workbench = wbx.showInPane(this.workbench, pool[0].id);
    this.changed();
  }

  updateWorkbench(fn: (wb: Workbench) => Workbench): void {
    this.workbench = fn(this.workbench);
    this.changed();
  }

  /** Candidates for a new pane: tabs not exited. */
  paneCandidates(): string[] {
    return this.tabs.filter((t) => t.status !== 'exited').map((t) => t.id);
  }

  focusedTab(): SessionTab | undefined {
    const page = this.workbench.pages[this.workbench.active];
    const id = page.panes[page.focused];
    return id ? this.tab(id) : undefined;
  }

  // Spawn results and event routing

  ptySpawned = (tabId: string, gen: number): void => {
    const held = this.pendingSpawn.get(tabId) ?? [];
    this.pendingSpawn.delete(tabId);
    this.lastOutputAt.set(tabId, this.clock());
    this.patchTab(tabId, { ptyGen: gen, readyGen: undefined, observedEmail: undefined });
    for (const e of held) {
      if (e.payload.ptyGen !== gen) continue;
      if (e.kind === 'exit') this.handlePtyExit(e.payload);
      else this.handleSessionStatus(e.payload);
    }
    this.changed();
  };

  ptySpawnFailed = (tabId: string, message: string): void => {
    this.pendingSpawn.delete(tabId);
    const tab = this.tab(tabId);
    if (tab && (tab.accountLogin || tab.localAccountResume)) this.accountError = message;
    this.patchTab(tabId, { status: 'exited', ptyDead: true, statusSince: this.clock() });
    this.changed();
  };

  private hold(tabId: string, event: HeldEvent): boolean {
    const held = this.pendingSpawn.get(tabId);
    if (!held) return false;
    if (event.payload.ptyGen) held.push(event);
    return true;
  }

  handlePtyExit = (p: PtyExitPayload): void => {
    if (this.hold(p.tabId, { kind: 'exit', payload: p })) return;
    if (!p.ptyGen && this.changingRoute.has(p.tabId)) return;
    const tab = this.tab(p.tabId);
    if (!tab || tab.ptyGen !== p.ptyGen) return;
    if (tab.sessionId) this.term.store.flush(tab.id).catch((err) => console.warn('scrollback save failed', err));
    const visible = this.isVisible(tab);
    const updated = this.patchTab(tab.id, {
      status: 'exited',
      ptyDead: true,
      exitCode: p.exitCode,
      readyGen: undefined,
      statusSince: this.clock(),
      unread: visible ? tab.unread : true,
    })!;
    if (updated.worktreePath && (p.exitCode !== 0 || !visible)) {
      this.markWorktreeUnread(updated, p.exitCode !== 0 ? '终端异常退出' : '终端已退出');
    }
    if (updated.accountLogin) {
      this.accountPanel = { projectPath: updated.projectPath, tabId: updated.id };
      void this.refreshLoginStatus(true);
      this.accountFollowUps();
    }
    this.changed();
  };

  /** The tabs a `session-status` applies to. */
  matchStatus(p: SessionStatusPayload): SessionTab[] {
    const candidates = this.tabs.filter((t) => !isExternal(t));
    if (p.ptyGen > 0) return candidates.filter((t) => t.id === p.tabId && t.ptyGen === p.ptyGen && t.status !== 'exited');
    const pool = candidates.filter((t) => !t.ptyGen && !this.pendingSpawn.has(t.id));
    const byId = pool.filter((t) => t.id === p.tabId);
    if (byId.length) return byId;
    if (p.sessionId) {
      const bySession = pool.filter((t) => t.sessionId === p.sessionId);
      if (bySession.length) return bySession;
    }
    if (p.cwd) {
      const key = folderKey(p.cwd);
      const live = this.tabs.filter((t) => !t.ptyDead && t.status !== 'exited' && folderKey(tabFolder(t)) === key);
      if (live.length === 1 && pool.includes(live[0])) return live;
    }
    return [];
  }

  handleSessionStatus = (p: SessionStatusPayload): void => {
    if (this.hold(p.tabId, { kind: 'status', payload: p })) return;
    const matched = this.matchStatus(p);
    if (matched.length === 0) return;
    const status = p.state === 'waiting' ? 'attention' : p.state;
    let notice = '';
    if (p.state === 'waiting') {
      notice = p.message || (p.waitingKind === 'permission' ? '等待工具权限确认' : p.waitingKind === 'question' ? '等待回答问题' : '需要处理');
    } else if (p.event === 'Stop') notice = p.summary ?? '';
    const gen = p.ptyGen;
    for (const tab of matched) {
      const differingResume = !!tab.localAccountResume && !!p.sessionId && !!tab.sessionId && p.sessionId !== tab.sessionId;
      const keepIdentity = !!tab.accountLogin || differingResume;
      const patch: Partial<SessionTab> = { status };
      if (!keepIdentity) {
        if (p.sessionId) patch.sessionId = p.sessionId;
        if (p.title) patch.autoTitle = p.title;
      }
      if (p.state === 'idle' && gen > 0 && !differingResume) patch.readyGen = gen;
      if (gen > 0 && p.email) patch.observedEmail = p.email;
      if (status !== tab.status) patch.statusSince = this.clock();
      if (notice) patch.lastNotice = notice;
      if (p.subagents !== undefined) patch.subagents = Array.isArray(p.subagents) ? (p.subagents as Subagent[]) : [];
      if (p.bgTasks !== undefined) patch.bgTasks = p.bgTasks;
      if (p.interrupted !== undefined) patch.interrupted = p.interrupted;
      const kind = p.state === 'waiting' ? (p.waitingKind ?? '') : '';
      patch.waitingKind = kind;
      patch.decision = kind === 'question' ? ((p.decision as PendingDecision | null | undefined) ?? null) : null;
      if (p.model) patch.model = p.model;
      if (p.effort) patch.effort = p.effort;
      if (p.contextPct !== null && p.contextPct !== undefined) patch.contextPct = p.contextPct;
      if (p.event === 'Stop') patch.thinking = !!p.thinking;
      const updated = this.patchTab(tab.id, patch)!;
      this.term.store.bind({ id: updated.id, projectPath: updated.projectPath, sessionId: updated.sessionId });
      if (status === 'attention') this.markWorktreeUnread(updated, '等待处理');
    }
    this.changed();
  };

  handlePtyData = (p: PtyDataPayload): void => {
    if (!p.ptyGen) return;
    const tab = this.tab(p.tabId);
    if (!tab || this.pendingSpawn.has(tab.id) || tab.ptyGen !== p.ptyGen) return;
    this.lastOutputAt.set(tab.id, this.clock());
    const visible = this.isVisible(tab);
    const back = tab.status === 'exited' && !tab.ptyDead;
    if (!back && (visible || tab.unread)) return;
    this.patchTab(tab.id, {
      ...(back ? { status: 'idle' as const, statusSince: this.clock() } : {}),
      ...(!visible ? { unread: true } : {}),
    });
    if (!visible) this.markWorktreeUnread(tab, '有新输出');
    this.changed();
  };

  lastOutput(tabId: string): number {
    return this.lastOutputAt.get(tabId) ?? 0;
  }

  // Route switch

  tabRoute(tab: SessionTab): 'native' | 'tarvik' {
    if (tab.accountLogin || tab.localAccountResume) return 'native';
    if (tab.model) return tab.model.startsWith('tarvik/') ? 'tarvik' : 'native';
    const t = this.config?.settings.tarvik;
    return t?.enabled && t.model ? 'tarvik' : 'native';
  }

  async switchModelRoute(tabId: string, model: { id: string; displayName: string; group: string }): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab || this.queue.isSendPaused(tab)) return;
    const route = model.group === 'tarvik' || model.id.startsWith('tarvik/') ? 'tarvik' : 'native';
    if (route === this.tabRoute(tab) && !tab.ptyDead && tab.status !== 'exited') {
      await this.term.sendToTerminal(tabId, `/model ${model.id}`, true);
      this.patchTab(tabId, { model: model.id });
      this.changed();
      return;
    }
    if (!tab.sessionId) {
      this.term.writeTerminalNotice(tabId, '会话尚未写入轨迹，请先发送一条消息后再切换通道或恢复');
      return;
    }
    const args = routeSwitchArgs(tab.args, tab.sessionId, model.id);
    const old = this.changingRoute.get(tabId);
    if (old) clearTimeout(old);
    this.changingRoute.set(
      tabId,
      setTimeout(() => this.changingRoute.delete(tabId), ROUTE_SWITCH_HOLD_MS),
    );
    this.pendingSpawn.set(tabId, []);
    this.term.beginRestart(tabId);
    const size = this.term.terminalSize(tabId) ?? { cols: 80, rows: 24 };
    try {
      const gen = await ptySpawn({
        tabId,
        cwd: tabFolder(tab),
        args,
        cols: size.cols,
        rows: size.rows,
        colorScheme: this.dark ? 'dark' : 'light',
      });
      this.term.adoptGeneration(tabId, gen);
      this.term.writeTerminalNotice(
        tabId,
        route === 'tarvik' ? `已切换到 Tarvik 网关：${model.displayName}（会话历史保留）` : `已切换到 Antigravity 直连：${model.displayName}（会话历史保留）`,
      );
      this.patchTab(tabId, { model: model.id, args, status: 'idle', ptyDead: false, exitCode: undefined, localAccountResume: false });
      this.ptySpawned(tabId, gen);
    } catch (err) {
      const held = this.pendingSpawn.get(tabId) ?? [];
      this.pendingSpawn.delete(tabId);
      if (tab.ptyGen !== undefined) this.term.adoptGeneration(tabId, tab.ptyGen);
      for (const e of held) {
        if (e.payload.ptyGen !== tab.ptyGen) continue;
        if (e.kind === 'exit') this.handlePtyExit(e.payload);
        else this.handleSessionStatus(e.payload);
      }
      this.term.writeTerminalNotice(tabId, `切换通道失败：${errorText(err)}`);
      this.changed();
    }
  }

  // Composer and record sending

  canSubmit(tab: SessionTab): boolean {
    if (tab.accountLogin || isExternal(tab) || tab.status === 'exited') return false;
    return (this.drafts[tab.id] ?? '').trim() !== '' || (this.references[tab.id] ?? []).length > 0;
  }

  canSendNow(tab: SessionTab): boolean {
    return this.canSubmit(tab) && tab.status === 'idle' && this.queue.queue(tab.id).length === 0;
  }

  composeMessage(tabId: string): string {
    const refs = (this.references[tabId] ?? []).map((r) => (r.kind === 'image' ? `"${r.content}"` : `@${r.content}`));
    return [...refs, (this.drafts[tabId] ?? '').trim()].filter((s) => s !== '').join('\n');
  }

  setDraft(tabId: string, text: string): void {
    this.drafts = { ...this.drafts, [tabId]: text };
    this.changed();
  }

  submit(tabId: string, queueIt: boolean): void {
    const tab = this.tab(tabId);
    if (!tab || this.queue.quitting || !this.canSubmit(tab)) return;
    const message = this.composeMessage(tabId);
    if (queueIt || this.queue.inFlight.has(tabId) || this.queue.queue(tabId).length > 0 || !this.queue.canAutoSend(tab)) {
      this.queue.append(tabId, { text: message });
    } else {
      const r = this.queue.sendNow(tabId, message);
      if (r) void r.then((text) => text && this.showNotice(text));
    }
    this.references = { ...this.references, [tabId]: [] };
    this.drafts = { ...this.drafts, [tabId]: '' };
    this.changed();
  }

  addReference(tabId: string, ref: Reference): void {
    const list = this.references[tabId] ?? [];
    if (list.some((r) => r.content.trim() === ref.content.trim())) return;
    this.references = { ...this.references, [tabId]: [...list, ref] };
    this.changed();
  }

  async sendFromRecord(project: string, sessionId: string, title: string, text: string, mode: 'send' | 'queue'): Promise<string> {
    if (!text.trim() || !sessionId || this.queue.quitting) throw new Error('会话不可用，已保留草稿');
    const live = this.tabs.find(
      (t) => t.projectPath === project && t.sessionId === sessionId && !t.accountLogin && !t.continuation && !isExternal(t) && !t.ptyDead && t.status !== 'exited',
    );
    if (live) {
      if (this.queue.isSendPaused(live)) throw new Error('会话暂停发送，请先处理账号或队列提示');
      if (mode === 'send' && !this.queue.inFlight.has(live.id) && this.queue.queue(live.id).length === 0 && this.queue.canAutoSend(live)) {
        const r = this.queue.sendNow(live.id, text);
        if (!r) return '会话状态已变化，请检查待发队列';
        const result = await r;
        return result || '写入结果不确定，请核对终端后再决定是否重发';
      }
    }
    let tab = live ?? this.tabs.find((t) => t.projectPath === project && t.sessionId === sessionId);
    let resumed = false;
    if (!tab) {
      const id = this.resumeSession(project, sessionId, title, '', false);
      this.setMode(id, 'chat');
      tab = this.tab(id);
      resumed = true;
    }
    if (!tab || tab.accountLogin || tab.continuation) throw new Error('无法恢复会话');
    this.queue.append(tab.id, { text }, false);
    const ok = await this.queue.saveQueue(tab.id);
    if (!ok) return '队列未保存，内容已保留，发送暂停';
    const prefix = this.queue.isSendPaused(tab) ? '发送暂停，' : resumed ? '正在恢复会话，' : '';
    const result = `${prefix}已加入待发队列第 ${this.queue.queue(tab.id).length} 项`;
    if (resumed) this.showNotice(result);
    return result;
  }

  setResume(tab: SessionTab): void {
    if (!tab.sessionId) return;
    this.dialogs = { ...this.dialogs, resume: { projectPath: tab.projectPath, sessionId: tab.sessionId, title: tab.title } };
    this.changed();
  }

  /** Previews a file of the shown project (else the first project). */
  openFilePreview(projectPath: string | null, path: string, readOnly = false): void {
    const project = projectPath ?? (this.view.kind === 'project' ? this.view.path : this.config?.projects[0]?.path);
    if (!project) return;
    const current = this.previewFiles[project];
    if (current && current.path === path && current.readOnly === readOnly) {
      this.view = { kind: 'project', path: project };
      this.setSection(project, 'preview');
      return;
    }
    if (current && this.previewDirty[project] && !window.confirm('当前预览文件有未保存的修改，放弃并切换？')) return;
    this.previewFiles = { ...this.previewFiles, [project]: { path, readOnly } };
    this.previewDirty = { ...this.previewDirty, [project]: false };
    this.view = { kind: 'project', path: project };
    this.setSection(project, 'preview');
  }

  // File drop

  dropFiles(paths: string[]): void {
    if (paths.length === 0 || this.view.kind === 'sketch') return;
    if (this.view.kind !== 'project' || this.section(this.view.path) !== 'term') return;
    const tab = this.focusedTab();
    if (!tab) return;
    if (isRegular(tab) && this.mode(tab) === 'chat') {
      for (const raw of paths) {
        const p = raw.trim();
        if (!p) continue;
        const label = p.split(/[\\/]/).filter(Boolean).pop() ?? p;
        this.addReference(tab.id, { label, content: p, kind: IMAGE_EXT.test(p) ? 'image' : 'file' });
      }
      return;
    }
    void this.term.sendToTerminal(tab.id, quotePaths(paths), false);
  }

  // Phone hand-over

  async handleMobile(p: MobileInboundPayload): Promise<void> {
    switch (p.kind) {
      case 'new':
        await this.startNewSession(p.projectPath, {
          ...emptyLaunchOptions('agy'),
          model: p.model ?? '',
          effort: p.effort ?? '',
          mode: phoneMode(p.mode ?? p.permissionMode),
          extraArgs: (p.extraArgs ?? []).join(' '),
        }).catch((err) => console.warn('phone new session failed', err));
        return;
      case 'resume':
        this.resumeSession(p.projectPath, p.sessionId, '', phoneMode(p.mode ?? p.permissionMode), false);
        return;
      case 'close':
        await this.closeTab(p.tabId);
        return;
      case 'answer': {
        const tab = this.tab(p.tabId);
        if (tab) await this.term.sendToTerminal(tab.id, String(p.choice ?? ''), true);
        return;
      }
      case 'serialize': {
        const data = await this.term.snapshotTerminal(p.tabId);
        if (data) mobileSnapshot(p.connId, p.tabId, data).catch(() => {});
        return;
      }
      case 'refit':
        this.term.refitTerminal(p.tabId);
        return;
      case 'projectAdded':
        await this.reloadConfig();
        return;
      case 'queueAdd':
        if (!this.tab(p.tabId)) return;
        this.queue.append(p.tabId, typeof p.sendAt === 'number' ? { text: p.text, sendAt: p.sendAt } : { text: p.text });
        return;
      case 'queueRemove':
        if (typeof p.index === 'number') this.queue.removeAt(p.tabId, p.index);
        return;
      case 'queueClear':
        this.queue.clear(p.tabId);
        return;
      case 'queueSendNow': {
        const tab = this.tab(p.tabId);
        const first = this.queue.queue(p.tabId)[0];
        if (tab && first && !this.queue.isSendPaused(tab) && this.queue.canAutoSend(tab)) void this.queue.sendNow(tab.id, first.text, first);
        return;
      }
    }
  }

  // Side effects after each change: phone publishing and keep-awake

  private afterChange(): void {
    const s = this.config?.settings;
    if (s && (s.mobileEnabled || s.mobileRelayEnabled)) {
      const sessions = this.tabs.map((t) => ({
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
      const queues: Record<string, QueueItem[]> = this.queue.queues;
      const queuesText = JSON.stringify(queues);
      if (queuesText !== this.lastPublishedQueues) {
        this.lastPublishedQueues = queuesText;
        mobilePublishQueues(queues).catch(() => {});
      }
    }
    if (s) {
      const enabled = !!s.preventIdleSleep;
      const active = this.tabs.some((t) => t.status === 'working');
      const key = `${enabled}:${active}`;
      if (key !== this.lastAwake) {
        this.lastAwake = key;
        awakeSync(enabled, active).then(
          () => {
            if (this.awakeError) {
              this.awakeError = '';
              this.changed();
            }
          },
          (err) => {
            this.awakeError = errorText(err);
            this.changed();
          },
        );
      }
    }
  }

  // Account-switch coordination

  get accountBusy(): boolean {
    return this.account !== null;
  }

  /** Runs one account action at a time; the action applies the snapshots it gets. */
  async runAccountAction(action: (apply: (s: AccountSwitchSnapshot) => void) => Promise<unknown>, startsSwitch = false): Promise<void> {
    if (this.queue.quitting || this.account) return;
    let settle = () => {};
    const running = new Promise<void>((resolve) => (settle = resolve));
    this.account = { running, startsSwitch };
    this.accountError = '';
    this.changed();
    try {
      await action((s) => this.applyAccountSnapshot(s));
    } catch (err) {
      this.accountError = errorText(err);
      void this.loadAccountStatus();
    } finally {
      this.account = null;
      settle();
      this.changed();
    }
    if (this.followUpAfterAction) {
      this.followUpAfterAction = false;
      this.accountFollowUps();
    }
  }

  retryQueueSaves(): void {
    const ids = [...this.queue.saveState.keys()];
    void this.runAccountAction(() => Promise.all(ids.map((id) => this.queue.saveQueue(id))));
  }

  /** `refresh` of the panel; quiet when a login tab ended. */
  async refreshLoginStatus(quiet = false): Promise<void> {
    if (this.queue.quitting || this.accountRefreshing) return;
    this.accountRefreshing = true;
    this.changed();
    let note: string;
    try {
      const r = await accountSwitchRefreshLoginStatus();
      if (r?.snapshot) this.applyAccountSnapshot(r.snapshot);
      note = r?.error ?? '';
    } catch (err) {
      note = errorText(err);
    }
    if (!(quiet && note && isAccountSwitchBusy(note))) this.accountRefreshNote = note;
    this.accountRefreshing = false;
    this.changed();
  }

  /** Opens the panel for a project and tab; the login status is read when it was closed. */
  openAccountPanel(projectPath: string, tabId?: string): void {
    const opening = !this.accountPanel;
    this.accountPanel = tabId ? { projectPath, tabId } : { projectPath };
    this.changed();
    if (opening) void this.refreshLoginStatus(false);
  }

  closeAccountPanel(): void {
    if (!this.accountPanel) return;
    this.accountPanel = null;
    this.accountRefreshNote = '';
    this.changed();
  }

  /** The quota card's "切换": a live login tab is shown, else the panel opens for the shown project. */
  openAccountFromQuota(): void {
    const login = this.tabs.find((t) => t.accountLogin && isRunning(t));
    if (login) {
      this.jumpToTab(login.id);
      return;
    }
    const project = (this.view.kind === 'project' ? this.view.path : null) ?? this.config?.projects[0]?.path;
    if (project) this.openAccountPanel(project);
  }

  private get activeSwitch(): AccountSwitchRecord | null {
    return this.queue.snapshot?.active ?? null;
  }

  /** The panel tab's description, else its recovery's source. */
  private panelTabSource(): AccountSwitchSource | null {
    const id = this.accountPanel?.tabId;
    if (!id) return null;
    const tab = this.tab(id);
    if (tab && isRegular(tab)) return tabSource(tab, this.queue.queue(id), this.queue.inFlightItems.get(id) ?? []);
    return this.queue.recoveryFor(id)?.source ?? null;
  }

  /** What the account panel shows besides the snapshot. */
  accountPanelSource(): { source: AccountSwitchSource | null; queue: QueueItem[] } {
    const source = this.activeSwitch?.source ?? this.panelTabSource();
    if (!source) return { source: null, queue: [] };
    const queue = source.tabId in this.queue.queues ? this.queue.queue(source.tabId) : (source.queuedItems ?? []);
    return { source, queue };
  }

  /** Whether the active switch's login tab still runs. */
  accountLoginRunning(): boolean {
    const id = this.activeSwitch?.loginTabId;
    return !!id && isRunning(this.tab(id));
  }

  /** A live regular tab that keeps the switch from resuming (with a reused login only the source counts). */
  private blockingTabLive(a: AccountSwitchRecord): boolean {
    if (a.reusedExistingLogin) return !!a.source && (isRunning(this.tab(a.source.tabId)) || this.pendingSpawn.has(a.source.tabId));
    return this.tabs.some((t) => isRegular(t) && (isRunning(t) || this.pendingSpawn.has(t.id)));
  }

  /** The handoff source for a begin: the live queue and in-flight items, no in-flight text. */
  private beginSource(): AccountSwitchSource {
    const base = this.panelTabSource();
    if (!base || !base.sessionId?.trim()) throw new Error('原会话尚无会话记录，不能接续。');
    const id = base.tabId;
    return {
      ...base,
      queuedItems: id in this.queue.queues ? [...this.queue.queue(id)] : [...(base.queuedItems ?? [])],
      inFlightText: null,
      inFlightItems: [...(this.queue.inFlightItems.get(id) ?? [])],
    };
  }

  private async beginWith(mode: SwitchMode, target: string, apply: (s: AccountSwitchSnapshot) => void): Promise<void> {
    const source = mode === 'handoff' ? this.beginSource() : null;
    apply(await accountSwitchBegin({ mode, targetAccount: target, forceRelogin: false, source }));
    if (source) await this.queue.saveQueue(source.tabId);
  }

  beginAccountSwitch(mode: SwitchMode, target: string): Promise<void> {
    return this.runAccountAction((apply) => this.beginWith(mode, target, apply), true);
  }

  vaultSwitch(targetEmail: string, mode: SwitchMode): Promise<void> {
    return this.runAccountAction(async (apply) => {
      const open = openRecord(this.queue.snapshot);
      if (!open && mode === 'handoff') await this.beginWith(mode, targetEmail, apply);
      const unfinished = openRecord(this.queue.snapshot);
      apply(await accountVaultSwitch(targetEmail, unfinished ? unfinished.mode : mode));
    }, true);
  }

  openAccountLogin(): Promise<void> {
    return this.runAccountAction(async (apply) => {
      const a = this.activeSwitch;
      const project = a?.source?.projectPath || this.accountPanel?.projectPath;
      if (!project) throw new Error('请选择项目后再打开换登终端。');
      const current = a?.loginTabId ? this.tab(a.loginTabId) : undefined;
      if (current?.accountLogin && isRunning(current) && a?.stage === 'awaiting_login') {
        this.jumpToTab(current.id);
        this.closeAccountPanel();
        return;
      }
      const r = await accountSwitchPrepareLogin(randomId());
      apply(r.snapshot);
      const existing = this.tab(r.tabId);
      if (existing) {
        if (!isRunning(existing) && !this.pendingSpawn.has(existing.id)) this.restartInPlace(existing.id);
        this.jumpToTab(existing.id);
      } else {
        this.openTab({ project, autoTitle: 'agy 账号换登', args: [], accountLogin: true, tabId: r.tabId });
      }
      this.closeAccountPanel();
    });
  }

  /** Restarts the source conversation under the new login. */
  resumeAfterSwitch(): Promise<void> {
    return this.runAccountAction(async (apply) => {
      const a = this.activeSwitch;
      const src = a?.source;
      if (!a || !src || this.pendingSpawn.has(src.tabId)) return;
      if (this.tab(src.tabId)) await this.term.store.flush(src.tabId).catch(() => {});
      if (this.activeSwitch?.id !== a.id || this.blockingTabLive(a)) return;
      apply(await accountSwitchPrepareResume());
      const now = this.activeSwitch;
      if (!now || now.id !== a.id || now.stage !== 'resuming') return;
      const args = switchResumeArgs(src);
      const addDirs = [...(src.addDirs ?? [])];
      const worktreePath = src.worktreePath ?? undefined;
      const worktreeBranch = src.worktreeBranch ?? undefined;
      if (this.tab(src.tabId)) {
        this.respawnTab(src.tabId, args, true, {
          sessionId: src.sessionId,
          worktreePath,
          worktreeBranch,
          addDirs: addDirs.length ? addDirs : undefined,
        });
        this.jumpToTab(src.tabId);
      } else {
        this.openTab({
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
    return this.runAccountAction(async (apply) => apply(await accountSwitchConfirmLoginOnly()));
  }

  backToSource(sourceEmail: string | null): Promise<void> {
    return this.runAccountAction(async (apply) => apply(await accountSwitchBackToSource(sourceEmail)));
  }

  cancelAccountSwitch(): Promise<void> {
    return this.runAccountAction(async (apply) => apply(await accountSwitchCancel()));
  }

  dismissAccountSwitch(): Promise<void> {
    return this.runAccountAction(async (apply) => {
      const loginId = this.activeSwitch?.loginTabId ?? null;
      apply(await accountSwitchDismiss());
      this.closeAccountPanel();
      const login = loginId ? this.tab(loginId) : undefined;
      if (login && !isRunning(login) && !this.pendingSpawn.has(login.id)) await this.closeTab(login.id);
    });
  }

  /** Hands the task over to a new session whose draft is the summary. */
  handoffNewSession(): Promise<void> {
    return this.runAccountAction(async (apply) => {
      const src = this.activeSwitch?.source ?? null;
      if (src && !(await this.queue.saveQueue(src.tabId))) return;
      const r = await accountSwitchHandoffNewSession();
      apply(r.snapshot);
      const project = src?.projectPath || this.accountPanel?.projectPath;
      if (!project) return;
      const addDirs = [...(src?.addDirs ?? [])];
      const id = this.openTab({
        project,
        autoTitle: '原会话交接',
        args: buildAgyArgs({ ...emptyLaunchOptions('agy'), addDirs }),
        worktreePath: src?.worktreePath ?? undefined,
        worktreeBranch: src?.worktreeBranch ?? undefined,
        addDirs,
      });
      this.drafts = { ...this.drafts, [id]: r.summary ?? '' };
      this.dialogs = { ...this.dialogs, draftEditor: { tabId: id } };
      this.closeAccountPanel();
    });
  }

  retryAccountQueue(tabId: string): Promise<void> {
    return this.runAccountAction(() => this.queue.saveQueue(tabId));
  }

  /** A kept recovery: its source with a switch running, else the panel for its tab. */
  selectRecovery(source: AccountSwitchSource): void {
    if (this.activeSwitch) void this.viewSource(source);
    else this.openAccountPanel(source.projectPath, source.tabId);
  }

  /** Shows the source tab, or opens it dead with its stored output. */
  viewSource(source: AccountSwitchSource): Promise<void> {
    return this.runAccountAction(async () => {
      if (this.tab(source.tabId)) this.jumpToTab(source.tabId);
      else
        this.openTab({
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
      this.closeAccountPanel();
    });
  }

  jumpFromAccountPanel(tabId: string): void {
    this.jumpToTab(tabId);
    this.closeAccountPanel();
  }

  /** Closes a finished login tab, then, once per switch, starts or resumes the session. */
  private accountFollowUps(): void {
    const s = this.queue.snapshot;
    const a = s?.active;
    if (!s || !a) return;
    const verified = switchVerified(s);
    const loginTab = a.loginTabId ? this.tab(a.loginTabId) : undefined;
    if (loginTab && !a.loginProbing) {
      const loggedIn = a.loginExitCode === 0 && verified && (a.stage === 'awaiting_login' || a.stage === 'paused');
      if ((a.stage === 'completed' || loggedIn || (a.vaultOutcome === 'switched' && verified)) && !isRunning(loginTab) && !this.pendingSpawn.has(loginTab.id))
        void this.closeTab(loginTab.id);
    }
    if (this.followedSwitch === a.id || a.loginProbing || a.vaultSwitchInFlight) return;
    if (a.mode === 'login_only' && a.stage === 'completed') {
      this.followedSwitch = a.id;
      const project = a.source?.projectPath || loginTab?.projectPath || this.accountPanel?.projectPath;
      if (!project || this.tabs.some((t) => t.projectPath === project && isRegular(t) && (isRunning(t) || this.pendingSpawn.has(t.id)))) return;
      void this.startNewSession(project, { ...emptyLaunchOptions('agy'), addDirs: [...(a.source?.addDirs ?? [])] }).catch((err) => {
        this.accountError = errorText(err);
        this.changed();
      });
      return;
    }
    if (a.mode !== 'handoff' || !a.source || !verified || a.stage !== 'awaiting_login') return;
    const loginGone = !loginTab || !isRunning(this.tab(loginTab.id));
    if (!(a.vaultOutcome === 'switched' || (a.loginTerminalOpened && a.loginExitCode === 0 && loginGone))) return;
    if (this.blockingTabLive(a)) return;
    if (this.account) {
      this.followUpAfterAction = true;
      return;
    }
    this.followedSwitch = a.id;
    void this.resumeAfterSwitch();
  }

  async withdrawDelegation(tabId: string, draftId: string): Promise<void> {
    await finishAgyDelegation(tabId, draftId, false);
  }
}
