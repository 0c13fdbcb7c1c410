// Launch options of a new session and the argument lists built from them.
import type { Engine } from '../api/types';

export interface WorktreeRequest {
  enabled: true;
  branch: string;
  baseRef: string;
}

export interface LaunchOptions {
  engine: Engine;
  worktree?: WorktreeRequest;
  model: string;
  effort: string;
  mode: string;
  sandbox: boolean;
  agent: string;
  addDirs: string[];
  extraArgs: string;
}

export function emptyLaunchOptions(engine: Engine = 'agy', worktree?: WorktreeRequest): LaunchOptions {
  return { engine, worktree, model: '', effort: '', mode: '', sandbox: false, agent: '', addDirs: [], extraArgs: '' };
}

export const ENGINE_LABELS: Record<Engine, string> = {
  agy: 'Antigravity (agy)',
  codex: 'Codex',
  claude: 'Claude Code',
};
export const ENGINES: Engine[] = ['agy', 'codex', 'claude'];

export const MODE_CHOICES: { value: string; label: string }[] = [
  { value: '', label: '跟随配置默认（通常为 auto）' },
  { value: 'auto', label: 'auto（智能沙箱自动审批）' },
  { value: 'accept-edits', label: 'accept-edits（自动接受文件修改）' },
  { value: 'plan', label: 'plan（先探索产出实施计划）' },
  { value: 'skip-permissions', label: '跳过全部权限确认（高风险）' },
];
export const RESUME_DEFAULT_MODE_LABEL = '跟随配置默认';

export const EFFORT_CHOICES: { value: string; label: string }[] = [
  { value: '', label: '默认（模型自带档位）' },
  { value: 'low', label: 'low（快速响应）' },
  { value: 'medium', label: 'medium（均衡）' },
  { value: 'high', label: 'high（深度推理）' },
  { value: 'xhigh', label: 'xhigh（超深推理）' },
  { value: 'max', label: 'max（最高预算）' },
];

export const EXPERT_ARG_PREFIX = '--kovra-expert=';

function modeArgs(mode: string): string[] {
  if (mode === 'skip-permissions') return ['--dangerously-skip-permissions'];
  return mode ? ['--mode', mode] : [];
}

/** The argument list of an `agy` launch. */
export function buildAgyArgs(o: LaunchOptions): string[] {
  if (o.extraArgs.startsWith(EXPERT_ARG_PREFIX)) return [o.extraArgs];
  const args: string[] = [];
  if (o.model) args.push('--model', o.model);
  if (o.effort) args.push('--effort', o.effort);
  args.push(...modeArgs(o.mode));
  if (o.sandbox) args.push('--sandbox');
  if (o.agent) args.push('--agent', o.agent);
  for (const dir of o.addDirs) if (dir.trim()) args.push('--add-dir', dir.trim());
  const extra = o.extraArgs.trim();
  if (extra) args.push(...extra.split(/\s+/));
  return args;
}

export function buildResumeArgs(sessionId: string, mode: string, sandbox: boolean): string[] {
  return ['--resume', sessionId, ...modeArgs(mode), ...(sandbox ? ['--sandbox'] : [])];
}

/** "跳过权限", the `--mode` value or "默认权限", with " · 沙箱" for `--sandbox`. */
export function permissionLabel(args: string[]): string {
  let label = '默认权限';
  if (args.includes('--dangerously-skip-permissions')) label = '跳过权限';
  else {
    const i = args.indexOf('--mode');
    if (i >= 0 && i + 1 < args.length) label = args[i + 1];
  }
  return args.includes('--sandbox') ? `${label} · 沙箱` : label;
}

const VALUE_FLAGS = ['--model', '--settings', '--resume', '--conversation'];

/** The arguments of a route switch: the old ones without model and resume flags, then resume and model. */
export function routeSwitchArgs(args: string[], sessionId: string, model: string): string[] {
  const out: string[] = [];
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (VALUE_FLAGS.includes(a) || a === '-r') {
      i++;
      continue;
    }
    if (a === '-c' || a === '--continue') continue;
    if (VALUE_FLAGS.some((f) => a.startsWith(`${f}=`))) continue;
    out.push(a);
  }
  return [...out, '--resume', sessionId, '--model', model];
}

/** The phone's mode words in the tool's terms; empty for anything else. */
export function phoneMode(word: string | undefined): string {
  switch (word) {
    case 'auto':
    case 'plan':
      return word;
    case 'accept-edits':
    case 'acceptEdits':
      return 'accept-edits';
    case 'skip-permissions':
    case 'bypassPermissions':
      return 'skip-permissions';
    default:
      return '';
  }
}

const two = (n: number) => String(n).padStart(2, '0');

/** "agy/task-MMDD-HHmm". */
export function defaultWorktreeBranch(now: Date): string {
  return `agy/task-${two(now.getMonth() + 1)}${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}`;
}

/** Whether the model manages its own effort. */
export const isOrchestrator = (model: string) => model.toLowerCase().includes('orchestrator');
