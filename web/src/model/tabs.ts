// The front end's record of one session tab and the small rules about kinds of tabs.
import type { Engine, QueueItem } from '../api/types';

export type TabStatus = 'idle' | 'working' | 'attention' | 'exited';

export interface PendingDecision {
  id: string;
  question: string;
  options: string[];
  tabId?: string;
  ptyGen?: number;
}

export interface Subagent {
  id: string;
  agentType?: string;
  description?: string;
}

export interface ContinuationInfo {
  host: string;
  directory: string;
  account?: string;
  source?: { id: string; sessionId: string; projectPath: string; title: string };
  draft?: string;
}

/** A tab opened for a hand-off: the task approved in its source tab. */
export interface EngineeringHandoff {
  sourceTabId: string;
  approvedTask: string;
}

export interface SessionTab {
  id: string;
  projectPath: string;
  sessionId: string;
  autoTitle: string;
  title: string;
  status: TabStatus;
  statusSince: number;
  ptyDead: boolean;
  /** Why the last start of its process failed; cleared by the next start. */
  spawnError?: string;
  /** The last start's answer was lost with the connection: a session may run though the tab shows none. */
  startUnconfirmed?: boolean;
  exitCode?: number | null;
  unread: boolean;
  lastNotice: string;
  subagents: Subagent[];
  bgTasks: number;
  waitingKind: '' | 'permission' | 'question';
  decision: PendingDecision | null;
  interrupted: boolean;
  thinking: boolean;
  model: string;
  effort: string;
  contextPct: number | null;
  args: string[];
  engine?: Engine;
  accountLogin?: boolean;
  localAccountResume?: boolean;
  continuation?: ContinuationInfo;
  worktreePath?: string;
  worktreeBranch?: string;
  addDirs?: string[];
  engineeringHandoff?: EngineeringHandoff;
  ptyGen?: number;
  readyGen?: number;
  observedEmail?: string;
  remount: number;
}

export type { QueueItem };

/** What a tab opens with. */
export interface OpenTabOptions {
  project: string;
  sessionId?: string;
  autoTitle: string;
  args: string[];
  model?: string;
  effort?: string;
  tabId?: string;
  startDead?: boolean;
  engine?: Engine;
  accountLogin?: boolean;
  localAccountResume?: boolean;
  continuation?: ContinuationInfo;
  worktreePath?: string;
  worktreeBranch?: string;
  addDirs?: string[];
  engineeringHandoff?: EngineeringHandoff;
}

export const isExternal = (t: SessionTab) => !!t.engine && t.engine !== 'agy';
export const isRegular = (t: SessionTab) => !t.continuation && !t.accountLogin && !isExternal(t);
/** Login, continuation and external tabs always show the terminal. */
export const alwaysTerminal = (t: SessionTab) => !isRegular(t);

/** The shown title: the override for the session id, else the automatic title. */
export function shownTitle(autoTitle: string, sessionId: string, overrides: Record<string, string> | undefined): string {
  return (sessionId && overrides?.[sessionId]) || autoTitle;
}

/** A working folder in the form tabs are compared by; letter case counts, as in the file system. */
export function folderKey(path: string): string {
  return path.replace(/\//g, '\\').replace(/\\+$/, '');
}

export const tabFolder = (t: SessionTab) => t.worktreePath || t.projectPath;

/** A process may still run: the tab is live, or its start's answer was lost with the connection. */
export const mayStillRun = (t: SessionTab): boolean => (!t.ptyDead && t.status !== 'exited') || !!t.startUnconfirmed;

/** The pane's status text. */
export function statusText(t: SessionTab): string {
  if (t.status === 'exited' || t.ptyDead) {
    if (t.exitCode === undefined || t.exitCode === null) return '会话已断开';
    return t.exitCode === 0 ? '会话已退出' : `异常退出（${t.exitCode}）`;
  }
  if (t.status === 'working') return '运行中';
  if (t.status === 'attention') return '待处理';
  return '可发送';
}

export function contextText(pct: number | null): string | null {
  if (pct === null || pct === undefined) return null;
  if (pct > 0 && pct < 0.1) return '上下文 <0.1%';
  return `上下文 ${pct.toFixed(1)}%`;
}
