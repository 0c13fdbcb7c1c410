// One wrapper per native command the front end calls. A wrapper fixes the
// argument keys, sends null for an optional argument the caller has no value
// for, fills the few documented defaults, and nothing else: failures reach
// the caller as the command's error text.
import { invoke } from '../bridge';
import type {
  AccountQuota,
  AccountSwitchSnapshot,
  AccountSwitchSource,
  AgyPathInfo,
  CliEngine,
  ColorScheme,
  Config,
  ContinuationTarget,
  Engine,
  FileContentPreview,
  FsEntry,
  GitDiffResult,
  ImageData,
  ImagenRefImage,
  ImagenSettingsView,
  ImagenTask,
  IndexStatus,
  InboxTaskRow,
  MobileStatus,
  ModelChoice,
  PendingOpen,
  PreviewState,
  PrototypeServerTarget,
  PublishedSession,
  QueueItem,
  ReviewCard,
  RevisionPlan,
  RuleCategory,
  RuleItem,
  SessionMeta,
  SessionSummary,
  Settings,
  SwitchMode,
  TerminalLinkTarget,
  TunnelStatus,
  UsageBucket,
  UsageRange,
  UsageStats,
  VaultView,
  WorktreeInfo,
  WorktreeList,
} from './types';

type Args = Record<string, unknown>;
type Scope = 'global' | 'project';

const call = <T = unknown>(cmd: string, args?: Args): Promise<T> => invoke<T>(cmd, args);
const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

// Configuration and projects

export const getConfig = () => call<Config>('get_config');
export const takePendingOpen = () => call<PendingOpen | null>('take_pending_open');
/** `settings` is the complete settings object with the changes merged in. */
export const updateSettings = (settings: Settings) => call<Config>('update_settings', { settings });
export const addProject = (path: string) => call<Config>('add_project', { path });
export const removeProject = (path: string) => call<Config>('remove_project', { path });

// Application shell

export const awakeSync = (enabled: boolean, active: boolean) => call<null>('awake_sync', { enabled, active });
export const clipboardImageToTemp = () => call<string | null>('clipboard_image_to_temp');
export const contextMenuStatus = () => call<boolean>('context_menu_status');
export const installContextMenu = () => call('install_context_menu');
export const uninstallContextMenu = () => call('uninstall_context_menu');
export const openExternal = (url: string) => call<null>('open_external', { url });
export const quitReady = (attemptId: number) => call<null>('quit_ready', { attemptId });
export const quitCancel = (attemptId: number) => call<null>('quit_cancel', { attemptId });

// Terminal sessions

export interface PtySpawnOptions {
  tabId: string;
  /** The worktree path, else the project path. */
  cwd: string;
  args: string[];
  cols: number;
  rows: number;
  colorScheme: ColorScheme;
  accountLogin?: boolean;
  continuation?: ContinuationTarget | null;
  forceNative?: boolean;
  engine?: Engine | null;
  projectPath?: string | null;
}

/** The new session generation. */
export const ptySpawn = (o: PtySpawnOptions) =>
  call<number>('pty_spawn', {
    tabId: o.tabId,
    cwd: o.cwd,
    args: o.args,
    cols: o.cols,
    rows: o.rows,
    colorScheme: o.colorScheme,
    accountLogin: o.accountLogin ?? false,
    continuation: orNull(o.continuation),
    forceNative: o.forceNative ?? false,
    engine: orNull(o.engine),
    projectPath: orNull(o.projectPath),
  });
/** `application` is true for text the front end composes on the user's behalf. */
export const ptyWrite = (tabId: string, data: string, ptyGen: number | null, application = false) =>
  call<null>('pty_write', { tabId, data, ptyGen: orNull(ptyGen), application });
export const ptyResize = (tabId: string, cols: number, rows: number) => call<null>('pty_resize', { tabId, cols, rows });
export const ptyKill = (tabId: string) => call<null>('pty_kill', { tabId });
export const decisionAnswer = (
  tabId: string,
  sessionId: string,
  ptyGen: number,
  decisionId: string,
  current: number,
  selected: number,
) => call<null>('decision_answer', { tabId, sessionId, ptyGen, decisionId, current, selected });
/** `sessionId` is the session id, or "tab:" and the tab id for a tab that never got one. */
export const agentStateDrop = (sessionId: string) => call<null>('agent_state_drop', { sessionId });
export const activeSessionCount = () => call<number>('active_session_count');
export const scrollbackSave = (projectPath: string, sessionId: string, data: string) =>
  call<null>('scrollback_save', { projectPath, sessionId, data });
export const scrollbackLoad = (projectPath: string, sessionId: string) =>
  call<string | null>('scrollback_load', { projectPath, sessionId });
export const scrollbackDelete = (projectPath: string, sessionId: string) =>
  call<null>('scrollback_delete', { projectPath, sessionId });
export const scrollbackGc = () => call<null>('scrollback_gc');

// Agent CLI runtime and model gateway

export const agyEnvConflicts = () => call<string[]>('agy_env_conflicts');
export const agyPathInfo = () => call<AgyPathInfo>('agy_path_info');
export const agyPathTest = () => call<string>('agy_path_test');
export const agyUpdate = () => call<string>('agy_update');
export const cliEngines = () => call<CliEngine[]>('cli_engines');
/** An empty path clears the manual path of that tool. */
export const cliSetPath = (id: 'codex' | 'claude', path: string) => call('cli_set_path', { id, path });

export interface DelegationTask {
  projectPath: string;
  /** The worktree or project folder. */
  sourcePath: string;
  task: string;
  acceptance: string;
}

export const prepareAgyDelegation = (tabId: string, task: DelegationTask) =>
  call('prepare_agy_delegation', { tabId, task: { ...task, confirmed: true } });
export const finishAgyDelegation = (tabId: string, draftId: string, submitted: boolean) =>
  call<null>('finish_agy_delegation', { tabId, draftId, submitted });
export const listModels = () => call<ModelChoice[]>('list_models');

export interface OptimizePromptRequest {
  raw: string;
  context: string;
  feedback: string;
  previous: string;
  model: string;
}

export const optimizePrompt = (req: OptimizePromptRequest) => call<string>('optimize_prompt', { req });
export const tarvikProbe = (baseUrl: string) => call<string>('tarvik_probe', { baseUrl });
export const tarvikModels = (baseUrl: string) =>
  call<{ id: string; displayName: string; ownedBy?: string; efforts?: unknown }[]>('tarvik_models', { baseUrl });

// Hooks and local status server

export const hooksStatus = () => call<boolean>('hooks_status');
export const installHooks = () => call('install_hooks');
export const uninstallHooks = () => call('uninstall_hooks');
export const hooksList = (projectPath?: string | null) => call('hooks_list', { projectPath: orNull(projectPath) });
/** `create`: a new hook, refused when the name is taken. */
export const hooksSave = (scope: Scope, projectPath: string | null, name: string, rawJson: string, create = false) =>
  call('hooks_save', { scope, projectPath: orNull(projectPath), name, rawJson, create });
export const hooksSetEnabled = (scope: Scope, projectPath: string | null, name: string, enabled: boolean) =>
  call('hooks_set_enabled', { scope, projectPath: orNull(projectPath), name, enabled });
export const hooksDelete = (scope: Scope, projectPath: string | null, name: string) =>
  call('hooks_delete', { scope, projectPath: orNull(projectPath), name });

// Accounts and usage

export const accountQuota = () => call<AccountQuota>('account_quota');
export const accountSwitchStatus = () => call<AccountSwitchSnapshot>('account_switch_status');

export interface AccountSwitchBeginRequest {
  mode: SwitchMode;
  targetAccount: string;
  forceRelogin?: boolean;
  /** The source tab's record with its current queue and in-flight items (`handoff` only). */
  source?: AccountSwitchSource | null;
}

export const accountSwitchBegin = (req: AccountSwitchBeginRequest) =>
  call<AccountSwitchSnapshot>('account_switch_begin', {
    req: { mode: req.mode, targetAccount: req.targetAccount, forceRelogin: req.forceRelogin ?? false, source: orNull(req.source) },
  });
export const accountSwitchCancel = () => call<AccountSwitchSnapshot>('account_switch_cancel');
export const accountSwitchDismiss = () => call<AccountSwitchSnapshot>('account_switch_dismiss');
export const accountSwitchBackToSource = (sourceEmail?: string | null) =>
  call<AccountSwitchSnapshot>('account_switch_back_to_source', { sourceEmail: orNull(sourceEmail) });
export const accountSwitchConfirmLoginOnly = () => call<AccountSwitchSnapshot>('account_switch_confirm_login_only');
/** The hand-over summary for the new session's draft, and the snapshot. */
export const accountSwitchHandoffNewSession = () =>
  call<{ summary: string; snapshot: AccountSwitchSnapshot }>('account_switch_handoff_new_session');
/** The tab to start or focus as the login terminal, and the snapshot. */
export const accountSwitchPrepareLogin = (candidateTabId: string) =>
  call<{ tabId: string; snapshot: AccountSwitchSnapshot }>('account_switch_prepare_login', { candidateTabId });
export const accountSwitchPrepareResume = () => call<AccountSwitchSnapshot>('account_switch_prepare_resume');
/** `error` is null when the official command confirmed a login. */
export const accountSwitchRefreshLoginStatus = () =>
  call<{ snapshot: AccountSwitchSnapshot; error: string | null }>('account_switch_refresh_login_status');
export const accountSwitchUpdateQueue = (
  tabId: string,
  recoveryId: string,
  queuedItems: QueueItem[],
  /** The texts already handed to the session. */
  inFlightItems: string[],
) => call<AccountSwitchSnapshot>('account_switch_update_queue', { tabId, recoveryId, queuedItems, inFlightItems });
export const accountVaultList = () => call<VaultView>('account_vault_list');
export const accountVaultSaveCurrent = () => call<VaultView>('account_vault_save_current', { confirmed: true });
export const accountVaultSwitch = (targetEmail: string, mode: SwitchMode) =>
  call<AccountSwitchSnapshot>('account_vault_switch', { targetEmail, mode });
export const accountVaultUpdateMeta = (email: string, note: string, tags: string[]) =>
  call<VaultView>('account_vault_update_meta', { email, note, tags });
export const accountVaultRemove = (email: string) => call<VaultView>('account_vault_remove', { email });
export const accountVaultClear = () => call<VaultView>('account_vault_clear');
export const accountVaultResolveRecovery = () => call<VaultView>('account_vault_resolve_recovery', { confirmed: true });
export const usageStats = (dayStartMs: number, weekStartMs: number, monthStartMs: number) =>
  call<UsageStats>('usage_stats', { dayStartMs, weekStartMs, monthStartMs });
export const usageRange = (startMs: number, endMs: number) => call<UsageRange>('usage_range', { startMs, endMs });
/** One bucket per day, oldest first, ending with today. */
export const usageTrend = (todayStartMs: number, days: number) => call<UsageBucket[]>('usage_trend', { todayStartMs, days });

// Agent configuration

export const agentsList = (projectPath?: string | null) => call('agents_list', { projectPath: orNull(projectPath) });
export const agentsBuiltinList = () => call('agents_builtin_list');

export interface AgentDefinition {
  name: string;
  description: string;
  /** Empty: inherit. */
  model: string;
  mainAgent: boolean;
  subagent: boolean;
  /** Empty: all tools. */
  tools: string[];
  prompt: string;
}

/** `projectPath` null for a global agent, `existingPath` null for a new one. */
export const agentsSave = (
  scope: Scope,
  projectPath: string | null | undefined,
  existingPath: string | null | undefined,
  agent: AgentDefinition,
) =>
  call('agents_save', {
    scope,
    projectPath: orNull(projectPath),
    existingPath: orNull(existingPath),
    name: agent.name,
    description: agent.description,
    model: agent.model,
    mainAgent: agent.mainAgent,
    subagent: agent.subagent,
    tools: agent.tools,
    prompt: agent.prompt,
  });
export const agentsSetModel = (path: string, model: string) => call('agents_set_model', { path, model });
export const agentsDelete = (path: string) => call('agents_delete', { path });
/** An expert preset of a project, as the native side keeps it. */
export interface ExpertPreset {
  id: string;
  revision: string;
  name: string;
  workingDir: string;
  model: string;
  permission: string;
  prompt: string;
  skills: string[];
  mcp: string[];
  output: string;
  [key: string]: unknown;
}
export const expertsList = (projectPath: string) => call<ExpertPreset[]>('experts_list', { projectPath });
export const expertsValidate = (projectPath: string, preset: unknown) => call('experts_validate', { projectPath, preset });
export const expertsSave = (projectPath: string, preset: unknown) => call('experts_save', { projectPath, preset });
export const expertsDelete = (projectPath: string, expertId: string, revision: string) =>
  call('experts_delete', { projectPath, expertId, revision });
export const skillsList = (projectPath?: string | null) => call('skills_list', { projectPath: orNull(projectPath) });
/** `create`: a new skill, refused when the name is taken. */
export const skillsSave = (scope: Scope, projectPath: string | null, name: string, description: string, body: string, create = false) =>
  call('skills_save', { scope, projectPath: orNull(projectPath), name, description, body, create });
export const skillsSetEnabled = (scope: Scope, projectPath: string | null, name: string, enabled: boolean) =>
  call('skills_set_enabled', { scope, projectPath: orNull(projectPath), name, enabled });
export const skillsDelete = (scope: Scope, projectPath: string | null, name: string) =>
  call('skills_delete', { scope, projectPath: orNull(projectPath), name });
export const skillsImportDir = (scope: Scope, projectPath: string | null, srcDir: string, overwrite = false) =>
  call<{ name: string; assetDirs: string[] }>('skills_import_dir', {
    scope,
    projectPath: orNull(projectPath),
    srcDir,
    overwrite,
  });
export const pluginsList = () => call('plugins_list');
export const pluginsSetEnabled = (name: string, enabled: boolean) => call<string>('plugins_set_enabled', { name, enabled });
export const pluginsInstall = (spec: string) => call<string>('plugins_install', { spec });
export const pluginsUninstall = (name: string) => call<string>('plugins_uninstall', { name });
/** `source` "claude", "gemini", or empty for automatic. */
export const pluginsImport = (source: string) => call<string>('plugins_import', { source });

export interface PermissionLists {
  deny: string[];
  ask: string[];
  allow: string[];
}

export const permissionsGet = () => call<PermissionLists & { path: string }>('permissions_get');
export const permissionsSave = (lists: PermissionLists) =>
  call<PermissionLists & { path: string }>('permissions_save', { deny: lists.deny, ask: lists.ask, allow: lists.allow });
export const mcpList = (projectPath?: string | null) =>
  call<{ global: Record<string, unknown>; project: Record<string, unknown> }>('mcp_list', {
    projectPath: orNull(projectPath),
  });
/** `serverJson` is the JSON text as typed; `create`: a new server, refused when the name is taken. */
export const mcpSave = (scope: Scope, projectPath: string | null, name: string, serverJson: string, create = false) =>
  call('mcp_save', { scope, projectPath: orNull(projectPath), name, serverJson, create });
export const mcpDelete = (scope: Scope, projectPath: string | null, name: string) =>
  call('mcp_delete', { scope, projectPath: orNull(projectPath), name });
export const mcpSetDisabled = (scope: Scope, projectPath: string | null, name: string, disabled: boolean) =>
  call('mcp_set_disabled', { scope, projectPath: orNull(projectPath), name, disabled });
export const saveRule = (item: RuleItem) => call<Config>('save_rule', { item });
export const deleteRule = (id: string) => call<Config>('delete_rule', { id });
export const saveRuleCategory = (category: RuleCategory) => call<Config>('save_rule_category', { category });
export const deleteRuleCategory = (id: string) => call<Config>('delete_rule_category', { id });
export const ruleSlug = (name: string) => call<string>('rule_slug', { name });
export const listInjectedRules = (projectPath: string) => call('list_injected_rules', { projectPath });
export const injectRule = (projectPath: string, ruleId: string) => call('inject_rule', { projectPath, ruleId });
export const setRuleEnabled = (projectPath: string, slug: string, enabled: boolean) =>
  call('set_rule_enabled', { projectPath, slug, enabled });
export const readInjectedRule = (projectPath: string, slug: string) => call<string>('read_injected_rule', { projectPath, slug });
export const removeInjectedRule = (projectPath: string, slug: string) => call('remove_injected_rule', { projectPath, slug });
export const readAgentsmd = (projectPath: string) => call<string>('read_agentsmd', { projectPath });
export const writeAgentsmd = (projectPath: string, content: string) => call('write_agentsmd', { projectPath, content });

// Session records

export interface ArtifactTarget {
  project: string;
  session: string;
  source: string;
  rel: string;
}

export const listSessions = (projectPath: string) => call<SessionSummary[]>('list_sessions', { projectPath });
export const previewSession = (projectPath: string, sessionId: string) =>
  call<{ role: string; text: string; images?: string[] }[]>('preview_session', { projectPath, sessionId });
export const sessionMeta = (projectPath: string, sessionId: string) => call<SessionMeta>('session_meta', { projectPath, sessionId });
export const searchSessions = (projectPath: string | null | undefined, query: string) =>
  call('search_sessions', { projectPath: orNull(projectPath), query });
/** An empty title removes the override. */
export const renameSession = (sessionId: string, title: string) => call<Config>('rename_session', { sessionId, title });
export const deleteSession = (projectPath: string, sessionId: string) => call('delete_session', { projectPath, sessionId });
export const compactSessions = () => call<string>('compact_sessions');
export const exportSession = (projectPath: string, sessionId: string, title: string, dest: string) =>
  call('export_session', { projectPath, sessionId, title, dest });
export const vaultSearch = (projectPath: string | null | undefined, query: string) =>
  call('vault_search', { projectPath: orNull(projectPath), query });
/** [indexed conversation files, indexed messages] */
export const vaultStats = () => call<[number, number]>('vault_stats');
export const artifactsList = (sessionId: string) => call('artifacts_list', { sessionId });
export const artifactsRead = (path: string, sessionId: string) => call<FileContentPreview>('artifacts_read', { path, sessionId });
/** An empty project or kind filters nothing. */
export const artifactSearch = (query: string, project: string, kind: string, scratch: boolean, favorites: boolean) =>
  call('artifact_search', { query, project, kind, scratch, favorites });
export const artifactOpen = (id: number, target: ArtifactTarget) => call('artifact_open', { id, target });
export const artifactFavorite = (id: number, target: ArtifactTarget, favorite: boolean) =>
  call('artifact_favorite', { id, target, favorite });
export const artifactAction = (
  id: number,
  target: ArtifactTarget,
  action: 'jump' | 'reveal' | 'copy' | 'reference',
  path?: string | null,
) => call<string | null>('artifact_action', { id, target, action, path: orNull(path) });
/** False when the scan was interrupted. */
export const artifactRefresh = (scratch: boolean) => call<boolean>('artifact_refresh', { scratch });
export const artifactCancel = () => call<null>('artifact_cancel');
export const projectMemoryList = (projectPath: string, query: string) => call('project_memory_list', { projectPath, query });
export const projectMemoryDecide = (projectPath: string, id: string, lesson: string | null) =>
  call('project_memory_decide', { projectPath, id, lesson: orNull(lesson) });
export const projectMemoryMark = (projectPath: string, text: string) => call('project_memory_mark', { projectPath, text });
export const projectMemoryDelete = (projectPath: string, lesson: string) => call('project_memory_delete', { projectPath, lesson });
export const engineeringRegisterMcp = (tabId: string) => call('engineering_register_mcp', { tabId });

// Code index

export const fsWatch = (projectPath: string) => call('fs_watch', { projectPath });
export const indexStatus = (projectPath: string) => call<IndexStatus>('index_status', { projectPath });
export const indexRebuild = (projectPath: string) => call('index_rebuild', { projectPath });

// Files, git and links

export const fsListDir = (path: string) => call<FsEntry[]>('fs_list_dir', { path });
export const fsReadPreview = (path: string) => call<FileContentPreview>('fs_read_preview', { path });
/** The new modification time in ms; `expectedMtimeMs` 0 overwrites regardless. */
export const fsWriteText = (path: string, content: string, expectedMtimeMs: number) =>
  call<number>('fs_write_text', { path, content, expectedMtimeMs });
export const fsCreate = (path: string, isDir: boolean) => call('fs_create', { path, isDir });
export const fsRename = (path: string, newName: string) => call('fs_rename', { path, newName });
export const fsDelete = (path: string) => call('fs_delete', { path });
export const listAllFiles = (projectPath: string) => call<string[]>('list_all_files', { projectPath });
export const relativePath = (base: string, path: string) => call<string>('relative_path', { base, path });
export const revealInExplorer = (path: string) => call<null>('reveal_in_explorer', { path });
export const clipboardGetText = () => call<string>('clipboard_get_text');
export const clipboardSetText = (text: string) => call<null>('clipboard_set_text', { text });
export const gitDiff = (projectPath: string) => call<GitDiffResult>('git_diff', { projectPath });
export const gitWorktreeList = (projectPath: string) => call<WorktreeList>('git_worktree_list', { projectPath });
/** A blank `baseRef` starts from the current head. */
export const gitWorktreeCreate = (projectPath: string, branch: string, baseRef?: string | null) =>
  call<Pick<WorktreeInfo, 'path' | 'branch'>>('git_worktree_create', {
    projectPath,
    branch,
    baseRef: baseRef?.trim() || null,
  });
export const gitWorktreeMergeAndRemove = (
  mainRepoPath: string,
  worktreePath: string,
  branch: string,
  deleteBranch: boolean,
  tabId?: string | null,
) => call<string>('git_worktree_merge_and_remove', { mainRepoPath, worktreePath, branch, deleteBranch, tabId: orNull(tabId) });
export const gitWorktreeRemove = (
  mainRepoPath: string,
  worktreePath: string,
  branch: string | null,
  force: boolean,
  deleteBranch: boolean,
  tabId?: string | null,
) =>
  call<string>('git_worktree_remove', {
    mainRepoPath,
    worktreePath,
    branch: orNull(branch),
    force,
    deleteBranch,
    tabId: orNull(tabId),
  });
export const openLinkEditor = (path: string, editor: 'code' | 'cursor', line: number | null) =>
  call('open_link_editor', { path, editor, line: orNull(line) });
/** `root` is the worktree or project folder; `target` the link text; a tab without a conversation sends "". */
export const openTerminalLink = (projectPath: string, root: string, sessionId: string | null, target: string) =>
  call<TerminalLinkTarget | null>('open_terminal_link', { projectPath, root, sessionId: sessionId ?? '', target });
/** null asks for a folder to add; a folder removes it. */
export const trustedLinkDirectory = (remove: string | null) => call<Config>('trusted_link_directory', { remove });

// Engineering mode and runners

export const engineeringStatus = (tabId: string) => call<Record<string, unknown>>('engineering_status', { tabId });
export const engineeringBegin = (tabId: string, mode: 'ENG' | 'LITE' | 'VERIFY') => call('engineering_begin', { tabId, mode });
export const engineeringApprove = (tabId: string, batchId: string, plan: string, paths: string[], commands: unknown[], ackFlags: string[]) =>
  call('engineering_approve', { tabId, batchId, plan, paths, commands, ackFlags });
export const engineeringRun = (tabId: string, batchId: string, review: boolean) =>
  call('engineering_run', { tabId, batchId, review });
export const engineeringResume = (tabId: string, batchId: string) => call('engineering_resume', { tabId, batchId });
export const engineeringCancel = (tabId: string) => call('engineering_cancel', { tabId });
export const engineeringHandoff = (tabId: string, batchId: string) => call<string>('engineering_handoff', { tabId, batchId });

// Auto-delivery runs

export const autoDeliveryList = (projectPath: string) => call('auto_delivery_list', { projectPath });
export const autoDeliveryDraft = (sourcePath: string, goal: string, manual = false) =>
  call('auto_delivery_draft', { sourcePath, goal, manual });

export interface AutoDeliveryStart {
  projectPath: string;
  sourcePath: string;
  request: unknown;
  expectedBase: string;
  proposalId?: string | null;
  ackFlags: string[];
}

export const autoDeliveryStart = (s: AutoDeliveryStart) =>
  call('auto_delivery_start', {
    projectPath: s.projectPath,
    sourcePath: s.sourcePath,
    request: s.request,
    expectedBase: s.expectedBase,
    proposalId: orNull(s.proposalId),
    ackFlags: s.ackFlags,
  });
export const autoDeliveryCancel = (id: string) => call('auto_delivery_cancel', { id });
export const autoDeliveryResume = (id: string) => call('auto_delivery_resume', { id });
export const deliveryFlags = (scope: string[], commands: unknown[]) =>
  call<{ code: string; message: string }[]>('delivery_flags', { scope, commands });
export const deliverySessionStatus = (projectPath: string) => call('delivery_session_status', { projectPath });
export const deliveryGroupList = (projectPath: string) => call('delivery_group_list', { projectPath });

export interface DeliveryGroupPlan {
  projectPath: string;
  sourcePath: string;
  goal: string;
  requests: unknown[];
  dependencies: number[][];
  integrationCommands: string[][];
  draftBase: string | null;
}

export const deliveryGroupPreview = (p: DeliveryGroupPlan) =>
  call('delivery_group_preview', {
    projectPath: p.projectPath,
    sourcePath: p.sourcePath,
    goal: p.goal,
    requests: p.requests,
    dependencies: p.dependencies,
    integrationCommands: p.integrationCommands,
    draftBase: orNull(p.draftBase),
  });
export const deliveryGroupStart = (token: string, ackFlags: string[], independent: boolean, baseline: boolean) =>
  call<string>('delivery_group_start', { token, ackFlags, independent, baseline });
export const deliveryGroupControl = (
  id: string,
  action: 'cancel' | 'pause' | 'resume' | 'retry',
  taskId: string | null,
  confirmedStopped: boolean,
) => call('delivery_group_control', { id, action, taskId: orNull(taskId), confirmedStopped });
export const inboxTasks = () => call<InboxTaskRow[]>('inbox_tasks');

// Delivery groups and bridge

export const deliveryGroupDraft = (projectPath: string, sourcePath: string, goal: string, requestId: string) =>
  call('delivery_group_draft', { projectPath, sourcePath, goal, requestId });
export const deliveryGroupDraftCancel = (requestId: string) => call<null>('delivery_group_draft_cancel', { requestId });
export const deliveryProposals = (projectPath: string) => call<unknown[]>('delivery_proposals', { projectPath });
export const deliveryProposalDismiss = (id: string) => call('delivery_proposal_dismiss', { id });
export const deliverySessionSet = (projectPath: string, enabled: boolean) =>
  call('delivery_session_set', { projectPath, enabled });

// Scheduler

export const schedulerList = () => call<{ tasks: unknown[]; runs: unknown[] }>('scheduler_list');
export const schedulerSave = (task: unknown) => call('scheduler_save', { task });
/** The next fire instant in ms, or null when the schedule fires no more. */
export const schedulerPreview = (schedule: unknown) => call<number | null>('scheduler_preview', { schedule });
export const schedulerPause = (id: string, paused: boolean) => call('scheduler_pause', { id, paused });
export const schedulerRun = (id: string, requestId: string) => call<string>('scheduler_run', { id, requestId });
export const schedulerCancel = (runId: string) => call('scheduler_cancel', { runId });
export const schedulerApprove = (runId: string, ackFlags: string[]) => call('scheduler_approve', { runId, ackFlags });
export const schedulerDelete = (id: string) => call('scheduler_delete', { id });

// Review and evolution

export const reviewList = (projectPath: string) => call<ReviewCard[]>('review_list', { projectPath });
export const reviewDecide = (projectPath: string, id: string, verdict: 'approved' | 'rejected', reason: string) =>
  call('review_decide', { projectPath, id, verdict, reason });
export const reviewSummarize = (projectPath: string, id: string) => call<string>('review_summarize', { projectPath, id });
export const reviewRevisionPlan = (projectPath: string, id: string) => call<RevisionPlan>('review_revision_plan', { projectPath, id });
export const reviewRevisionStart = (projectPath: string, id: string, token: string, ackFlags: string[]) =>
  call<string>('review_revision_start', { projectPath, id, token, ackFlags });
export const reviewFeedback = (projectPath: string, sessionId: string, text: string) =>
  call('review_feedback', { projectPath, sessionId, text });
export const evolutionOverview = (projectPath: string) => call('evolution_overview', { projectPath });
export const evolutionAnalyze = (projectPath: string) => call<number>('evolution_analyze', { projectPath });
export const evolutionApplyProposal = (projectPath: string, proposalId: string) =>
  call('evolution_apply_proposal', { projectPath, proposalId });
export const evolutionDismissProposal = (projectPath: string, proposalId: string) =>
  call('evolution_dismiss_proposal', { projectPath, proposalId });
export const evolutionRollbackVersion = (projectPath: string, versionId: string) =>
  call('evolution_rollback_version', { projectPath, versionId });

export interface L2EvaluateRequest {
  targetAsset: string;
  candidateContent: string;
  maxMetricCalls?: number;
  timeoutSecs?: number;
  cases?: unknown[];
}

export const evolutionL2Evaluate = (projectPath: string, request: L2EvaluateRequest) =>
  call('evolution_l2_evaluate', {
    projectPath,
    request: {
      targetAsset: request.targetAsset,
      candidateContent: request.candidateContent,
      maxMetricCalls: request.maxMetricCalls ?? 16,
      timeoutSecs: request.timeoutSecs ?? 30,
      cases: request.cases ?? [],
    },
  });
export const evolutionL2Promote = (projectPath: string, targetAsset: string, proposedContent: string, note: string) =>
  call('evolution_l2_promote', { projectPath, targetAsset, proposedContent, note });

// Image studio

export const imagenSettingsGet = () => call<ImagenSettingsView>('imagen_settings_get');
export const imagenSettingsSave = (settings: ImagenSettingsView, clearApiKey = false) =>
  call<ImagenSettingsView>('imagen_settings_save', { settings, clearApiKey });
export const imagenProfileUpsert = (profile: unknown, activate = false, clearApiKey = false) =>
  call<ImagenSettingsView>('imagen_profile_upsert', { profile, activate, clearApiKey });
export const imagenProfileActivate = (profileId: string) => call<ImagenSettingsView>('imagen_profile_activate', { profileId });
export const imagenProfileDelete = (profileId: string) => call<ImagenSettingsView>('imagen_profile_delete', { profileId });
/** `profileId` empty for a draft channel; its stored key serves when `apiKey` is empty. */
export const imagenTestConnection = (baseUrl: string, apiKey: string, mode: string, proxyUrl = '', profileId = '') =>
  call<{ ok: boolean; message: string; latencyMs: number }>('imagen_test_connection', {
    baseUrl,
    apiKey,
    mode,
    proxyUrl,
    profileId,
  });
export const imagenMcpStatus = () =>
  call<{ registered: boolean; serverOk: boolean; boundPort: number; serverError: string | null }>('imagen_mcp_status');
export const imagenResolveSize = (input: string) =>
  call<{ pixels: string; w: number; h: number; clamped: boolean } | null>('imagen_resolve_size', { input });

export interface ImagenSubmitRequest {
  prompt: string;
  model: string;
  size: string;
  n: number;
  refImages: string[];
  /** A style preset's id or name; "" for none. */
  stylePresetId: string;
  /** The studio conversation the task belongs to; "" for none. */
  conversationId: string;
}

export const imagenSubmit = (req: ImagenSubmitRequest) => call<ImagenTask>('imagen_submit', { req });
export const imagenList = (limit: number) => call<ImagenTask[]>('imagen_list', { limit });
export const imagenCancel = (taskId: string) => call<ImagenTask>('imagen_cancel', { taskId });
export const imagenDeleteImage = (taskId: string, index: number) => call<ImagenTask>('imagen_delete_image', { taskId, index });
export const imagenReadImage = (taskId: string, index: number) => call<ImageData>('imagen_read_image', { taskId, index });
export const imagenThumbnail = (taskId: string, index: number) => call<string>('imagen_thumbnail', { taskId, index });
export const imagenAddRefFile = (path: string) => call<ImagenRefImage>('imagen_add_ref_file', { path });
/** `base64` may be a complete data URL. */
export const imagenAddRefBytes = (name: string, base64: string) => call<ImagenRefImage>('imagen_add_ref_bytes', { name, base64 });
export const imagenAddRefUrl = (url: string) => call<ImagenRefImage>('imagen_add_ref_url', { url });
export const imagenReadRefImage = (path: string) => call<ImageData>('imagen_read_ref_image', { path });
export const imagenRefThumbnail = (path: string) => call<string>('imagen_ref_thumbnail', { path });
export const imagenConversationsList = () => call<unknown[]>('imagen_conversations_list');
export const imagenConversationsSave = (conversations: unknown[]) => call('imagen_conversations_save', { conversations });

// Mobile gateway

export const mobileStatus = () => call<MobileStatus>('mobile_status');
export const mobileRelayPairingUrl = () => call<string>('mobile_relay_pairing_url');
export const mobileUnbind = () => call('mobile_unbind');
export const mobilePublishSessions = (sessions: PublishedSession[]) => call<null>('mobile_publish_sessions', { sessions });
export const mobilePublishQueues = (queues: Record<string, QueueItem[]>) => call<null>('mobile_publish_queues', { queues });
export const mobileSnapshot = (connId: string, tabId: string, data: string) =>
  call<null>('mobile_snapshot', { connId, tabId, data });

// Relay tunnel

export const tunnelStatus = () => call<TunnelStatus>('tunnel_status');
export const tunnelSetMaster = (enabled: boolean) => call<TunnelStatus>('tunnel_set_master', { enabled });
export const tunnelSetSecret = (secret: string) => call<TunnelStatus>('tunnel_set_secret', { secret });
export const tunnelAdd = (subdomain: string, localPort: number) => call<TunnelStatus>('tunnel_add', { subdomain, localPort });
export const tunnelUpdate = (id: string, subdomain: string, localPort: number) =>
  call<TunnelStatus>('tunnel_update', { id, subdomain, localPort });
export const tunnelToggle = (id: string, enabled: boolean) => call<TunnelStatus>('tunnel_toggle', { id, enabled });
export const tunnelRemove = (id: string) => call<TunnelStatus>('tunnel_remove', { id });

// Preview and prototypes

export const previewOpen = (tabId: string, tabTitle: string, projectPath: string, url?: string | null) =>
  call('preview_open', { tabId, tabTitle, projectPath, url: orNull(url) });
export const previewGetState = () => call<PreviewState>('preview_get_state');
export const previewNavigate = (url: string) => call('preview_navigate', { url });
export const previewHistory = (action: 'back' | 'forward' | 'reload') => call('preview_history', { action });
export const previewSetPicker = (on: boolean) => call('preview_set_picker', { on });
export const sketchEnv = (projectPath?: string | null) => call('sketch_env', { projectPath: orNull(projectPath) });
export const sketchInspect = (srcPath: string, projectPath?: string | null) =>
  call('sketch_inspect', { srcPath, projectPath: orNull(projectPath) });

export interface SketchGenerateRequest {
  srcPath: string;
  outDir?: string;
  projectPath: string | null;
  title: string;
  selectedIndices: number[];
}

/** A blank `outDir` is left out. */
export const sketchGenerateHtml = (req: SketchGenerateRequest) => {
  const { outDir, ...rest } = req;
  return call('sketch_generate_html', { req: outDir?.trim() ? { ...rest, outDir } : rest });
};

export interface SketchShootRequest {
  outDir: string;
  htmlDir: string;
  projectPath: string | null;
  pages: string[];
  width: number;
  height: number;
}

export const sketchShoot = (req: SketchShootRequest) => call('sketch_shoot', { req });
export const prototypeInitTemplate = (kind: 'html' | 'vue', destDir: string, projectPath?: string | null) =>
  call('prototype_init_template', { kind, destDir, projectPath: orNull(projectPath) });
export const prototypeMountDir = (dirPath: string) => call('prototype_mount_dir', { dirPath });
export const prototypePreviewCheck = (dir: string, port: number) => call<null>('prototype_preview_check', { dir, port });
export const prototypePreviewClose = (port: number) => call('prototype_preview_close', { port });
export const prototypePlan = (req: { serverId: string; slug: string; localDir: string }) => call('prototype_plan', { req });
export const prototypeDeploy = (req: { serverId: string; slug: string; localDir: string; token: string }) =>
  call('prototype_deploy', { req });
export const prototypeRevoke = (serverId: string, slug: string, receipt: string) =>
  call<string>('prototype_revoke', { serverId, slug, receipt });
export const prototypeServersList = () => call<PrototypeServerTarget[]>('prototype_servers_list');
export const prototypeServersSave = (servers: PrototypeServerTarget[]) =>
  call<PrototypeServerTarget[]>('prototype_servers_save', { servers });
