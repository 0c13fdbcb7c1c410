// Scheduled tasks and their runs as the task centre shows them: labels, time
// and deviation texts, the list filters, what a task's runs tell about it,
// new and copied drafts, an expert's working folder, and the request a
// delivery form becomes.
import type { ExpertPreset } from '../api/commands';
import { buildRequest, lines, NO_MODELS, type DeliveryFlag, type Models } from './delivery';

export type ScheduleKind = 'once' | 'daily' | 'weekly' | 'cron';

export interface Schedule {
  kind: ScheduleKind | string;
  value: string;
  timezone: string;
  weekday?: number | null;
}

export interface TaskRequest {
  goal: string;
  commands: string[][];
  scope: string[];
  acceptance: string[];
  autoCommit: boolean;
  codingModel?: string | null;
  reviewModel?: string | null;
  codingFallbackModel?: string | null;
  reviewFallbackModel?: string | null;
  [key: string]: unknown;
}

export interface ScheduledTask {
  id: string;
  version: number;
  name: string;
  projectPath: string;
  workDir: string;
  kind: 'todo' | 'delivery' | string;
  expertId: string | null;
  request: TaskRequest | null;
  schedule: Schedule;
  paused: boolean;
  nextAt: number | null;
  retryOnFailure: boolean;
  graceMinutes: number;
  retryAt?: number | null;
  [key: string]: unknown;
}

/** An expert preset as the page reads it; a run's snapshot may lack any field. */
export type Expert = Pick<ExpertPreset, 'id' | 'name'> &
  Partial<Pick<ExpertPreset, 'workingDir' | 'model' | 'permission' | 'prompt' | 'skills' | 'mcp' | 'output'>> & {
    revision?: string | number | null;
  };

export interface ScheduledRun {
  id: string;
  taskId: string;
  version: number;
  name: string;
  projectPath: string;
  workDir: string;
  status: string;
  scheduledAt: number;
  finishedAt: number | null;
  detail: string;
  flags: DeliveryFlag[];
  expertId: string | null;
  expert: Expert | null;
  base: string | null;
  deliveryId: string | null;
  request: TaskRequest | null;
}

/** A stored task or run row that does not read: its id (null when the row has none) and the reader's text. */
export interface UnreadableTask {
  id: string | null;
  error: string;
}
export type UnreadableRun = UnreadableTask;

export interface SchedulerList {
  tasks: ScheduledTask[];
  runs: ScheduledRun[];
  /** Present only when some rows do not read. */
  unreadableTasks?: UnreadableTask[];
  unreadableRuns?: UnreadableRun[];
}

export const SCHEDULE_KINDS: [ScheduleKind, string][] = [
  ['once', '单次'],
  ['daily', '每天'],
  ['weekly', '每周'],
  ['cron', 'Cron'],
];
export const WEEKDAYS = ['一', '二', '三', '四', '五', '六', '日'];

const RUN_STATUS: Record<string, string> = {
  running: '运行中',
  pending: '待确认',
  succeeded: '成功',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
  paused: '已暂停',
  skipped: '已跳过',
};

export const scheduleKindLabel = (kind: string): string => SCHEDULE_KINDS.find(([k]) => k === kind)?.[1] ?? kind;
export const runStatusLabel = (status: string): string => RUN_STATUS[status] ?? status;
export const weekdayLabel = (day: number | null | undefined): string => (day && day >= 1 && day <= 7 ? WEEKDAYS[day - 1] : '');

export const STATE_FILTERS = ['已启用', '已暂停', '无后续计划', '待确认', '运行中'] as const;

export function taskStateLabel(task: ScheduledTask): string {
  if (task.paused) return '已暂停';
  if (task.nextAt === null || task.nextAt === undefined) return '无后续计划';
  return '已启用';
}

export const isActiveRun = (run: ScheduledRun): boolean => run.status === 'running' || run.status === 'pending';

/** The task's running or pending run, if any. */
export const activeRun = (task: ScheduledTask, runs: ScheduledRun[]): ScheduledRun | undefined =>
  runs.find((r) => r.taskId === task.id && isActiveRun(r));

export const INVALID_ZONE = '时区无效';

/**
 * An instant in the Chinese locale's date and time, 24-hour clock, in `zone`
 * (the local zone when none is given).
 */
export function timeText(ms: number, zone?: string): string {
  try {
    return new Intl.DateTimeFormat('zh-CN', {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
      ...(zone !== undefined ? { timeZone: zone } : {}),
    }).format(new Date(ms));
  } catch {
    return INVALID_ZONE;
  }
}

/** How far a run finished from its planned instant: "晚 1.5秒", "早 200毫秒" … */
export function deviationText(ms: number): string {
  const word = ms >= 0 ? '晚' : '早';
  const d = Math.abs(ms);
  let amount: string;
  if (d < 1000) amount = `${d}毫秒`;
  else if (d < 60_000) amount = `${(d / 1000).toFixed(1)}秒`;
  else if (d < 3_600_000) amount = `${Math.round(d / 60_000)}分钟`;
  else amount = `${(d / 3_600_000).toFixed(1)}小时`;
  return `${word} ${amount}`;
}

export const runDeviation = (run: ScheduledRun): string | null =>
  run.finishedAt === null || run.finishedAt === undefined ? null : deviationText(run.finishedAt - run.scheduledAt);

export interface Observation {
  skipped: number;
  lastSkipped?: ScheduledRun;
  lastFinished?: ScheduledRun;
}

/** What the runs of a task (newest first) tell about it. */
export function observe(task: ScheduledTask, runs: ScheduledRun[]): Observation {
  const own = runs.filter((r) => r.taskId === task.id);
  const skipped = own.filter((r) => r.status === 'skipped');
  const lastFinished = own.find((r) => r.finishedAt !== null && r.finishedAt !== undefined && r.status !== 'skipped' && r.status !== 'running');
  return { skipped: skipped.length, lastSkipped: skipped[0], lastFinished };
}

/** The card's schedule line: kind, weekday, time, zone, then the next run and the retry settings (instants with their zone). */
export function scheduleLine(task: ScheduledTask): string {
  const s = task.schedule;
  let out = scheduleKindLabel(s.kind);
  if (s.kind === 'weekly') out += ` 周${weekdayLabel(s.weekday)}`;
  out += ` ${s.value} ${s.timezone}`;
  if (!task.paused && task.nextAt !== null && task.nextAt !== undefined) out += `　下次运行 ${timeText(task.nextAt, s.timezone)} ${s.timezone}`;
  if (task.retryOnFailure) out += '　失败重试';
  if (task.graceMinutes > 0) out += `　宽限 ${task.graceMinutes} 分钟`;
  if (task.retryAt !== null && task.retryAt !== undefined && !task.paused) out += `　将于 ${timeText(task.retryAt, s.timezone)} ${s.timezone} 重试`;
  return out;
}

/** The card's observation line; null while the task has no skipped or finished run. */
export function observationLine(task: ScheduledTask, o: Observation): string | null {
  if (!o.lastSkipped && !o.lastFinished) return null;
  let out = '观测';
  if (o.lastSkipped) out += `　最近跳过 ${timeText(o.lastSkipped.scheduledAt, task.schedule.timezone)}，${o.lastSkipped.detail}`;
  if (o.lastFinished) out += `　最近执行 ${runStatusLabel(o.lastFinished.status)} ${runDeviation(o.lastFinished)}`;
  if (o.skipped > 0) out += `　累计跳过 ${o.skipped} 次`;
  return out;
}

// --- filters -----------------------------------------------------------------

export interface TaskFilters {
  project: string;
  keyword: string;
  state: string;
}

export const NO_FILTERS: TaskFilters = { project: '', keyword: '', state: '' };

export const filtersSet = (f: TaskFilters): boolean => !!f.project || !!f.keyword || !!f.state;

export interface ProjectRef {
  path: string;
  name: string;
}

export const projectOf = (projects: ProjectRef[], path: string): ProjectRef | undefined => projects.find((p) => p.path === path);

export function taskMatches(task: ScheduledTask, f: TaskFilters, runs: ScheduledRun[], projects: ProjectRef[]): boolean {
  if (f.project && task.projectPath !== f.project) return false;
  if (f.state) {
    const active = activeRun(task, runs);
    if (taskStateLabel(task) !== f.state && !(active && runStatusLabel(active.status) === f.state)) return false;
  }
  const keyword = f.keyword.trim().toLowerCase();
  if (keyword) {
    const fields = [task.name, projectOf(projects, task.projectPath)?.name, task.projectPath, task.workDir, task.expertId, task.request?.goal];
    if (!fields.some((v) => typeof v === 'string' && v.toLowerCase().includes(keyword))) return false;
  }
  return true;
}

/** The project filter's choices: every project path of the tasks, plus the current filter. */
export function projectFilterOptions(tasks: ScheduledTask[], current: string, projects: ProjectRef[]): { path: string; label: string }[] {
  const paths: string[] = [];
  for (const p of [...tasks.map((t) => t.projectPath), current]) if (p && !paths.includes(p)) paths.push(p);
  return paths.map((path) => ({ path, label: `${projectOf(projects, path)?.name ?? '未注册'} · ${path}` }));
}

/** Runs by planned instant, newest first, with the selected one on top. */
export function historyRuns(runs: ScheduledRun[], taskFilter: string, selected: string): ScheduledRun[] {
  const shown = runs.filter((r) => !taskFilter || r.taskId === taskFilter).sort((a, b) => b.scheduledAt - a.scheduledAt);
  const at = shown.findIndex((r) => r.id === selected);
  if (at > 0) shown.unshift(...shown.splice(at, 1));
  return shown;
}

// --- drafts ------------------------------------------------------------------

export function platformZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

export function newTask(projectPath: string, zone = platformZone()): ScheduledTask {
  return {
    id: '',
    version: 0,
    name: '',
    projectPath,
    workDir: projectPath,
    kind: 'todo',
    expertId: null,
    request: null,
    schedule: { kind: 'daily', value: '09:00', timezone: zone },
    paused: false,
    nextAt: null,
    retryOnFailure: false,
    graceMinutes: 0,
  };
}

/** A new, unpaused draft with the task's settings; a one-time schedule loses its time. */
export function copyTask(task: ScheduledTask, zone = platformZone()): ScheduledTask {
  const schedule: Schedule = { ...task.schedule, value: task.schedule.kind === 'once' ? '' : task.schedule.value };
  return {
    ...newTask(task.projectPath, zone),
    name: `${task.name}（副本）`,
    workDir: task.workDir,
    kind: task.kind,
    expertId: task.expertId ?? null,
    request: task.request ? (JSON.parse(JSON.stringify(task.request)) as TaskRequest) : null,
    schedule,
    retryOnFailure: task.retryOnFailure,
    graceMinutes: task.graceMinutes,
  };
}

/** The schedule after a change of its kind: weekday and value start over. */
export function withScheduleKind(s: Schedule, kind: string): Schedule {
  const { weekday: _gone, ...rest } = s;
  const value = kind === 'cron' ? '0 9 * * 1-5' : kind === 'once' ? '' : '09:00';
  return kind === 'weekly' ? { ...rest, kind, value, weekday: 1 } : { ...rest, kind, value };
}

/** Grace minutes from the number field: 0 to 1440, 0 when unreadable. */
export function graceFrom(text: string): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || text.trim() === '') return 0;
  return Math.min(1440, Math.max(0, n));
}

/** The folder an expert works in, resolved against its project. */
export function expertWorkDir(projectPath: string, workingDir: string | undefined): string {
  const dir = workingDir ?? '';
  if (dir === '' || dir === '.') return projectPath;
  if (/^[A-Za-z]:[\\/]/.test(dir) || /^[\\/]/.test(dir)) return dir;
  const base = projectPath.replace(/[\\/]+$/, '');
  return `${base}${projectPath.includes('\\') ? '\\' : '/'}${dir}`;
}

// --- the delivery form ---------------------------------------------------------

export interface DeliveryForm {
  goal: string;
  scope: string;
  commands: string;
  acceptance: string;
  models: Models;
}

export const EMPTY_DELIVERY_FORM: DeliveryForm = { goal: '', scope: '', commands: '', acceptance: '', models: NO_MODELS };

/** The form of a stored request: lines for lists, the commands as JSON. */
export function deliveryFormOf(request: TaskRequest | null): DeliveryForm {
  if (!request) return EMPTY_DELIVERY_FORM;
  const model = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    goal: request.goal ?? '',
    scope: (request.scope ?? []).join('\n'),
    commands: request.commands ? JSON.stringify(request.commands) : '',
    acceptance: (request.acceptance ?? []).join('\n'),
    models: {
      codingModel: model(request.codingModel),
      reviewModel: model(request.reviewModel),
      codingFallbackModel: model(request.codingFallbackModel),
      reviewFallbackModel: model(request.reviewFallbackModel),
    },
  };
}

export const BAD_COMMANDS_JSON = '验收命令需要使用有效的 JSON 数组。';
export const BAD_COMMANDS = '请填写至少一条命令，每条命令由程序名和参数组成。';
export const MISSING_GOAL_OR_SCOPE = '请填写任务目标和允许改动路径。';
export const MISSING_NAME_OR_DIR = '请填写名称和工作目录。';
export const PREVIEW_PASSED = '预览时间已过，请重新确认下一次执行时间。';

/** The request of a delivery form (never committing), or the form's fault. */
export function deliveryRequest(form: DeliveryForm): TaskRequest | string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(form.commands);
  } catch {
    return BAD_COMMANDS_JSON;
  }
  const isCommand = (c: unknown) =>
    Array.isArray(c) && c.length > 0 && c.every((a) => typeof a === 'string') && (c[0] as string).trim() !== '';
  if (!Array.isArray(parsed) || parsed.length === 0 || !parsed.every(isCommand)) return BAD_COMMANDS;
  if (!form.goal.trim() || lines(form.scope).length === 0) return MISSING_GOAL_OR_SCOPE;
  return buildRequest({
    goal: form.goal,
    scope: form.scope,
    commands: parsed as string[][],
    acceptance: form.acceptance,
    autoCommit: false,
    models: form.models,
    codingEngine: 'agy',
    reviewEngine: 'agy',
  }) as TaskRequest;
}

/** The task `scheduler_save` gets from the editor, or the message of the first fault. */
export function taskToSave(task: ScheduledTask, form: DeliveryForm): ScheduledTask | string {
  const workDir = task.workDir.trim();
  if (!task.name.trim() || !workDir) return MISSING_NAME_OR_DIR;
  if (task.kind === 'todo') return { ...task, workDir, request: null, expertId: null };
  const request = deliveryRequest(form);
  if (typeof request === 'string') return request;
  return { ...task, workDir, request, expertId: task.expertId || null };
}
