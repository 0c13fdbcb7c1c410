// Small rules of the account switch that the shell and the account panel share.
import type { AccountSwitchRecord, AccountSwitchSnapshot, AccountSwitchSource, QueueItem, SwitchStage } from '../api/types';
import { mayStillRun, type SessionTab } from './tabs';

export const STAGE_LABELS: Record<SwitchStage, string> = {
  awaiting_exits: '等待会话退出',
  awaiting_login: '登录',
  resuming: '恢复',
  paused: '已暂停',
  identity_mismatch: '身份不符',
  identity_unverified: '身份未确认',
  session_inaccessible: '会话不可访问',
  completed: '已完成',
  canceled: '已取消',
};

export const stageLabel = (stage: string | undefined | null) => (stage ? (STAGE_LABELS[stage as SwitchStage] ?? stage) : '准备');

export const isFinalStage = (stage: string | undefined | null) => stage === 'completed' || stage === 'canceled';

/** The switch record while it is not finished. */
export function openRecord(snapshot: AccountSwitchSnapshot | null | undefined): AccountSwitchRecord | null {
  const a = snapshot?.active ?? null;
  return a && !isFinalStage(a.stage) ? a : null;
}

/** E-mail addresses compared trimmed and without case. */
export const sameEmail = (a: string | null | undefined, b: string | null | undefined) =>
  (a ?? '').trim().toLowerCase() === (b ?? '').trim().toLowerCase();

/** The host login is verified live, has an address, and the switch has no target or that target. */
export function switchVerified(snapshot: AccountSwitchSnapshot | null | undefined): boolean {
  const host = snapshot?.hostAccount;
  if (!host?.verifiedLive || !host.email?.trim()) return false;
  const target = snapshot?.active?.targetAccount?.trim() ?? '';
  return !target || sameEmail(target, host.email);
}

/** A tab whose process may hold the switch; a login tab's unconfirmed start is ended by its restart instead. */
export const isRunning = (t: SessionTab | undefined): boolean =>
  !!t && (t.accountLogin ? !t.ptyDead && t.status !== 'exited' : mayStillRun(t));

/** The description of a regular tab as a switch source. */
export function tabSource(tab: SessionTab, queuedItems: QueueItem[], inFlightItems: string[]): AccountSwitchSource {
  return {
    tabId: tab.id,
    projectPath: tab.projectPath,
    worktreePath: tab.worktreePath ?? null,
    worktreeBranch: tab.worktreeBranch ?? null,
    sessionId: tab.sessionId,
    title: tab.title,
    args: [...tab.args],
    addDirs: [...(tab.addDirs ?? [])],
    queuedItems: [...queuedItems],
    inFlightItems: [...inFlightItems],
  };
}

const KEPT_WITH_VALUE = ['--model', '--effort', '--mode', '--agent'];
const DROPPED_WITH_VALUE = ['--settings', '--resume', '-r', '--conversation', '-p', '--prompt', '-i', '--prompt-interactive'];

/** The arguments that resume the source conversation after a switch. */
export function switchResumeArgs(source: AccountSwitchSource): string[] {
  const args = source.args ?? [];
  const end = args.indexOf('--');
  const list = end >= 0 ? args.slice(0, end) : args;
  const out = ['--resume', source.sessionId];
  if (list.includes('--sandbox')) out.push('--sandbox');
  const found: string[] = [];
  const keepValue = (flag: string, value: string | undefined) =>
    value !== undefined && value !== '' && !value.startsWith('-') && !(flag === '--model' && value.startsWith('tarvik/'));
  for (let i = 0; i < list.length; i++) {
    const a = list[i];
    const eq = a.indexOf('=');
    const name = a.startsWith('--') && eq > 0 ? a.slice(0, eq) : a;
    const inline = name !== a ? a.slice(eq + 1) : undefined;
    if (KEPT_WITH_VALUE.includes(name)) {
      if (inline !== undefined) {
        if (keepValue(name, inline)) out.push(name, inline);
        continue;
      }
      const value = list[i + 1];
      if (value !== undefined && !value.startsWith('-')) i++;
      if (keepValue(name, value)) out.push(name, value!);
    } else if (a === '--dangerously-skip-permissions') {
      out.push(a);
    } else if (name === '--sandbox' && inline !== undefined) {
      out.push(a);
    } else if (DROPPED_WITH_VALUE.includes(name)) {
      if (inline === undefined) i++;
    } else if (name === '--add-dir') {
      const value = inline ?? list[++i];
      if (value) found.push(value);
    }
  }
  const dirs: string[] = [];
  for (const d of [...(source.addDirs ?? []), ...found]) if (d && !dirs.includes(d)) dirs.push(d);
  for (const d of dirs) out.push('--add-dir', d);
  return out;
}
