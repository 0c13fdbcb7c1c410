import { describe, expect, it } from 'vitest';
import {
  BAD_COMMANDS,
  BAD_COMMANDS_JSON,
  copyTask,
  deliveryRequest,
  deviationText,
  EMPTY_DELIVERY_FORM,
  expertWorkDir,
  graceFrom,
  historyRuns,
  MISSING_GOAL_OR_SCOPE,
  MISSING_NAME_OR_DIR,
  newTask,
  NO_FILTERS,
  observationLine,
  observe,
  projectFilterOptions,
  scheduleLine,
  taskMatches,
  taskStateLabel,
  taskToSave,
  timeText,
  withScheduleKind,
  type ScheduledRun,
  type ScheduledTask,
} from './tasks';

const task = (over: Partial<ScheduledTask> = {}): ScheduledTask => ({
  ...newTask('/w/app', 'Asia/Shanghai'),
  id: 't1',
  version: 3,
  name: '每日待办',
  nextAt: Date.UTC(2024, 4, 2, 1, 0),
  ...over,
});

const run = (over: Partial<ScheduledRun> = {}): ScheduledRun => ({
  id: 'r1',
  taskId: 't1',
  version: 3,
  name: '每日待办',
  projectPath: '/w/app',
  workDir: '/w/app',
  status: 'succeeded',
  scheduledAt: 1000,
  finishedAt: 2500,
  detail: '',
  flags: [],
  expertId: null,
  expert: null,
  base: null,
  deliveryId: null,
  request: null,
  ...over,
});

describe('time and deviation texts', () => {
  it.each([
    [0, '晚 0毫秒'],
    [999, '晚 999毫秒'],
    [-999, '早 999毫秒'],
    [1000, '晚 1.0秒'],
    [59_949, '晚 59.9秒'],
    [-1_500, '早 1.5秒'],
    [60_000, '晚 1分钟'],
    [150_000, '晚 3分钟'],
    [-3_599_000, '早 60分钟'],
    [3_600_000, '晚 1.0小时'],
    [5_400_000, '晚 1.5小时'],
  ])('a deviation of %i ms reads %s', (ms, text) => {
    expect(deviationText(ms)).toBe(text);
  });

  it('shows an instant in the given zone, 24-hour, and names a zone it cannot use', () => {
    const at = Date.UTC(2024, 4, 1, 13, 5, 9);
    expect(timeText(at, 'Asia/Shanghai')).toBe('2024/05/01 21:05:09');
    expect(timeText(at, 'UTC')).toBe('2024/05/01 13:05:09');
    expect(timeText(at, 'Mars/Base')).toBe('时区无效');
    expect(timeText(at, '')).toBe('时区无效');
  });
});

describe('task states, filters and history order', () => {
  const projects = [{ path: '/w/app', name: 'app' }];
  const tasks = [
    task(),
    task({ id: 't2', name: 'Nightly', paused: true, projectPath: '/w/lib', workDir: '/w/lib/sub' }),
    task({ id: 't3', name: '交付', kind: 'delivery', nextAt: null, expertId: 'dev', request: { goal: '修复 Login 页', commands: [], scope: [], acceptance: [], autoCommit: false } }),
  ];
  const runs = [run({ id: 'p', taskId: 't2', status: 'pending', finishedAt: null })];
  const shown = (over: Partial<typeof NO_FILTERS>) => tasks.filter((t) => taskMatches(t, { ...NO_FILTERS, ...over }, runs, projects)).map((t) => t.id);

  it('labels a task by pause and next run', () => {
    expect(tasks.map(taskStateLabel)).toEqual(['已启用', '已暂停', '无后续计划']);
  });

  it.each([
    [{}, ['t1', 't2', 't3']],
    [{ project: '/w/lib' }, ['t2']],
    [{ state: '已暂停' }, ['t2']],
    [{ state: '待确认' }, ['t2']],
    [{ state: '运行中' }, []],
    [{ state: '无后续计划' }, ['t3']],
    [{ keyword: 'NIGHT' }, ['t2']],
    [{ keyword: 'app' }, ['t1', 't3']],
    [{ keyword: 'lib/sub' }, ['t2']],
    [{ keyword: 'DEV' }, ['t3']],
    [{ keyword: 'login' }, ['t3']],
    [{ keyword: 'login', project: '/w/app', state: '已启用' }, []],
  ])('filter %j shows %j', (filter, ids) => {
    expect(shown(filter)).toEqual(ids);
  });

  it('offers each project of the tasks once, plus the current filter, named or unregistered', () => {
    expect(projectFilterOptions(tasks, '/w/gone', projects)).toEqual([
      { path: '/w/app', label: 'app · /w/app' },
      { path: '/w/lib', label: '未注册 · /w/lib' },
      { path: '/w/gone', label: '未注册 · /w/gone' },
    ]);
  });

  it('orders runs by planned instant, the selected one on top, and filters by task', () => {
    const list = [run({ id: 'a', scheduledAt: 1 }), run({ id: 'b', scheduledAt: 3, taskId: 't2' }), run({ id: 'c', scheduledAt: 2 })];
    expect(historyRuns(list, '', '').map((r) => r.id)).toEqual(['b', 'c', 'a']);
    expect(historyRuns(list, '', 'a').map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(historyRuns(list, 't1', 'b').map((r) => r.id)).toEqual(['c', 'a']);
    expect(list.map((r) => r.id)).toEqual(['a', 'b', 'c']);
  });
});

describe('the lines of a task card', () => {
  it.each([
    [{}, '每天 09:00 Asia/Shanghai　下次运行 2024/05/02 09:00:00 Asia/Shanghai'],
    [{ paused: true, retryOnFailure: true, graceMinutes: 15 }, '每天 09:00 Asia/Shanghai　失败重试　宽限 15 分钟'],
    [{ schedule: { kind: 'weekly', value: '08:30', timezone: 'UTC', weekday: 7 }, nextAt: null }, '每周 周日 08:30 UTC'],
    [{ schedule: { kind: 'cron', value: '0 9 * * 1-5', timezone: 'UTC' }, nextAt: null, retryAt: Date.UTC(2024, 0, 1, 0, 0, 30) }, 'Cron 0 9 * * 1-5 UTC　将于 2024/01/01 00:00:30 UTC 重试'],
    [{ paused: true, nextAt: null, retryAt: 5 }, '每天 09:00 Asia/Shanghai'],
  ])('schedule line of %j', (over, line) => {
    expect(scheduleLine(task(over as Partial<ScheduledTask>))).toBe(line);
  });

  it('observes skips and the newest finished run, ignoring other tasks and active runs', () => {
    const t = task({ schedule: { kind: 'daily', value: '09:00', timezone: 'UTC' } });
    const runs = [
      run({ id: 'x', status: 'running', finishedAt: null, scheduledAt: 9 }),
      run({ id: 'o', taskId: 'other', status: 'failed' }),
      run({ id: 's2', status: 'skipped', scheduledAt: Date.UTC(2024, 0, 2, 9), finishedAt: Date.UTC(2024, 0, 2, 9), detail: '应用未运行' }),
      run({ id: 'f', status: 'failed', scheduledAt: 0, finishedAt: 90_000 }),
      run({ id: 's1', status: 'skipped', scheduledAt: 1, finishedAt: 1 }),
    ];
    const o = observe(t, runs);
    expect([o.skipped, o.lastSkipped?.id, o.lastFinished?.id]).toEqual([2, 's2', 'f']);
    expect(observationLine(t, o)).toBe('观测　最近跳过 2024/01/02 09:00:00，应用未运行　最近执行 失败 晚 2分钟　累计跳过 2 次');
    expect(observationLine(t, observe(t, [runs[0]]))).toBeNull();
  });
});

describe('drafts', () => {
  it('starts a new task as a daily todo count at nine in the given zone', () => {
    expect(newTask('/w/app', 'Europe/Berlin')).toEqual({
      id: '',
      version: 0,
      name: '',
      projectPath: '/w/app',
      workDir: '/w/app',
      kind: 'todo',
      expertId: null,
      request: null,
      schedule: { kind: 'daily', value: '09:00', timezone: 'Europe/Berlin' },
      paused: false,
      nextAt: null,
      retryOnFailure: false,
      graceMinutes: 0,
    });
  });

  it('copies a task as an unpaused new draft with its own request and an empty one-time value', () => {
    const request = { goal: 'g', commands: [['make']], scope: ['src/'], acceptance: [], autoCommit: false };
    const source = task({
      kind: 'delivery',
      paused: true,
      expertId: 'dev',
      request,
      workDir: '/w/app/wt',
      retryOnFailure: true,
      graceMinutes: 30,
      retryAt: 7,
      schedule: { kind: 'once', value: '2024-05-01T09:00', timezone: 'UTC' },
    });
    const copy = copyTask(source, 'UTC');
    expect(copy).toMatchObject({
      id: '',
      version: 0,
      name: '每日待办（副本）',
      projectPath: '/w/app',
      workDir: '/w/app/wt',
      kind: 'delivery',
      expertId: 'dev',
      paused: false,
      nextAt: null,
      retryOnFailure: true,
      graceMinutes: 30,
      schedule: { kind: 'once', value: '', timezone: 'UTC' },
    });
    expect(copy.retryAt).toBeUndefined();
    copy.request!.commands[0].push('all');
    expect(request.commands).toEqual([['make']]);
    expect(copyTask(task(), 'UTC').schedule.value).toBe('09:00');
  });

  it.each([
    ['weekly', { kind: 'weekly', value: '09:00', timezone: 'UTC', weekday: 1 }],
    ['cron', { kind: 'cron', value: '0 9 * * 1-5', timezone: 'UTC' }],
    ['once', { kind: 'once', value: '', timezone: 'UTC' }],
    ['daily', { kind: 'daily', value: '09:00', timezone: 'UTC' }],
  ])('a change of the schedule kind to %s resets value and weekday', (kind, schedule) => {
    expect(withScheduleKind({ kind: 'weekly', value: '07:15', timezone: 'UTC', weekday: 5 }, kind)).toEqual(schedule);
  });

  it.each([
    ['30', 30],
    ['', 0],
    ['abc', 0],
    ['-5', 0],
    ['99999', 1440],
    ['12.7', 12],
  ])('grace field %j gives %i minutes', (text, minutes) => {
    expect(graceFrom(text)).toBe(minutes);
  });

  it.each([
    ['/w/app', '', '/w/app'],
    ['/w/app', '.', '/w/app'],
    ['/w/app/', 'tools/x', '/w/app/tools/x'],
    ['/w/app', '/elsewhere', '/elsewhere'],
    ['C:\\w\\app\\', 'sub', 'C:\\w\\app\\sub'],
    ['C:\\w\\app', 'D:/other', 'D:/other'],
    ['C:\\w\\app', '\\\\server\\share', '\\\\server\\share'],
  ])('an expert of %s working in %j works in %s', (project, dir, folder) => {
    expect(expertWorkDir(project, dir)).toBe(folder);
  });
});

describe('the task a save sends', () => {
  const form = { ...EMPTY_DELIVERY_FORM, goal: ' 修复登录 ', scope: ' src/\n\n docs/a.md ', commands: '[["npm","test"],["make"]]', acceptance: '页面可用\n ' };

  it.each([
    ['not JSON', { commands: '[["npm", "test"' }, BAD_COMMANDS_JSON],
    ['empty', { commands: '' }, BAD_COMMANDS_JSON],
    ['a list of texts', { commands: '["npm", "test"]' }, BAD_COMMANDS],
    ['an empty list', { commands: '[]' }, BAD_COMMANDS],
    ['an empty command', { commands: '[[]]' }, BAD_COMMANDS],
    ['a blank program', { commands: '[["  ", "x"]]' }, BAD_COMMANDS],
    ['a number argument', { commands: '[["npm", 1]]' }, BAD_COMMANDS],
    ['an object', { commands: '{"a": ["x"]}' }, BAD_COMMANDS],
    ['no goal', { goal: '  ' }, MISSING_GOAL_OR_SCOPE],
    ['no path', { scope: ' \n ' }, MISSING_GOAL_OR_SCOPE],
  ])('refuses a delivery form with %s', (_what, over, message) => {
    expect(deliveryRequest({ ...form, ...over })).toBe(message);
  });

  it('builds the request from trimmed lines, never committing, with the non-blank models', () => {
    expect(deliveryRequest({ ...form, models: { codingModel: ' m1 ', reviewModel: '', codingFallbackModel: '  ', reviewFallbackModel: 'm4' } })).toEqual({
      goal: '修复登录',
      scope: ['src/', 'docs/a.md'],
      commands: [['npm', 'test'], ['make']],
      acceptance: ['页面可用'],
      autoCommit: false,
      codingModel: 'm1',
      reviewFallbackModel: 'm4',
    });
  });

  it('needs a name and a folder, trims the folder, and drops request and expert of a todo count', () => {
    expect(taskToSave(task({ name: ' ' }), form)).toBe(MISSING_NAME_OR_DIR);
    expect(taskToSave(task({ workDir: '  ' }), form)).toBe(MISSING_NAME_OR_DIR);
    expect(taskToSave(task({ name: ' 名 ', workDir: ' /w/app ', expertId: 'dev' }), form)).toMatchObject({ name: ' 名 ', workDir: '/w/app', request: null, expertId: null });
    expect(taskToSave(task({ kind: 'delivery', expertId: '' }), form)).toMatchObject({ kind: 'delivery', expertId: null, request: { goal: '修复登录' } });
    expect(taskToSave(task({ kind: 'delivery' }), { ...form, commands: '["make"]' })).toBe(BAD_COMMANDS);
  });
});
