// Shapes of the replies and event payloads that the views read. Fields the
// views do not read stay open (`unknown`, index signatures).

export type Theme = 'system' | 'light' | 'dark';
export type Engine = 'agy' | 'codex' | 'claude';
export type ColorScheme = 'dark' | 'light';

export interface TunnelMapping {
  id: string;
  subdomain: string;
  localPort: number;
  enabled: boolean;
}

export interface TarvikSettings {
  enabled: boolean;
  baseUrl: string;
  model: string;
}

export interface ModelPrice {
  inputPerMillion: number;
  outputPerMillion: number;
  cacheReadPerMillion: number;
}

export interface PrototypeServerTarget {
  id: string;
  name: string;
  sshHost: string;
  sshPort: number;
  identityFile: string;
  remoteRoot: string;
  publicBaseUrl: string;
}

export interface Settings {
  theme: Theme | string;
  closeToTray: boolean;
  preventIdleSleep: boolean;
  notifyOnAttention: boolean;
  notifyOnDone: boolean;
  notifyOnError: boolean;
  hookPort: number;
  agyPath: string;
  mergeAppSessions: boolean;
  indexEnabled: boolean;
  mobileEnabled: boolean;
  mobileFsEnabled: boolean;
  mobilePort: number;
  mobileRelayEnabled: boolean;
  mobileRelayUrl: string;
  mobileBindAddress: string;
  mobileSkipPermissionsAllowed: boolean;
  tunnelEnabled: boolean;
  tunnelSecret: string;
  tunnelMappings: TunnelMapping[];
  promptOptimizerModel: string;
  sendShortcut: string;
  queueShortcut: string;
  imagen: Record<string, unknown>;
  tarvik: TarvikSettings;
  modelPrices: Record<string, ModelPrice>;
  prototypeServers: PrototypeServerTarget[];
  [key: string]: unknown;
}

export interface ProjectEntry {
  path: string;
  name: string;
  [key: string]: unknown;
}

export interface RuleItem {
  id: string;
  name: string;
  content: string;
  categoryId: string | null;
  globs: string;
  description: string;
  updatedAt: number;
  trigger: string;
}

export interface RuleCategory {
  id: string;
  name: string;
  order: number;
}

export interface Config {
  projects: ProjectEntry[];
  settings: Settings;
  titleOverrides: Record<string, string>;
  rules: RuleItem[];
  ruleCategories: RuleCategory[];
  trustedLinkDirs?: string[];
  previewUrls: Record<string, string>;
  [key: string]: unknown;
}

export interface PendingOpen {
  path: string;
  isNew: boolean;
}

export interface ContinuationTarget {
  host: string;
  directory: string;
}

export interface FileContentPreview {
  kind: string;
  content: string;
  mime: string;
  mtimeMs: number;
  size: number;
}

export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  mtimeMs: number;
}

export interface WorktreeInfo {
  path: string;
  branch: string;
  head: string;
  isMain: boolean;
  isDetached: boolean;
  dirty: boolean;
}

export interface WorktreeList {
  isGitRepo: boolean;
  currentBranch: string;
  worktrees: WorktreeInfo[];
  error: string | null;
}

export interface GitDiffLine {
  kind: 'add' | 'del' | 'context';
  oldLine: number | null;
  newLine: number | null;
  content: string;
}

export interface GitDiffFile {
  path: string;
  oldPath: string | null;
  isNew: boolean;
  isDeleted: boolean;
  isBinary: boolean;
  truncated: boolean;
  added: number;
  deleted: number;
  hunks: { header: string; lines: GitDiffLine[] }[];
}

export interface GitDiffResult {
  isGitRepo: boolean;
  noHead: boolean;
  error: string | null;
  files: GitDiffFile[];
}

export interface TerminalLinkTarget {
  path: string;
  startLine: number | null;
  endLine: number | null;
  readOnly: boolean;
}

export interface ModelChoice {
  id: string;
  displayName: string;
  group: string;
}

export interface CliEngine {
  id: Engine;
  name: string;
  available: boolean;
  version: string;
  path: string;
  detail: string;
}

export interface AgyPathInfo {
  display: string;
  source: string;
}

export interface SessionSummary {
  id: string;
  title: string;
  source: string;
  resumable: boolean;
  mtime: number;
  size: number;
  modelCallCount: number;
  totalTokens: number;
  empty: boolean;
}

export interface SessionMeta {
  model: string;
  thinking: string;
}

export interface IndexStatus {
  indexing: boolean;
  lastError: string | null;
  files: number;
  symbols: number;
}

export interface TunnelEntry {
  id: string;
  subdomain: string;
  localPort: number;
  enabled: boolean;
  active: boolean;
  conflict: boolean;
  url: string;
}

export interface TunnelStatus {
  enabled: boolean;
  relayEnabled: boolean;
  online: boolean;
  secretSet: boolean;
  baseDomain: string;
  entries: TunnelEntry[];
}

export interface MobileStatus {
  enabled: boolean;
  port: number;
  token: string;
  localIps: string[];
  connCount: number;
  relayEnabled: boolean;
  relayUrl: string;
  relayRoom: string;
  relayOnline: boolean;
}

export interface PreviewState {
  open: boolean;
  url: string;
  pickerOn: boolean;
  target: { tabId: string; tabTitle: string; projectPath: string } | null;
  cdpOk: boolean;
}

export interface InboxTaskRow {
  id: string;
  projectPath: string;
  goal: string;
  stage: string;
  groupActive: boolean;
  worktree: string;
}

export interface QueueItem {
  text: string;
  sendAt?: number | null;
}

export interface PublishedSession {
  tabId: string;
  sessionId: string;
  projectPath: string;
  title: string;
  status: string;
  model: string;
  worktreePath: string;
  worktreeBranch: string;
}

export type SwitchMode = 'login_only' | 'handoff';
export type SwitchStage =
  | 'awaiting_exits'
  | 'awaiting_login'
  | 'resuming'
  | 'paused'
  | 'identity_mismatch'
  | 'identity_unverified'
  | 'session_inaccessible'
  | 'completed'
  | 'canceled';
export type VaultOutcome = 'switched' | 'rolled_back' | 'needs_login' | 'rollback_failed';

/** The source session of a switch: the tab whose work is carried over. */
export interface AccountSwitchSource {
  tabId: string;
  projectPath: string;
  worktreePath?: string | null;
  worktreeBranch?: string | null;
  sessionId: string;
  title: string;
  args?: string[];
  addDirs?: string[];
  queuedItems?: QueueItem[];
  inFlightText?: string | null;
  inFlightItems?: string[];
  sourceAccount?: string | null;
}

/** The switch in progress or finished. Optional keys are left out by the native side. */
export interface AccountSwitchRecord {
  id: string;
  mode: SwitchMode;
  stage: SwitchStage;
  targetAccount: string;
  forceRelogin?: boolean;
  reusedExistingLogin?: boolean;
  source?: AccountSwitchSource | null;
  queuePaused?: boolean;
  loginTerminalOpened?: boolean;
  loginTabId?: string | null;
  loginPtyGen?: number | null;
  loginExitCode?: number | null;
  resumeTabId?: string | null;
  resumePtyGen?: number | null;
  resumeExitCode?: number | null;
  observedEmail?: string | null;
  loginMayHaveChanged?: boolean;
  pausedFromStage?: SwitchStage | null;
  logoutDone?: boolean;
  loginProbing?: boolean;
  vaultSwitchInFlight?: boolean;
  vaultError?: string | null;
  vaultOutcome?: VaultOutcome | string | null;
  detail?: string;
  [key: string]: unknown;
}

export interface HostAccount {
  email: string;
  verifiedLive: boolean;
  tabId?: string | null;
  ptyGen?: number | null;
  observedAtMs: number;
  /** "cli_status" when confirmed by the official status command. */
  source?: string | null;
}

export interface QueueRecovery {
  id: string;
  source: AccountSwitchSource;
  targetAccount?: string;
  /** "switching", "restart", "canceled", "new_session", or none. */
  pauseReason?: string | null;
}

/** The account-switch snapshot (`account_switch_status`, `account-switch-state`, every switch command). */
export interface AccountSwitchSnapshot {
  revision: number;
  hostAccount: HostAccount | null;
  active?: AccountSwitchRecord | null;
  pausedTabIds: string[];
  recoveries: QueueRecovery[];
}

export interface VaultEntry {
  email: string;
  savedAtMs: number;
  fingerprint: string;
  note: string;
  tags: string[];
  lastQuota?: { plan?: string | null; tiers?: { utilization: number }[]; sampledAtMs?: number } | null;
}

/** The account-vault view of every vault command. */
export interface VaultView {
  supported: boolean;
  entries: VaultEntry[];
  /** Text of an unresolved credential alert. */
  recovery: string | null;
}

export interface QuotaTier {
  name: string;
  /** Percent, 0 to 100. */
  utilization: number | null;
  resetsAt: string | null;
}

export interface AccountQuota {
  status: string;
  message: string | null;
  tiers: QuotaTier[];
  subscription: { plan: string; tier?: string | null; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface UsageBucket {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheHitRate: number | null;
  costUsd: number;
}

export interface UsageModelRow extends UsageBucket {
  model: string;
  label: string;
}

export interface UsageStats {
  day: UsageBucket;
  week: UsageBucket;
  month: UsageBucket;
  dayByModel: UsageModelRow[];
  weekByModel: UsageModelRow[];
  monthByModel: UsageModelRow[];
}

export interface UsageRange {
  total: UsageBucket;
  byModel: UsageModelRow[];
}

export interface ImagenImage {
  path: string;
  width: number;
  height: number;
  mime: string;
  bytes: number;
  revisedPrompt: string | null;
  deleted: boolean;
}

export interface ImagenTask {
  id: string;
  prompt: string;
  model: string;
  size: string;
  n: number;
  status: 'queued' | 'running' | 'succeeded' | 'failed' | 'canceled';
  images: ImagenImage[];
  error: string | null;
  source: 'gui' | 'mcp';
  createdAt: number;
  deleted?: boolean;
  [key: string]: unknown;
}

export interface ImagenRefImage {
  id: string;
  name: string;
  path: string;
  url: string;
  mime: string;
  width: number;
  height: number;
}

export interface ImageData {
  base64: string;
  mime: string;
  path: string;
}

/** The image settings view; the views send it back with their edits. */
export type ImagenSettingsView = Record<string, unknown>;

// Event payloads

export interface PtyDataPayload {
  tabId: string;
  ptyGen?: number | null;
  data: string;
}

export interface PtyExitPayload {
  tabId: string;
  ptyGen: number;
  exitCode: number | null;
}

export interface SessionStatusPayload {
  tabId: string;
  ptyGen: number;
  sessionId: string | null;
  cwd: string | null;
  // Empty for a status line that names no state.
  state: 'idle' | 'working' | 'waiting' | 'exited' | '';
  waitingKind?: 'permission' | 'question' | null;
  message?: string | null;
  event?: string | null;
  summary?: string | null;
  decision?: { id: string; question: string; options: string[] } | null;
  interrupted?: boolean;
  subagents?: unknown;
  bgTasks?: number;
  model?: string | null;
  effort?: string | null;
  contextPct?: number | null;
  thinking?: unknown;
  title?: string | null;
  email?: string | null;
}

export type MobileInboundPayload =
  | { kind: 'new'; projectPath: string; model?: string; effort?: string; mode?: string; permissionMode?: string; extraArgs?: string }
  | { kind: 'resume'; projectPath: string; sessionId: string; mode?: string; permissionMode?: string }
  | { kind: 'close'; tabId: string }
  | { kind: 'answer'; tabId: string; promptId?: string; choice: unknown }
  | { kind: 'serialize'; tabId: string; connId: string }
  | { kind: 'refit'; tabId: string }
  | { kind: 'projectAdded'; path?: string }
  | { kind: 'queueAdd'; tabId: string; text: string; sendAt?: number | null }
  | { kind: 'queueRemove'; tabId: string; index: number }
  | { kind: 'queueClear'; tabId: string }
  | { kind: 'queueSendNow'; tabId: string };

export interface DesignPick {
  id: string;
  targetTabId: string;
  url: string;
  selector: string;
  tag: string;
  text: string;
  html: string;
  styles: unknown;
  screenshot: string | null;
  screenshotPath: string | null;
  screenshotError: string | null;
}

export interface EngineeringStatePayload {
  tabId: string;
  snapshot: Record<string, unknown>;
}

export interface DeliveryChangedPayload {
  projectPath: string;
  stage: string;
  [key: string]: unknown;
}

export interface DeliveryProposalPayload {
  projectPath: string;
  [key: string]: unknown;
}

/** One card of a project's review inbox. */
export interface ReviewCard {
  id: string;
  title: string;
  summary: string;
  evidence: string[];
  /** Left out when the card has no source session. */
  sessionId?: string;
  /** pending, approved, rejected; another value shows itself. */
  status: string;
  /** The dispatched revision task, when any. */
  revisionTask?: string;
}

/** What a revision of a rejected delivery would do; `token` starts it. */
export interface RevisionPlan {
  token: string;
  taskId: string;
  goal: string;
  reason: string;
  scope: string[];
  acceptance: string[];
  commands: string[][];
  flags: { code: string; message: string }[];
  newWorktree: boolean;
  base: string;
}
