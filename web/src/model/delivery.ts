// Delivery tasks as the panels show them: stage labels, progress steps,
// durations, the request a confirmed draft becomes, and the reading of
// acceptance commands typed as JSON.

/** A session handing its text (or its tasks) to the delivery panel. */
export interface DeliveryHandoff {
  selectedText: string;
  viewTasks: boolean;
  sessionId: string;
  title: string;
}

/** What the auto-task dialog shows. */
export interface AutoTaskDialog {
  projectPath: string;
  /** The worktree or project folder. */
  sourcePath: string;
  reportId?: string;
  proposalId?: string;
  handoff?: DeliveryHandoff;
  /** The tab whose current session a started task names. */
  tabId?: string;
  groups?: boolean;
}

export interface DeliveryFlag {
  code: string;
  message: string;
}

export interface DeliveryTask {
  id: string;
  goal: string;
  stage: string;
  detail?: string;
  worktree?: string | null;
  base?: string;
  implementation?: string;
  verification?: string | null;
  review?: string | null;
  commit?: string | null;
  lastError?: string;
  codingEngine?: string;
  reviewEngine?: string;
  repairs?: number;
  durationMs?: number;
  scheduled?: boolean;
  sourceSessionId?: string;
}

export interface DeliveryProposal {
  id: string;
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  flags: DeliveryFlag[];
  sourcePath: string;
  createdMs: number;
  base: string;
}

export interface DeliveryDraft {
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  questions: string[];
  base: string;
}

const STAGE_LABELS: Record<string, string> = {
  queued: '排队中',
  coding: '编码中',
  verifying: '验收中',
  reviewing: '审核中',
  committing: '提交中',
  completed: '已提交',
  ready: '已通过',
  paused: '已暂停',
  canceled: '已取消',
  interrupted: '等待恢复',
};

export const stageLabel = (stage: string): string => STAGE_LABELS[stage] ?? stage;

export const ACTIVE_STAGES: ReadonlySet<string> = new Set(['queued', 'coding', 'verifying', 'reviewing', 'committing']);

export const PROGRESS_STEPS = ['排队', '实现', '验收', '审核', '完成'] as const;

const STEP_OF: Record<string, number> = { queued: 0, coding: 1, verifying: 2, reviewing: 3, committing: 4, ready: 4, completed: 4 };

/** Each progress step's look for a stage: done, current or dimmed. */
export function progressSteps(stage: string): ('done' | 'current' | 'todo')[] {
  const at = STEP_OF[stage];
  const finished = stage === 'completed' || stage === 'ready';
  return PROGRESS_STEPS.map((_, i) => {
    if (at === undefined) return 'todo';
    if (i < at || (finished && i === PROGRESS_STEPS.length - 1)) return 'done';
    return i === at ? 'current' : 'todo';
  });
}

export function durationText(ms: number | undefined | null): string {
  if (ms === undefined || ms === null) return '未知';
  if (ms < 1000) return `${ms} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}

export function engineName(engine: string | undefined): string {
  if (engine === 'codex') return 'Codex';
  if (engine === 'claude') return 'Claude Code';
  return 'agy';
}

export const firstLine = (text: string | undefined | null): string => (text ?? '').split('\n')[0];

/** A detail's first line; one that ends in a colon is followed by its reason, the next non-blank line. */
export function detailLine(text: string | undefined | null): string {
  const lines = (text ?? '').split('\n');
  if (!/[：:]\s*$/.test(lines[0])) return lines[0];
  const reason = lines.slice(1).find((l) => l.trim() !== '');
  return reason === undefined ? lines[0] : `${lines[0]}${reason.trim()}`;
}

/** Non-blank lines, trimmed. */
export const lines = (text: string): string[] =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

/** Commands typed as JSON: an array of arrays of texts, else null. */
export function parseCommands(text: string): string[][] | null {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v) && v.every((c) => Array.isArray(c) && c.every((a) => typeof a === 'string'))) return v;
  } catch {
    /* not JSON */
  }
  return null;
}

export const MODEL_FIELDS = [
  ['codingModel', '编码模型'],
  ['reviewModel', '审核模型'],
  ['codingFallbackModel', '编码备用模型'],
  ['reviewFallbackModel', '审核备用模型'],
] as const;

export type ModelField = (typeof MODEL_FIELDS)[number][0];
export type Models = Record<ModelField, string>;
export const NO_MODELS: Models = { codingModel: '', reviewModel: '', codingFallbackModel: '', reviewFallbackModel: '' };

export interface RequestForm {
  goal: string;
  scope: string;
  commands: string[][];
  acceptance: string;
  autoCommit: boolean;
  sourceSessionId?: string | null;
  models: Models;
  codingEngine: string;
  reviewEngine: string;
}

/** The request a start sends: trimmed texts, empty models and the default engine left out. */
export function buildRequest(f: RequestForm): Record<string, unknown> {
  const request: Record<string, unknown> = {
    goal: f.goal.trim(),
    scope: lines(f.scope),
    commands: f.commands,
    autoCommit: f.autoCommit,
    acceptance: lines(f.acceptance),
  };
  if (f.sourceSessionId) request.sourceSessionId = f.sourceSessionId;
  for (const [key] of MODEL_FIELDS) {
    const v = f.models[key].trim();
    if (v) request[key] = v;
  }
  if (f.codingEngine !== 'agy') request.codingEngine = f.codingEngine;
  if (f.reviewEngine !== 'agy') request.reviewEngine = f.reviewEngine;
  return request;
}

/** The failure of the commands text at a start, else the commands. */
export function startCommands(text: string): string[][] | string {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return '检查命令的格式无法识别，请重新整理需求或修正检查命令。';
  }
  if (!Array.isArray(v)) return '检查命令的格式无法识别，请重新整理需求或修正检查命令。';
  if (v.length === 0 || !v.every((c) => Array.isArray(c) && c.every((a) => typeof a === 'string')))
    return '请提供至少一项检查命令，每项为命令及参数的列表。';
  return v as string[][];
}

export function proposalSummary(p: Pick<DeliveryProposal, 'scope' | 'commands' | 'acceptance' | 'flags'>): string {
  const flags = p.flags.length > 0 ? `，含 ${p.flags.length} 个需逐项确认的危险项` : '';
  return `范围 ${p.scope.length} 项，验收命令 ${p.commands.length} 条，验收条目 ${p.acceptance.length} 条${flags}`;
}

/** The folded blocks of an expanded task: label, text, open. */
export function taskArtifacts(t: DeliveryTask): [string, string, boolean][] {
  const blocks: [string, string | null | undefined, boolean][] = [
    ['需求', t.goal, false],
    ['基线提交', t.base, false],
    ['结果', t.detail, true],
    ['实现', t.implementation, false],
    ['验收', t.verification, false],
    ['审核', t.review, false],
    ['本地提交', t.commit, false],
  ];
  return blocks.filter((b): b is [string, string, boolean] => !!b[1]);
}
