// The application shell's state outside React: configuration, the view, the
// session tabs, the workbench and event routing, with the send queue, the
// account switch and the phone link beside it. The view subscribes to it and
// renders its current state.
import {
  addProject,
  agentStateDrop,
  awakeSync,
  finishAgyDelegation,
  fsWatch,
  getConfig,
  gitWorktreeCreate,
  listModels,
  ptyKill,
  ptySpawn,
  removeProject,
  scrollbackGc,
  sessionMeta,
  takePendingOpen,
} from '../api/commands';
import type { AutoTaskDialog } from './delivery';
import { errorText, isConnectionLost, SPAWN_UNCONFIRMED } from '../api/errors';
import type {
  Config,
  DeliveryChangedPayload,
  DeliveryProposalPayload,
  DesignPick,
  ModelChoice,
  PendingOpen,
  PtyDataPayload,
  PtyExitPayload,
  SessionStatusPayload,
} from '../api/types';
import { readDefaultEngine, readWorktreeUnread, writeWorktreeUnread, type UnreadMark } from '../storage/local';
import * as terminal from '../terminal/registry';
import { quotePaths } from '../terminal/quote';
import { AccountSwitching } from './account';
import { PICK_FILL_CLOSED, PICK_SEND_CLOSED } from './designPick';
import { buildAgyArgs, buildResumeArgs, emptyLaunchOptions, ENGINE_LABELS, routeSwitchArgs, type LaunchOptions } from './launch';
import { PhoneLink } from './phone';
import { SendQueue, type QueueHost } from './sendQueue';
import {
  folderKey,
  isExternal,
  isRegular,
  mayStillRun,
  shownTitle,
  tabFolder,
  type OpenTabOptions,
  type PendingDecision,
  type SessionTab,
  type Subagent,
} from './tabs';
import { dropPreviewDraft } from './previewDrafts';
import type { DrawerPage } from './records';
import { type AppView, type ProjectSection, type TabMode } from './views';
import * as wbx from './workbench';
import type { Workbench } from './workbench';

export const ROUTE_SWITCH_HOLD_MS = 1500;
export const NOTICE_MS = 4500;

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
    engineeringHandoff: o.engineeringHandoff,
    remount: 0,
  };
}

type HeldEvent = { kind: 'exit'; payload: PtyExitPayload } | { kind: 'status'; payload: SessionStatusPayload };

export interface DialogState {
  /** The draft editor of a tab. */
  draftEditor?: { tabId: string };
  newSession?: {
    projectPath: string;
    fixedWorktree?: { path: string; branch: string };
    lockAgy?: boolean;
    /** What the new tab's draft receives once it started. */
    fill?: { prompt: string; file: string };
  };
  resume?: { projectPath: string; sessionId: string; title: string };
  /** A stored conversation shown read-only or continued from its record. */
  record?: { projectPath: string; sessionId: string; title: string; dialogTitle?: string };
  /** A file the user references in a session of its project. */
  reference?: { projectPath: string; path: string; prompt?: string };
  /** The session artifacts of a tab as a large dialog. */
  artifacts?: { tabId: string };
  /** The auto-task dialog around the delivery panel. */
  autoTask?: AutoTaskDialog;
  /** The confirmation before a live tab closes; `withPane` also removes the pane it is in. */
  closeTab?: { tabId: string; withPane: boolean };
}

export interface Reference {
  label: string;
  content: string;
  kind: 'image' | 'file';
  previewUrl?: string;
}

/** A draft the `agy` delegation offers a tab; `busy` while it is being settled. */
export interface DelegationDraft {
  id: string;
  text: string;
  busy: boolean;
}

/** What a change review was opened for; its notes go back only to that tab. */
export interface ReviewTarget {
  id: string;
  sessionId: string;
  projectPath: string;
  worktreePath?: string;
}

export const REVIEW_TAB_GONE = '原会话已退出或切换，请重新打开评审';
export const REVIEW_DELEGATION_PENDING = '请先处理当前会话的委派草稿';

/** `text` after `draft`, separated by an empty line; just `text` for a blank draft. */
export const appendedDraft = (draft: string, text: string) => (draft.trim() ? `${draft.replace(/\s+$/, '')}\n\n${text}` : text);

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
  previewFiles: Record<string, { path: string; readOnly: boolean; startLine?: number | null; endLine?: number | null } | null> = {};
  previewDirty: Record<string, boolean> = {};
  tabs: SessionTab[] = [];
  modes: Record<string, TabMode> = {};
  drafts: Record<string, string> = {};
  references: Record<string, Reference[]> = {};
  delegations: Record<string, DelegationDraft> = {};
  /** The model list, read once for the shell's life; a failed read is tried again at the next opening. */
  models: ModelChoice[] | null = null;
  modelsError = '';
  private modelsLoading: Promise<void> | null = null;
  workbench: Workbench = wbx.initialWorkbench();
  dialogs: DialogState = {};
  /** The last shown project, the prototype workbench's project when still registered. */
  sketchProject: string | null = null;
  /** The prototype view was shown once: its workbenches stay mounted. */
  sketchOpened = false;
  /** A dropped design file per prototype project ('' without one). */
  sketchPending: Record<string, string> = {};
  /** A pane's session menu or model picker asked for by its chat view, or its large change review. */
  paneRequest:
    | { tabId: string; kind: 'menu' | 'picker'; anchor: { left: number; top: number; bottom: number } }
    | { tabId: string; kind: 'review' }
    | null = null;
  /** The session side drawer: open or not, and its page. */
  drawer: { open: boolean; page: DrawerPage } = { open: false, page: 'engineering' };
  notice = '';
  awakeError = '';
  /** A background delivery or scheduled run is in progress (from the pending inbox). */
  backgroundActive = false;
  sidebarCollapsed = false;
  dark = false;
  worktreeUnread: Record<string, UnreadMark> = readWorktreeUnread();
  /** Projects (by `folderKey`) with new automatic-task results or proposals. */
  engineeringAlerts: ReadonlySet<string> = new Set();
  /** The element picked in the preview that waits in its dialog; later picks are dropped meanwhile. */
  designPick: DesignPick | null = null;

  readonly pendingSpawn = new Map<string, HeldEvent[]>();
  // The answer of each sent start, by the pending start it answers: a later start has its own.
  private readonly startAnswers = new WeakMap<HeldEvent[], { answer: Promise<number>; byShell: boolean }>();
  /** Tabs closed while their spawn was pending, with the agent-state keys to drop once it is killed. */
  private readonly closedWhileSpawning = new Map<string, string[]>();
  private readonly changingRoute = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly lastOutputAt = new Map<string, number>();
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private lastAwake: string | null = null;
  /** The project folder the native side was last asked to watch. */
  private watchedProject: string | null = null;

  readonly queue: SendQueue;
  readonly account: AccountSwitching;
  readonly phone: PhoneLink;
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
      accountAction: () => this.account.action,
      setAccountError: (text) => {
        this.account.error = text;
      },
      sendToTerminal: (id, text, submit, gen) => this.term.sendToTerminal(id, text, submit, gen),
      drainScrollback: (keepGoing, extra) => this.term.store.drain(keepGoing, extra),
      unsavedFiles: () => (this.config?.projects ?? []).some((p) => this.previewDirty[p.path]),
      changed: () => this.changed(),
      now: () => this.clock(),
    };
    this.queue = new SendQueue(host);
    this.account = new AccountSwitching({
      queue: this.queue,
      tabs: () => this.tabs,
      tab: (id) => this.tab(id),
      isSpawnPending: (id) => this.pendingSpawn.has(id),
      defaultProject: () => (this.view.kind === 'project' ? this.view.path : null) ?? this.config?.projects[0]?.path,
      jumpToTab: (id) => this.jumpToTab(id),
      openTab: (o) => this.openTab(o),
      respawnTab: (id, args, accountResume, patch) => this.respawnTab(id, args, accountResume, patch),
      restartInPlace: (id) => this.restartInPlace(id),
      closeTab: (id) => this.closeTab(id),
      startNewSession: (project, options) => this.startNewSession(project, options),
      openDraft: (tabId, text) => {
        this.drafts = { ...this.drafts, [tabId]: text };
        this.dialogs = { ...this.dialogs, draftEditor: { tabId } };
      },
      flushScrollback: (id) => this.term.store.flush(id),
      newTabId: randomId,
      changed: () => this.changed(),
    });
    this.phone = new PhoneLink({
      queue: this.queue,
      tabs: () => this.tabs,
      tab: (id) => this.tab(id),
      startNewSession: (project, options) => this.startNewSession(project, options),
      resumeSession: (project, sessionId, title, mode, sandbox) => this.resumeSession(project, sessionId, title, mode, sandbox),
      closeTab: (id) => this.closeTab(id),
      reloadConfig: () => this.reloadConfig(),
      sendToTerminal: (id, text, submit) => this.term.sendToTerminal(id, text, submit),
      snapshotTerminal: (id) => this.term.snapshotTerminal(id),
      refitTerminal: (id) => this.term.refitTerminal(id),
    });
  }

  // Subscription

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  changed(): void {
    if (this.view.kind === 'project') this.sketchProject = this.view.path;
    if (this.view.kind === 'sketch') this.sketchOpened = true;
    this.settleVisibility();
    this.settleEngineeringAlert();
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

  /** Registers a folder and shows it; rejects with the command's error. */
  async addProjectFolder(path: string): Promise<void> {
    const config = await addProject(path);
    this.setConfig(config);
    const added = config.projects.find((p) => p.path === path) ?? config.projects[config.projects.length - 1];
    if (added) this.selectProject(added.path);
  }

  /**
   * Unregisters a project: on failure nothing changes and the rejection reads
   * "移除失败：{error}"; else its tabs close and the view leaves it.
   */
  async removeProjectFolder(path: string): Promise<void> {
    let config: Config;
    try {
      config = await removeProject(path);
    } catch (err) {
      throw new Error(`移除失败：${errorText(err)}`);
    }
    for (const t of this.tabs.filter((t) => t.projectPath === path)) await this.closeTab(t.id);
    const shown = this.view.kind === 'project' && this.view.path === path;
    this.setConfig(config);
    if (shown) {
      const first = config.projects[0]?.path;
      if (first) this.selectProject(first);
      else this.setView({ kind: 'search' });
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

  /** Opens the drawer on a page, or toggles it without one. */
  toggleDrawer(page?: DrawerPage): void {
    this.drawer = page ? { open: true, page } : { ...this.drawer, open: !this.drawer.open };
    this.changed();
  }

  /** Whether the drawer is open on `page` for the tab (the drawer belongs to the focused tab). */
  drawerShows(tabId: string, page: DrawerPage): boolean {
    return this.drawer.open && this.drawer.page === page && this.focusedTab()?.id === tabId;
  }

  /** Focuses the tab and opens the drawer on `page`. */
  openDrawerOn(tabId: string, page: DrawerPage): void {
    if (this.focusedTab()?.id !== tabId) this.jumpToTab(tabId);
    this.toggleDrawer(page);
  }

  /** A pane's action on a drawer page: opens it for the tab, or closes it when it already shows there. */
  drawerAction(tabId: string, page: DrawerPage): void {
    if (this.drawerShows(tabId, page)) this.closeDrawer();
    else this.openDrawerOn(tabId, page);
  }

  requestPanePopup(tabId: string, kind: 'menu' | 'picker', anchor: { left: number; top: number; bottom: number }): void {
    this.paneRequest = { tabId, kind, anchor };
    this.changed();
  }

  /** The tab's pane opens its change review as a large dialog. */
  requestPaneReview(tabId: string): void {
    this.paneRequest = { tabId, kind: 'review' };
    this.changed();
  }

  closeDrawer(): void {
    this.drawer = { ...this.drawer, open: false };
    this.changed();
  }

  openDialog<K extends keyof DialogState>(key: K, value: DialogState[K]): void {
    this.dialogs = { ...this.dialogs, [key]: value };
    this.changed();
  }

  closeDialog(key: keyof DialogState): void {
    const { [key]: _gone, ...rest } = this.dialogs;
    this.dialogs = rest;
    this.changed();
  }

  /** A live tab of the session is shown; else its record opens under `dialogTitle`. */
  jumpToSession(projectPath: string, sessionId: string, dialogTitle: string): void {
    const live = this.tabs.find((t) => t.projectPath === projectPath && t.sessionId === sessionId && !t.ptyDead && t.status !== 'exited');
    if (live) this.jumpToTab(live.id);
    else this.openDialog('record', { projectPath, sessionId, title: sessionId, dialogTitle });
  }

  /**
   * Appends a prompt and a file reference to a live tab's draft, shows the
   * tab in chat mode; false when the tab cannot take it now.
   */
  fillDraft(tabId: string, prompt: string, file: string): boolean {
    const tab = this.tab(tabId);
    if (!tab || !this.canTakeDraft(tab)) return false;
    if (prompt) this.drafts = { ...this.drafts, [tabId]: appendedDraft(this.drafts[tabId] ?? '', prompt) };
    if (file) this.addReference(tabId, { label: file.split(/[\\/]/).pop() ?? file, content: file, kind: 'file' });
    this.modes = { ...this.modes, [tabId]: 'chat' };
    this.jumpToTab(tabId);
    return true;
  }

  /** A live agy tab that is no login or continuation tab, without a delegation draft, not paused. */
  canTakeDraft(tab: SessionTab): boolean {
    return isRegular(tab) && !tab.ptyDead && tab.status !== 'exited' && !this.delegations[tab.id] && !this.queue.isSendPaused(tab);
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

  // Engineering alerts

  /** A finished, ready or paused delivery marks its project. */
  handleDeliveryChanged = (p: DeliveryChangedPayload): void => {
    if (['completed', 'ready', 'paused'].includes(p.stage)) this.markEngineeringAlert(p.projectPath);
  };

  handleDeliveryProposal = (p: DeliveryProposalPayload): void => this.markEngineeringAlert(p.projectPath);

  handleDesignPicked = (pick: DesignPick): void => {
    if (this.designPick) return;
    this.designPick = pick;
    this.changed();
  };

  closeDesignPick(): void {
    this.designPick = null;
    this.changed();
  }

  /** The live tab a pick is for, if it still runs. */
  private pickTarget(pick: DesignPick): SessionTab | undefined {
    const tab = this.tab(pick.targetTabId);
    return tab && !tab.ptyDead && tab.status !== 'exited' ? tab : undefined;
  }

  /** "直接发送": the prompt joins the target tab's send queue. */
  sendDesignPick(pick: DesignPick, text: string): void {
    const tab = this.pickTarget(pick);
    if (!tab) return this.showNotice(PICK_SEND_CLOSED);
    this.queue.append(tab.id, { text });
    this.changed();
  }

  /** "加到对话": the target tab is shown with the prompt typed into its terminal, without Enter. */
  fillDesignPick(pick: DesignPick, text: string): void {
    const tab = this.pickTarget(pick);
    if (!tab) return this.showNotice(PICK_FILL_CLOSED);
    this.jumpToTab(tab.id);
    void this.term.sendToTerminal(tab.id, text, false);
  }

  private markEngineeringAlert(projectPath: string): void {
    const key = folderKey(projectPath ?? '');
    if (this.engineeringAlerts.has(key)) return;
    this.engineeringAlerts = new Set([...this.engineeringAlerts, key]);
    this.changed();
  }

  engineeringAlert(tab: SessionTab): boolean {
    return this.engineeringAlerts.has(folderKey(tab.projectPath));
  }

  /** The drawer shown on the engineering page for a tab clears its project's alert. */
  private settleEngineeringAlert(): void {
    if (!this.drawer.open || this.drawer.page !== 'engineering' || this.engineeringAlerts.size === 0) return;
    if (this.view.kind !== 'project' || this.section(this.view.path) !== 'term') return;
    const tab = this.focusedTab();
    if (!tab || isExternal(tab) || !this.engineeringAlert(tab)) return;
    const key = folderKey(tab.projectPath);
    this.engineeringAlerts = new Set([...this.engineeringAlerts].filter((k) => k !== key));
  }

  markWorktreeUnread(tab: SessionTab, reason: string): void {
    const path = tab.worktreePath;
    if (!path || !reason || this.worktreeUnread[path]?.reason === reason) return;
    this.worktreeUnread = { ...this.worktreeUnread, [path]: { at: this.clock(), reason } };
    writeWorktreeUnread(this.worktreeUnread);
  }

  setBackgroundActive(active: boolean): void {
    if (active === this.backgroundActive) return;
    this.backgroundActive = active;
    this.changed();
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
      spawnError: undefined,
      remount: t.remount + 1,
    }));
    this.changed();
  }

  endTabProcess(tabId: string): void {
    const tab = this.tab(tabId);
    if (!tab || tab.accountLogin) return;
    if (!mayStillRun(tab)) return;
    ptyKill(tabId).then(
      () => {
        if (!this.tab(tabId)?.startUnconfirmed) return;
        this.patchTab(tabId, { startUnconfirmed: false });
        this.changed();
      },
      () => {},
    );
  }

  async closeTab(tabId: string): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab) return;
    const delegation = this.delegations[tabId];
    if (delegation?.busy) return;
    if (isRegular(tab) && this.queue.isSendPaused(tab) && this.queue.snapshot?.pausedTabIds?.includes(tabId)) {
      this.endTabProcess(tabId);
      return;
    }
    if (delegation) {
      // The prepared run learns that its draft was withdrawn; a failed report keeps the tab and its draft.
      try {
        await this.finishDelegation(tabId, delegation, false);
      } catch (err) {
        window.alert(errorText(err));
        return;
      }
      if (!this.tab(tabId)) return;
    }
    const recovery = this.queue.recoveryFor(tabId);
    if (recovery && tab.sessionId) {
      await this.term.store.flush(tabId).catch(() => {});
    }
    this.term.store.detach(tabId);
    // Hooks and status lines that name no conversation are kept under the plain tab id.
    const stateKeys = tab.sessionId ? [tab.sessionId, tabId] : [tabId];
    this.killAndForget(tabId, stateKeys);
    if (this.pendingSpawn.has(tabId)) this.closedWhileSpawning.set(tabId, stateKeys);
    if (tab.sessionId && !recovery) {
      void this.term.store.remove({ id: tabId, projectPath: tab.projectPath, sessionId: tab.sessionId }).catch(() => {});
    }
    this.tabs = this.tabs.filter((t) => t.id !== tabId);
    const { [tabId]: _d, ...drafts } = this.drafts;
    this.drafts = drafts;
    const { [tabId]: _r, ...references } = this.references;
    this.references = references;
    const { [tabId]: _g, ...delegations } = this.delegations;
    this.delegations = delegations;
    if (this.dialogs.draftEditor?.tabId === tabId) {
      const { draftEditor: _e, ...dialogs } = this.dialogs;
      this.dialogs = dialogs;
    }
    this.pendingSpawn.delete(tabId);
    this.queue.forget(tabId, !!recovery);
    this.workbench = wbx.removeTabEverywhere(this.workbench, tabId);
    if (!wbx.anyTabShown(this.workbench) && this.section(tab.projectPath) === 'term') {
      this.sections = { ...this.sections, [tab.projectPath]: 'home' };
    }
    this.changed();
  }

  // The state goes once the kill is answered: a report handled just before the kill would write it again.
  private killAndForget(tabId: string, stateKeys: string[]): void {
    void ptyKill(tabId)
      .catch(() => {})
      .then(() => {
        for (const key of stateKeys) agentStateDrop(key).catch(() => {});
      });
  }

  /** A spawn answered after its view was gone: a session of a tab closed meanwhile is ended like the close does. */
  ptySpawnOutlived = (tabId: string): void => {
    const stateKeys = this.closedWhileSpawning.get(tabId);
    // A remounted view's tab, or one reopened under the same id, owns whatever session the tab has now.
    if (!stateKeys || this.tab(tabId)) return;
    this.killAndForget(tabId, stateKeys);
  };

  /** A close the user asked for: at once for a tab without a live session, else after the confirmation. */
  requestCloseTab(tabId: string, withPane = false): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    if (!mayStillRun(tab)) {
      void this.closeTabAndPane(tabId, withPane);
      return;
    }
    this.dialogs = { ...this.dialogs, closeTab: { tabId, withPane } };
    this.changed();
  }

  /** The answer to the close confirmation. */
  answerCloseTab(confirmed: boolean): void {
    const asked = this.dialogs.closeTab;
    const { closeTab: _c, ...rest } = this.dialogs;
    this.dialogs = rest;
    this.changed();
    if (asked && confirmed) void this.closeTabAndPane(asked.tabId, asked.withPane);
  }

  private async closeTabAndPane(tabId: string, withPane: boolean): Promise<void> {
    const at = withPane ? wbx.locate(this.workbench, tabId) : null;
    await this.closeTab(tabId);
    if (at && !this.tab(tabId) && at.page === this.workbench.active) this.updateWorkbench((wb) => wbx.removePane(wb, at.pane));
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

  /** The tab's start that was sent and not yet answered here, for a view made again meanwhile. */
  startOnItsWay(tabId: string): { answer: Promise<number>; byShell: boolean } | undefined {
    const held = this.pendingSpawn.get(tabId);
    return held && this.startAnswers.get(held);
  }

  ptySpawnSent = (tabId: string, answer: Promise<number>, byShell = false): void => {
    const held = this.pendingSpawn.get(tabId);
    if (held) this.startAnswers.set(held, { answer, byShell });
  };

  ptySpawned = (tabId: string, gen: number): void => {
    const held = this.pendingSpawn.get(tabId) ?? [];
    this.pendingSpawn.delete(tabId);
    this.lastOutputAt.set(tabId, this.clock());
    this.patchTab(tabId, { ptyGen: gen, readyGen: undefined, observedEmail: undefined, spawnError: undefined, startUnconfirmed: false });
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
    if (tab && (tab.accountLogin || tab.localAccountResume)) this.account.error = message;
    this.patchTab(tabId, {
      status: 'exited',
      ptyDead: true,
      statusSince: this.clock(),
      spawnError: message,
      startUnconfirmed: message === SPAWN_UNCONFIRMED,
    });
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
      this.account.panel = { projectPath: updated.projectPath, tabId: updated.id };
      void this.account.refreshLoginStatus(true);
      this.account.followUps();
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
    // A status line that names no state (only an e-mail, say) leaves the status alone.
    const status = p.state === 'waiting' ? 'attention' : p.state;
    const known = status === 'idle' || status === 'working' || status === 'attention' || status === 'exited';
    let notice = '';
    if (p.state === 'waiting') {
      notice = p.message || (p.waitingKind === 'permission' ? '等待工具权限确认' : p.waitingKind === 'question' ? '等待回答问题' : '需要处理');
    } else if (p.event === 'Stop') notice = p.summary ?? '';
    const gen = p.ptyGen;
    for (const tab of matched) {
      const differingResume = !!tab.localAccountResume && !!p.sessionId && !!tab.sessionId && p.sessionId !== tab.sessionId;
      const keepIdentity = !!tab.accountLogin || differingResume;
      const patch: Partial<SessionTab> = known ? { status } : {};
      if (!keepIdentity) {
        if (p.sessionId) patch.sessionId = p.sessionId;
        if (p.title) patch.autoTitle = p.title;
      }
      if (p.state === 'idle' && gen > 0 && !differingResume) patch.readyGen = gen;
      if (gen > 0 && p.email) patch.observedEmail = p.email;
      if (known && status !== tab.status) patch.statusSince = this.clock();
      if (notice) patch.lastNotice = notice;
      if (p.subagents !== undefined) patch.subagents = Array.isArray(p.subagents) ? (p.subagents as Subagent[]) : [];
      if (p.bgTasks !== undefined) patch.bgTasks = p.bgTasks;
      if (p.interrupted !== undefined) patch.interrupted = p.interrupted;
      if (known) {
        const kind = p.state === 'waiting' ? (p.waitingKind ?? '') : '';
        patch.waitingKind = kind;
        patch.decision = kind === 'question' ? ((p.decision as PendingDecision | null | undefined) ?? null) : null;
      }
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

  /** The route label of the chat view. */
  routeLabel(tab: SessionTab): string {
    return this.tabRoute(tab) === 'tarvik' ? 'Tarvik 本机网关' : 'Antigravity CLI';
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
      const answer = ptySpawn({
        tabId,
        cwd: tabFolder(tab),
        args,
        cols: size.cols,
        rows: size.rows,
        colorScheme: this.dark ? 'dark' : 'light',
      });
      this.ptySpawnSent(tabId, answer, true);
      const gen = await answer;
      if (!this.tab(tabId)) {
        this.ptySpawnOutlived(tabId);
        return;
      }
      this.term.adoptGeneration(tabId, gen);
      this.term.writeTerminalNotice(
        tabId,
        route === 'tarvik' ? `已切换到 Tarvik 网关：${model.displayName}（会话历史保留）` : `已切换到 Antigravity 直连：${model.displayName}（会话历史保留）`,
      );
      this.patchTab(tabId, { model: model.id, args, status: 'idle', ptyDead: false, exitCode: undefined, localAccountResume: false });
      this.ptySpawned(tabId, gen);
    } catch (err) {
      if (!this.tab(tabId)) return;
      const held = this.pendingSpawn.get(tabId) ?? [];
      this.pendingSpawn.delete(tabId);
      if (tab.ptyGen !== undefined) this.term.adoptGeneration(tabId, tab.ptyGen);
      for (const e of held) {
        if (e.payload.ptyGen !== tab.ptyGen) continue;
        if (e.kind === 'exit') this.handlePtyExit(e.payload);
        else this.handleSessionStatus(e.payload);
      }
      this.term.writeTerminalNotice(tabId, isConnectionLost(err) ? `切换通道时${SPAWN_UNCONFIRMED}` : `切换通道失败：${errorText(err)}`);
      this.changed();
    }
  }

  loadModels(): Promise<void> {
    if (this.models) return Promise.resolve();
    if (!this.modelsLoading) {
      this.modelsLoading = listModels().then(
        (list) => {
          this.models = list;
          this.modelsError = '';
          this.modelsLoading = null;
          this.changed();
        },
        (err) => {
          this.modelsError = errorText(err);
          this.modelsLoading = null;
          this.changed();
        },
      );
    }
    return this.modelsLoading;
  }

  /** The model's display name from the list, else its id, else "默认模型". */
  modelLabel(tab: SessionTab): string {
    if (!tab.model) return '默认模型';
    return this.models?.find((m) => m.id === tab.model)?.displayName || tab.model;
  }

  // Composer and record sending

  canSubmit(tab: SessionTab): boolean {
    if (tab.accountLogin || isExternal(tab) || tab.status === 'exited' || this.delegations[tab.id]?.busy) return false;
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

  /**
   * Sends or queues the composed message. A delegation draft is reported as
   * submitted first; when that fails nothing else happens.
   */
  async submit(tabId: string, queueIt: boolean): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab || this.queue.quitting || !this.canSubmit(tab)) return;
    const delegation = this.delegations[tabId];
    if (delegation) {
      await this.finishDelegation(tabId, delegation, true);
      if (this.queue.quitting) return;
    }
    const message = this.composeMessage(tabId);
    if (queueIt || this.queue.inFlight.has(tabId) || this.queue.queue(tabId).length > 0 || !this.queue.canAutoSend(tab)) {
      this.queue.append(tabId, { text: message });
    } else {
      const r = this.queue.sendNow(tabId, message);
      if (r) void r.then((text) => text && this.showNotice(text));
    }
    this.references = { ...this.references, [tabId]: [] };
    if (!delegation) this.drafts = { ...this.drafts, [tabId]: '' };
    this.changed();
  }

  /** Whether the tab has an editable draft: text or references of its own, or a delegation draft. */
  hasDraft(tabId: string): boolean {
    return (this.drafts[tabId] ?? '').trim() !== '' || (this.references[tabId] ?? []).length > 0 || !!this.delegations[tabId];
  }

  /** Appends `text` to the tab's draft (after an empty line) and opens the draft editor. */
  appendDraft(tabId: string, text: string): void {
    this.drafts = { ...this.drafts, [tabId]: appendedDraft(this.drafts[tabId] ?? '', text) };
    this.openDraftEditor(tabId);
  }

  /**
   * The engineering panel's hand-off text: into the draft of the source tab of
   * the tab's hand-off while that one still runs, else of the tab itself.
   */
  engineeringHandoffText(tabId: string, text: string): void {
    const sourceId = this.tab(tabId)?.engineeringHandoff?.sourceTabId;
    const source = sourceId ? this.tab(sourceId) : undefined;
    this.appendDraft(source && !source.ptyDead && source.status !== 'exited' ? source.id : tabId, text);
  }

  /** A delegation draft for the tab, put into its draft editor; withdrawn at once when the tab is gone. */
  offerDelegation(tabId: string, draft: { id: string; text: string }): void {
    if (!this.tab(tabId)) {
      finishAgyDelegation(tabId, draft.id, false).catch(() => {});
      return;
    }
    this.delegations = { ...this.delegations, [tabId]: { id: draft.id, text: draft.text, busy: false } };
    this.drafts = { ...this.drafts, [tabId]: draft.text };
    this.openDraftEditor(tabId);
  }

  openDraftEditor(tabId: string): void {
    if (!this.tab(tabId)) return;
    this.dialogs = { ...this.dialogs, draftEditor: { tabId } };
    this.changed();
  }

  closeDraftEditor(): void {
    const { draftEditor: _e, ...rest } = this.dialogs;
    this.dialogs = rest;
    this.changed();
  }

  /** "丢弃草稿": the tab's own text and references. */
  discardDraft(tabId: string): void {
    this.drafts = { ...this.drafts, [tabId]: '' };
    this.references = { ...this.references, [tabId]: [] };
    this.changed();
  }

  removeReference(tabId: string, index: number): void {
    const list = this.references[tabId] ?? [];
    this.references = { ...this.references, [tabId]: list.filter((_, i) => i !== index) };
    this.changed();
  }

  /** Reports the delegation draft sent or withdrawn; busy meanwhile, kept when the report fails. */
  private async finishDelegation(tabId: string, delegation: DelegationDraft, submitted: boolean): Promise<void> {
    this.delegations = { ...this.delegations, [tabId]: { ...delegation, busy: true } };
    this.changed();
    try {
      await finishAgyDelegation(tabId, delegation.id, submitted);
    } catch (err) {
      this.delegations = { ...this.delegations, [tabId]: { ...delegation, busy: false } };
      this.changed();
      throw err;
    }
    const { [tabId]: _done, ...rest } = this.delegations;
    this.delegations = rest;
  }

  /** "撤回 agy 草稿": a tab without text of its own also loses its references. */
  async withdrawDelegationDraft(tabId: string): Promise<void> {
    const delegation = this.delegations[tabId];
    if (!delegation || delegation.busy) return;
    await this.finishDelegation(tabId, delegation, false);
    if (!(this.drafts[tabId] ?? '').trim()) this.references = { ...this.references, [tabId]: [] };
    this.changed();
  }

  /**
   * A change review's notes for the tab it was opened for: into its send
   * queue, or appended to its draft with the draft editor open.
   */
  sendReview(target: ReviewTarget, text: string, mode: 'queue' | 'draft'): void {
    const tab = this.tab(target.id);
    const same =
      tab &&
      tab.sessionId === target.sessionId &&
      tab.projectPath === target.projectPath &&
      (tab.worktreePath ?? '') === (target.worktreePath ?? '') &&
      tab.status !== 'exited' &&
      !tab.accountLogin;
    if (!same) throw new Error(REVIEW_TAB_GONE);
    if (mode === 'queue') {
      this.queue.append(tab.id, { text });
      return;
    }
    if (this.delegations[tab.id]) throw new Error(REVIEW_DELEGATION_PENDING);
    this.jumpToTab(tab.id);
    this.appendDraft(tab.id, text);
  }

  /** A path from the file tree for the focused tab: a reference while it has a draft, else typed into its terminal. */
  insertPath(text: string): void {
    const tab = this.focusedTab();
    if (!tab || tab.status === 'exited') return;
    if (!isExternal(tab) && (this.hasDraft(tab.id) || this.dialogs.draftEditor?.tabId === tab.id)) {
      const content = text.trim();
      const bare = content.replace(/^"(.*)"$/, '$1');
      const label = bare.split(/[\\/]/).filter(Boolean).pop() ?? bare;
      this.addReference(tab.id, { label, content, kind: IMAGE_EXT.test(bare) ? 'image' : 'file' });
      return;
    }
    void this.term.sendToTerminal(tab.id, text, false);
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
    if (tab.sessionId) this.setResumeFor(tab.projectPath, tab.sessionId, tab.title);
  }

  /** Opens the resume dialog for a stored conversation. */
  setResumeFor(projectPath: string, sessionId: string, title: string): void {
    this.dialogs = { ...this.dialogs, resume: { projectPath, sessionId, title } };
    this.changed();
  }

  /** Previews a file of the shown project (else the first project). */
  /** `lines`: the range to select, as a terminal link names it. */
  openFilePreview(projectPath: string | null, path: string, readOnly = false, lines?: { startLine: number | null; endLine: number | null }): void {
    const project = projectPath ?? (this.view.kind === 'project' ? this.view.path : this.config?.projects[0]?.path);
    if (!project) return;
    const current = this.previewFiles[project];
    if (current && current.path === path && current.readOnly === readOnly) {
      this.view = { kind: 'project', path: project };
      this.setSection(project, 'preview');
      return;
    }
    if (current && this.previewDirty[project] && !window.confirm('当前预览文件有未保存的修改，放弃并切换？')) return;
    if (current) dropPreviewDraft(current.path);
    this.previewFiles = { ...this.previewFiles, [project]: { path, readOnly, ...lines } };
    this.previewDirty = { ...this.previewDirty, [project]: false };
    this.view = { kind: 'project', path: project };
    this.setSection(project, 'preview');
  }

  // File drop

  /** The prototype workbench's project: the last shown one when registered, else the only one. */
  prototypeProject(): string | null {
    const projects = this.config?.projects ?? [];
    if (this.sketchProject && projects.some((p) => p.path === this.sketchProject)) return this.sketchProject;
    return projects.length === 1 ? projects[0].path : null;
  }

  chooseSketchProject(path: string): void {
    this.sketchProject = path;
    this.changed();
  }

  dropFiles(paths: string[]): void {
    if (paths.length === 0) return;
    if (this.view.kind === 'sketch') {
      const design = paths.find((p) => /\.sketch$/i.test(p.trim()));
      if (!design) return;
      const project = this.prototypeProject();
      if (!project && (this.config?.projects.length ?? 0) > 0) return this.showNotice('请先选择原型所属项目，再拖入设计稿');
      this.sketchPending = { ...this.sketchPending, [project ?? '']: design.trim() };
      this.changed();
      return;
    }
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

  // Side effects after each change: phone publishing and keep-awake

  private afterChange(): void {
    this.watchShownProject();
    const s = this.config?.settings;
    if (s && (s.mobileEnabled || s.mobileRelayEnabled)) this.phone.publish();
    if (s) {
      const enabled = !!s.preventIdleSleep;
      const active = this.backgroundActive || this.tabs.some((t) => t.status === 'working');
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

  /**
   * The open project's folder is watched whatever is mounted, so the code
   * index follows its edits; the watch is kept when another view is shown.
   */
  private watchShownProject(): void {
    const shown = this.view.kind === 'project' ? this.view.path : null;
    if (!shown || shown === this.watchedProject) return;
    this.watchedProject = shown;
    fsWatch(shown).catch(() => {});
  }

  async withdrawDelegation(tabId: string, draftId: string): Promise<void> {
    await finishAgyDelegation(tabId, draftId, false);
  }
}
