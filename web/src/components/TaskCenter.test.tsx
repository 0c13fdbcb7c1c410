import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { newTask, type ScheduledRun, type ScheduledTask, type SchedulerList } from '../model/tasks';
import { FakeTransport } from '../test/fakeTransport';
import { TaskCenter, type TaskCenterProps } from './TaskCenter';

let fake: FakeTransport;
const projects = [
  { path: '/w/app', name: 'app' },
  { path: '/w/lib', name: 'lib' },
];
const FUTURE = Date.UTC(2030, 0, 1, 9, 0);

const task = (over: Partial<ScheduledTask> = {}): ScheduledTask => ({
  ...newTask('/w/app', 'UTC'),
  id: 't1',
  version: 2,
  name: '统计待办',
  nextAt: FUTURE,
  ...over,
});
const request = { goal: '修复登录', commands: [['npm', 'test']], scope: ['src/'], acceptance: ['能登录'], autoCommit: false };
const run = (over: Partial<ScheduledRun> = {}): ScheduledRun => ({
  id: 'r1',
  taskId: 't1',
  version: 2,
  name: '统计待办',
  projectPath: '/w/app',
  workDir: '/w/app',
  status: 'succeeded',
  scheduledAt: Date.UTC(2024, 0, 1, 9),
  finishedAt: Date.UTC(2024, 0, 1, 9) + 1500,
  detail: '检查 3 个源码和文档文件，TODO 2 处，FIXME 0 处，跳过 0 项',
  flags: [],
  expertId: null,
  expert: null,
  base: null,
  deliveryId: null,
  request: null,
  ...over,
});
const listed = (tasks: ScheduledTask[], runs: ScheduledRun[] = []): SchedulerList => ({ tasks, runs });

const flush = () => act(async () => {});
const advance = (ms: number) =>
  act(async () => {
    vi.advanceTimersByTime(ms);
  });
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const args = (cmd: string) => calls(cmd).map((c) => c.args);
const button = (name: string, scope: HTMLElement = document.body) => within(scope).getByRole('button', { name }) as HTMLButtonElement;
const card = (id: string) => document.querySelector(`[data-task-id="${id}"]`) as HTMLElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const previewLine = () => screen.getByTestId('preview-line').textContent;
const editorError = () => screen.queryByTestId('editor-error')?.textContent ?? '';

let onDelivery: ReturnType<typeof vi.fn>;
const show = (props: Partial<TaskCenterProps> = {}) =>
  render(<TaskCenter projects={projects} onDelivery={onDelivery as TaskCenterProps['onDelivery']} {...props} />);

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.scheduler_list = listed([]);
  fake.answers.experts_list = [];
  setTransport(fake);
  onDelivery = vi.fn();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransport(null);
});

describe('loading', () => {
  it('loads on mount and again once subscribed, uses only the newest reply, and keeps the list on a failure', async () => {
    delete fake.answers.scheduler_list;
    const view = show();
    expect(screen.getByText('正在加载任务…')).toBeTruthy();
    await flush();
    const [first, second] = calls('scheduler_list');
    expect(calls('scheduler_list')).toHaveLength(2);
    await act(async () => second.resolve(listed([task({ name: '新' })])));
    await act(async () => first.resolve(listed([task({ name: '旧' })])));
    expect(screen.getByText('新')).toBeTruthy();
    expect(screen.queryByText('旧')).toBeNull();

    await act(async () => fake.emit('scheduler-changed', null));
    expect(calls('scheduler_list')).toHaveLength(3);
    await act(async () => calls('scheduler_list')[2].reject('数据库已锁定'));
    expect(screen.getByTestId('tasks-load-error').textContent).toBe('读取失败　数据库已锁定');
    expect(screen.getByText('新')).toBeTruthy();

    fireEvent.click(button('刷新'));
    await act(async () => calls('scheduler_list')[3].resolve(listed([task({ name: '新' })])));
    expect(screen.queryByTestId('tasks-load-error')).toBeNull();

    view.unmount();
    expect(fake.listenerCount('scheduler-changed')).toBe(0);
  });

  it('polls every 5 seconds when the event cannot be subscribed, until the page goes', async () => {
    vi.useFakeTimers();
    fake.failListen.add('scheduler-changed');
    const view = show();
    await flush();
    expect(calls('scheduler_list')).toHaveLength(1);
    await advance(4999);
    expect(calls('scheduler_list')).toHaveLength(1);
    await advance(1);
    await advance(5000);
    expect(calls('scheduler_list')).toHaveLength(3);
    view.unmount();
    await advance(20000);
    expect(calls('scheduler_list')).toHaveLength(3);
  });

  it('asks for a project first and counts tasks, runs and pending runs in the switch', async () => {
    fake.answers.scheduler_list = listed([task()], [run(), run({ id: 'r2', status: 'pending', finishedAt: null })]);
    show({ projects: [] });
    await flush();
    expect(screen.getByText('请先添加项目。')).toBeTruthy();
    expect(button('新建任务').disabled).toBe(true);
    const views = within(screen.getByRole('group', { name: '任务中心视图' }))
      .getAllByRole('button')
      .map((b) => b.textContent);
    expect(views).toEqual(['计划任务 (1)', '运行历史 (2) · 待确认 1']);
  });
});

describe('the task list', () => {
  it('filters by keyword, project and state, counts what it shows and clears the filters', async () => {
    fake.answers.scheduler_list = listed(
      [task(), task({ id: 't2', name: '夜间交付', kind: 'delivery', projectPath: '/w/lib', workDir: '/w/lib', request, paused: true })],
      [run({ id: 'p', taskId: 't2', status: 'pending', finishedAt: null })],
    );
    show();
    await flush();
    expect(screen.getByTestId('tasks-shown').textContent).toBe('显示 2 / 2 个任务');
    expect(button('清除筛选').disabled).toBe(true);
    expect(card('t2').textContent).toContain('已暂停 · 待确认');
    expect(card('t2').textContent).toContain('逐次确认交付');
    expect(card('t2').textContent).toContain('暂停、编辑或删除任务将取消待确认的运行。');
    expect(button('核对并确认', card('t2'))).toBeTruthy();

    type('关键词', '登录');
    expect(screen.getByTestId('tasks-shown').textContent).toBe('显示 1 / 2 个任务');
    type('关键词', '');
    fireEvent.change(field('状态'), { target: { value: '待确认' } });
    expect(card('t1')).toBeNull();
    fireEvent.change(field('项目'), { target: { value: '/w/app' } });
    expect(screen.getByTestId('tasks-shown').textContent).toBe('没有匹配的计划任务');
    fireEvent.click(button('清除筛选'));
    expect(screen.getByTestId('tasks-shown').textContent).toBe('显示 2 / 2 个任务');
  });

  it('lets a task of a removed project be deleted or copied, but not run, edited or paused', async () => {
    fake.answers.scheduler_list = listed([task({ projectPath: '/w/gone', workDir: '/w/gone' })]);
    fake.answers.scheduler_delete = null;
    fake.answers.scheduler_preview = FUTURE;
    vi.useFakeTimers();
    show();
    await flush();
    const c = card('t1');
    expect(['立即运行', '编辑', '暂停计划', '复制为草稿', '删除'].map((n) => button(n, c).disabled)).toEqual([true, true, true, false, false]);
    expect(screen.getByRole('option', { name: '未注册 · /w/gone' })).toBeTruthy();

    fireEvent.click(button('删除', c));
    fireEvent.click(button('保留', c));
    fireEvent.click(button('删除', c));
    fireEvent.click(button('确认删除任务', c));
    await flush();
    expect(args('scheduler_delete')).toEqual([{ id: 't1' }]);

    fireEvent.click(button('复制为草稿', card('t1')));
    await advance(250);
    const project = field('项目') as unknown as HTMLSelectElement;
    expect(project.value).toBe('/w/gone');
    expect(project.selectedOptions[0].textContent).toBe('项目不可用');
    expect(project.selectedOptions[0].disabled).toBe(true);
    fireEvent.click(screen.getByTestId('copy-confirm'));
    expect(button('保存任务').disabled).toBe(true);
    fireEvent.change(project, { target: { value: '/w/app' } });
    expect(field('工作目录（绝对路径，项目根或项目内子目录）').value).toBe('/w/app');
    expect((screen.getByTestId('copy-confirm') as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByTestId('copy-confirm'));
    expect(button('保存任务').disabled).toBe(false);
  });

  it('shows rows that do not read beside the tasks and deletes one through its own confirmation', async () => {
    const unreadableTasks = [
      { id: 'bad', error: 'missing field `version` at line 1 column 12' },
      { id: null, error: 'invalid type: sequence, expected struct ScheduledTask at line 1 column 5' },
    ];
    fake.answers.scheduler_list = { ...listed([task()]), unreadableTasks };
    show();
    await flush();
    expect(screen.queryByTestId('tasks-load-error')).toBeNull();
    expect(card('t1')).toBeTruthy();
    expect(screen.getByText('计划任务 (1)')).toBeTruthy();
    const rows = screen.getAllByTestId('unreadable-task');
    expect(rows.map((r) => within(r).getByText(/^任务编号/).textContent)).toEqual(['任务编号　bad', '任务编号　（无）']);
    expect(within(rows[0]).getByText(/^读取失败/).textContent).toBe('读取失败　missing field `version` at line 1 column 12');
    // A row without an id cannot be addressed, so it offers no deletion.
    expect(within(rows[1]).queryByRole('button')).toBeNull();

    fireEvent.click(button('删除', rows[0]));
    fireEvent.click(button('保留', rows[0]));
    expect(calls('scheduler_delete')).toHaveLength(0);
    fireEvent.click(button('删除', rows[0]));
    // The readable task's card is not asking at the same time.
    expect(within(card('t1')).queryByRole('button', { name: '确认删除任务' })).toBeNull();
    fake.answers.scheduler_list = { ...listed([task()]), unreadableTasks: unreadableTasks.slice(1) };
    fireEvent.click(button('确认删除记录', rows[0]));
    await act(async () => calls('scheduler_delete')[0].resolve(null));
    expect(args('scheduler_delete')).toEqual([{ id: 'bad' }]);
    expect(screen.getAllByTestId('unreadable-task')).toHaveLength(1);
    expect(card('t1')).toBeTruthy();
  });

  it('shows rows that do not read when no task reads', async () => {
    fake.answers.scheduler_list = { ...listed([]), unreadableTasks: [{ id: 'bad', error: 'EOF while parsing an object at line 1 column 7' }] };
    show();
    await flush();
    expect(screen.getByText('还没有计划任务')).toBeTruthy();
    expect(within(screen.getByTestId('unreadable-task')).getByText(/^读取失败/).textContent).toBe('读取失败　EOF while parsing an object at line 1 column 7');
  });

  it('runs one action at a time and reloads after it', async () => {
    fake.answers.scheduler_list = listed([task()]);
    show();
    await flush();
    const before = calls('scheduler_list').length;
    // Two clicks before the page shows that it is busy: the second is ignored.
    const pause = button('暂停计划', card('t1'));
    const runNow = button('立即运行', card('t1'));
    act(() => {
      fireEvent.click(pause);
      fireEvent.click(runNow);
    });
    expect(args('scheduler_pause')).toEqual([{ id: 't1', paused: true }]);
    expect(calls('scheduler_run')).toHaveLength(0);
    for (const name of ['立即运行', '编辑', '暂停计划', '复制为草稿', '删除']) expect(button(name, card('t1')).disabled).toBe(true);
    expect(button('新建任务').disabled).toBe(true);
    await act(async () => calls('scheduler_pause')[0].reject('请先取消执行中的运行'));
    expect(screen.getByTestId('tasks-action-error').textContent).toBe('请先取消执行中的运行');
    expect(calls('scheduler_list').length).toBe(before + 1);
    expect(button('立即运行', card('t1')).disabled).toBe(false);
  });

  it('runs a task at once, offers to repeat a failed request with its id, and opens the new run', async () => {
    fake.answers.scheduler_list = listed([task()]);
    fake.failures.scheduler_run = '数据库忙';
    show();
    await flush();
    fireEvent.click(button('立即运行', card('t1')));
    await flush();
    const [{ id, requestId }] = args('scheduler_run') as { id: string; requestId: string }[];
    expect(id).toBe('t1');
    expect(requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(screen.getByTestId('tasks-action-error').textContent).toBe('数据库忙');

    delete fake.failures.scheduler_run;
    fake.answers.scheduler_run = 'r9';
    fake.answers.scheduler_list = listed([task()], [run({ id: 'r1' }), run({ id: 'r9', status: 'running', finishedAt: null, scheduledAt: 0, detail: '正在检查任务配置' })]);
    fireEvent.click(button('重试上次请求', card('t1')));
    await flush();
    expect(args('scheduler_run')[1]).toEqual({ id: 't1', requestId });
    const cards = screen.getAllByTestId('run-card');
    expect(cards.map((c) => c.dataset.runId)).toEqual(['r9', 'r1']);
    expect(within(cards[0]).getByTestId('run-detail').textContent).toBe('正在检查任务配置');
    expect(screen.queryByText('重试上次请求')).toBeNull();
  });

  it('drops the repeat offer once the task has changed', async () => {
    fake.answers.scheduler_list = listed([task()]);
    fake.failures.scheduler_run = '数据库忙';
    show();
    await flush();
    fireEvent.click(button('立即运行', card('t1')));
    await flush();
    expect(button('重试上次请求', card('t1'))).toBeTruthy();
    fake.answers.scheduler_list = listed([task({ version: 3 })]);
    fireEvent.click(button('刷新'));
    await flush();
    expect(screen.queryByText('重试上次请求')).toBeNull();
  });
});

describe('the editor', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2029, 0, 1));
    fake.answers.scheduler_preview = FUTURE;
    fake.answers.scheduler_save = {};
  });

  it('leaves the time field to the browser while the user types: its value is never written back', async () => {
    show();
    await flush();
    fireEvent.click(button('新建任务'));
    const time = field('执行时间');
    const writes: string[] = [];
    const observer = new MutationObserver((records) => records.forEach((r) => writes.push(String(r.attributeName))));
    observer.observe(time, { attributes: true, attributeFilter: ['value'] });
    type('执行时间', '01:00');
    type('执行时间', '14:00');
    type('时区（IANA）', 'UTC');
    await advance(250);
    observer.disconnect();
    expect(writes).toEqual([]);
    expect(time.value).toBe('14:00');
    expect(args('scheduler_preview').at(-1)).toEqual({ schedule: { kind: 'daily', value: '14:00', timezone: 'UTC' } });
  });

  it('previews the newest schedule 250 ms after its last change and saves a new todo count', async () => {
    fake.answers.scheduler_list = listed([task({ name: '别的任务' })]);
    show();
    await flush();
    type('关键词', '没有这个');
    fireEvent.click(button('新建任务'));
    expect(screen.getByText('新建任务', { selector: 'h2' })).toBeTruthy();
    expect(button('新建任务').disabled).toBe(true);
    type('时区（IANA）', 'Asia/Shanghai');
    await advance(200);
    type('执行时间', '07:30');
    await advance(200);
    expect(calls('scheduler_preview')).toHaveLength(0);
    expect(previewLine()).toBe('正在预览…');
    expect(button('保存任务').disabled).toBe(true);
    await advance(50);
    expect(args('scheduler_preview')).toEqual([{ schedule: { kind: 'daily', value: '07:30', timezone: 'Asia/Shanghai' } }]);
    expect(previewLine()).toBe('下次计划　2030/01/01 17:00:00 Asia/Shanghai');

    fireEvent.click(button('保存任务'));
    expect(editorError()).toBe('请填写名称和工作目录。');
    expect(calls('scheduler_save')).toHaveLength(0);

    type('任务名称', ' 统计待办 ');
    type('错过补跑宽限（分钟，0 表示跳过该时刻）', '2000');
    fireEvent.click(screen.getByLabelText('启动失败后自动重试（最多三次，间隔 30/60 秒）'));
    fireEvent.click(button('保存任务'));
    await flush();
    expect(args('scheduler_save')).toEqual([
      {
        task: {
          id: '',
          version: 0,
          name: ' 统计待办 ',
          projectPath: '/w/app',
          workDir: '/w/app',
          kind: 'todo',
          expertId: null,
          request: null,
          schedule: { kind: 'daily', value: '07:30', timezone: 'Asia/Shanghai' },
          paused: false,
          nextAt: null,
          retryOnFailure: true,
          graceMinutes: 1440,
        },
      },
    ]);
    expect(screen.queryByTestId('task-editor')).toBeNull();
    expect((field('关键词') as HTMLInputElement).value).toBe('');
  });

  it('shows a failed preview and a schedule without a future time, and keeps the task unsaveable', async () => {
    show();
    await flush();
    fireEvent.click(button('新建任务'));
    type('任务名称', 'x');
    fake.failures.scheduler_preview = '请填写有效的 IANA 时区';
    type('时区（IANA）', 'Mars/Base');
    await advance(250);
    expect(previewLine()).toBe('请填写有效的 IANA 时区');
    expect(button('保存任务').disabled).toBe(true);
    delete fake.failures.scheduler_preview;
    fake.answers.scheduler_preview = null;
    type('时区（IANA）', 'UTC');
    await advance(250);
    expect(previewLine()).toBe('下次计划　请设置未来的执行时间');
    expect(button('保存任务').disabled).toBe(true);
  });

  it('resets value and weekday on a change of the schedule kind', async () => {
    show();
    await flush();
    fireEvent.click(button('新建任务'));
    const kind = field('周期');
    fireEvent.change(kind, { target: { value: 'weekly' } });
    expect((field('星期') as unknown as HTMLSelectElement).selectedOptions[0].textContent).toBe('周一');
    fireEvent.change(field('星期'), { target: { value: '6' } });
    fireEvent.change(kind, { target: { value: 'cron' } });
    expect(screen.queryByLabelText('星期')).toBeNull();
    expect(field('五字段 Cron（分 时 日 月 周）').value).toBe('0 9 * * 1-5');
    fireEvent.change(kind, { target: { value: 'once' } });
    expect(field('执行时间').type).toBe('datetime-local');
    expect(field('执行时间').value).toBe('');
    await advance(250);
    expect(args('scheduler_preview').at(-1)).toEqual({ schedule: { kind: 'once', value: '', timezone: expect.any(String) } });
  });

  it('builds the delivery request, refuses a bad form in its error line, and syncs the folder with the expert', async () => {
    fake.answers.experts_list = [
      { id: 'dev', name: '开发', permission: 'standard', workingDir: 'tools', revision: 3, model: '', skills: ['lint', 'test'], mcp: [], prompt: '按需求实现', output: '' },
      { id: 'ro', name: '评审', permission: 'readonly', workingDir: '.' },
    ];
    show();
    await flush();
    fireEvent.click(button('新建任务'));
    type('任务名称', '交付');
    fireEvent.change(field('执行方式'), { target: { value: 'delivery' } });
    await advance(250);
    expect(args('experts_list')).toEqual([{ projectPath: '/w/app' }]);
    expect(screen.getByLabelText('工作目录（绝对路径，项目 Git 根或关联工作树根）')).toBeTruthy();
    expect((screen.getByRole('option', { name: '评审（readonly）' }) as HTMLOptionElement).disabled).toBe(true);

    fireEvent.change(field('专家预设（仅支持 standard 权限，选择后同步工作目录）'), { target: { value: 'dev' } });
    expect(field('工作目录（绝对路径，项目 Git 根或关联工作树根）').value).toBe('/w/app/tools');
    const summary = screen.getByTestId('expert-summary');
    expect([...summary.children].map((c) => c.textContent)).toEqual([
      '开发（dev） 版本 3 / 默认模型 / standard',
      '工作目录　/w/app/tools',
      '技能　lint、test　MCP　无',
      '按需求实现\n输出格式　默认',
    ]);

    const cases: [Record<string, string>, string][] = [
      [{ '验收命令（JSON 参数数组）': '[["npm", "test"' }, '验收命令需要使用有效的 JSON 数组。'],
      [{ '验收命令（JSON 参数数组）': '["npm", "test"]' }, '请填写至少一条命令，每条命令由程序名和参数组成。'],
      [{ '验收命令（JSON 参数数组）': '[[" ", "test"]]' }, '请填写至少一条命令，每条命令由程序名和参数组成。'],
      [{ '验收命令（JSON 参数数组）': '[["npm", "test"]]' }, '请填写任务目标和允许改动路径。'],
      [{ 目标: '修复登录' }, '请填写任务目标和允许改动路径。'],
    ];
    for (const [fields, message] of cases) {
      for (const [label, value] of Object.entries(fields)) type(label, value);
      fireEvent.click(button('保存任务'));
      expect(editorError()).toBe(message);
      expect(screen.getByRole('alert').textContent).toBe(message);
    }
    expect(calls('scheduler_save')).toHaveLength(0);

    type('允许改动的相对路径（每行一项，目录以 / 结尾）', 'src/\n\n  docs/ ');
    type('验收标准（每行一项）', '能登录\n');
    type('审核模型', ' gpt-review ');
    fireEvent.click(button('保存任务'));
    await flush();
    expect(args('scheduler_save')[0]).toMatchObject({
      task: {
        kind: 'delivery',
        expertId: 'dev',
        workDir: '/w/app/tools',
        request: { goal: '修复登录', commands: [['npm', 'test']], scope: ['src/', 'docs/'], acceptance: ['能登录'], autoCommit: false, reviewModel: 'gpt-review' },
      },
    });
    expect(Object.keys((args('scheduler_save')[0] as { task: { request: object } }).task.request).sort()).toEqual(['acceptance', 'autoCommit', 'commands', 'goal', 'reviewModel', 'scope']);
  });

  it('edits a stored delivery task whose expert is gone, and shows the expert load failure', async () => {
    fake.answers.scheduler_list = listed([task({ kind: 'delivery', expertId: 'gone', request })]);
    show();
    await flush();
    fireEvent.click(button('编辑', card('t1')));
    await advance(250);
    expect(screen.getByText('编辑任务', { selector: 'h2' })).toBeTruthy();
    expect(screen.getByText('保存修改会取消此前待确认的运行。')).toBeTruthy();
    expect(field('验收命令（JSON 参数数组）').value).toBe('[["npm","test"]]');
    expect(field('允许改动的相对路径（每行一项，目录以 / 结尾）').value).toBe('src/');
    expect((screen.getByRole('option', { name: 'gone（不可用）' }) as HTMLOptionElement).disabled).toBe(true);
    expect(screen.getByText('请核对专家是否可用及权限。')).toBeTruthy();
    expect(button('保存任务').disabled).toBe(true);
    fireEvent.change(field('专家预设（仅支持 standard 权限，选择后同步工作目录）'), { target: { value: '' } });
    expect(button('保存任务').disabled).toBe(false);
    fireEvent.click(button('取消编辑'));

    fake.failures.experts_list = '专家配置锁异常';
    fireEvent.click(button('编辑', card('t1')));
    await flush();
    expect(screen.getByTestId('delivery-fields').textContent).toContain('专家加载失败　专家配置锁异常');
    expect(button('保存任务').disabled).toBe(true);
  });

  it('keeps a copied one-time task unsaveable until a future time is previewed and confirmed', async () => {
    fake.answers.scheduler_list = listed([task({ schedule: { kind: 'once', value: '2029-06-01T08:00', timezone: 'UTC' } })]);
    show();
    await flush();
    fireEvent.click(button('复制为草稿', card('t1')));
    expect(screen.getByText('复制任务（未保存草稿）', { selector: 'h2' })).toBeTruthy();
    expect(screen.getByText('请重新核对项目、工作目录与执行时间。保存后将创建独立任务，取消将丢弃草稿。')).toBeTruthy();
    expect(field('任务名称').value).toBe('统计待办（副本）');
    expect(field('执行时间').value).toBe('');
    fake.answers.scheduler_preview = null;
    await advance(250);
    const confirm = screen.getByTestId('copy-confirm') as HTMLInputElement;
    fireEvent.click(confirm);
    expect(confirm.parentElement!.textContent).toBe('我已确认项目和执行时间');
    expect(button('保存任务').disabled).toBe(true);

    fake.answers.scheduler_preview = FUTURE;
    type('执行时间', '2030-01-01T09:00');
    expect(confirm.checked).toBe(false);
    await advance(250);
    expect(confirm.parentElement!.textContent).toBe('我已确认项目和执行时间（/w/app，下次 2030/01/01 09:00:00 UTC）');
    expect(button('保存任务').disabled).toBe(true);
    fireEvent.click(confirm);
    expect(button('保存任务').disabled).toBe(false);
    type('工作目录（绝对路径，项目根或项目内子目录）', '/w/app/sub');
    expect(confirm.checked).toBe(false);
  });

  it('asks for a new preview instead of saving a copy whose previewed time has passed', async () => {
    const soon = Date.UTC(2029, 0, 1, 0, 1);
    fake.answers.scheduler_preview = soon;
    fake.answers.scheduler_list = listed([task()]);
    show();
    await flush();
    fireEvent.click(button('复制为草稿', card('t1')));
    await advance(250);
    fireEvent.click(screen.getByTestId('copy-confirm'));
    vi.setSystemTime(soon + 1000);
    fireEvent.click(button('保存任务'));
    expect(editorError()).toBe('预览时间已过，请重新确认下一次执行时间。');
    expect(previewLine()).toBe('正在预览…');
    await advance(250);
    expect(calls('scheduler_preview')).toHaveLength(2);
    expect(calls('scheduler_save')).toHaveLength(0);
  });

  it('keeps the editor open with the failure at the top when the save is refused', async () => {
    fake.failures.scheduler_save = '任务已改变，请刷新后编辑';
    fake.answers.scheduler_list = listed([task()]);
    show();
    await flush();
    fireEvent.click(button('编辑', card('t1')));
    await advance(250);
    fireEvent.click(button('保存任务'));
    await flush();
    expect(args('scheduler_save')[0]).toMatchObject({ task: { id: 't1', version: 2 } });
    expect(screen.getByTestId('tasks-action-error').textContent).toBe('任务已改变，请刷新后编辑');
    expect(screen.getByTestId('task-editor')).toBeTruthy();
  });
});

describe('the history', () => {
  const flags = [
    { code: 'command:curl:0', message: '命令 curl 可能联网' },
    { code: 'scope:root', message: '允许改动整个仓库' },
  ];
  const pending = (over: Partial<ScheduledRun> = {}) =>
    run({ id: 'rp', status: 'pending', finishedAt: null, detail: '后台交付需要逐次确认', flags, request, base: 'abc123', scheduledAt: 0, ...over });

  it('opens a given run at the top with its details, or says it is not there', async () => {
    fake.answers.scheduler_list = listed([task()], [run({ id: 'new', scheduledAt: Date.UTC(2024, 5, 1) }), run({ id: 'old' })]);
    const view = show({ runId: 'old' });
    expect(screen.getByText('正在加载任务…')).toBeTruthy();
    await flush();
    expect(screen.getAllByTestId('run-card').map((c) => c.dataset.runId)).toEqual(['old', 'new']);
    const details = screen.getByTestId('run-details');
    expect(details.textContent).toContain('运行编号　old　任务版本　2');
    expect(details.textContent).toContain('检查 3 个源码和文档文件，TODO 2 处，FIXME 0 处，跳过 0 项');
    expect(screen.getAllByTestId('run-card')[0].textContent).toContain('偏差 晚 1.5秒');
    fireEvent.click(button('收起'));
    expect(screen.queryByTestId('run-details')).toBeNull();

    view.rerender(<TaskCenter projects={projects} onDelivery={onDelivery as TaskCenterProps['onDelivery']} runId="missing" />);
    expect(screen.getByTestId('run-missing').textContent).toBe('指定运行记录不可用，请刷新后重试。');
    fireEvent.change(field('按任务筛选'), { target: { value: 't1' } });
    expect(screen.queryByTestId('run-missing')).toBeNull();
  });

  it('shows run rows that do not read above the runs of all tasks', async () => {
    const unreadableRuns = [
      { id: 'bad', error: 'missing field `taskId` at line 1 column 12' },
      { id: null, error: 'EOF while parsing a string at line 1 column 40' },
    ];
    fake.answers.scheduler_list = { ...listed([task()], [run()]), unreadableRuns };
    show();
    await flush();
    expect(screen.queryByTestId('tasks-load-error')).toBeNull();
    expect(screen.queryByTestId('unreadable-run')).toBeNull();
    fireEvent.click(button('运行历史 (1)'));
    const rows = screen.getAllByTestId('unreadable-run');
    expect(rows.map((r) => within(r).getByText(/^运行编号/).textContent)).toEqual(['运行编号　bad', '运行编号　（无）']);
    expect(within(rows[1]).getByText(/^读取失败/).textContent).toBe('读取失败　EOF while parsing a string at line 1 column 40');
    expect(within(rows[0]).queryByRole('button')).toBeNull();
    expect(screen.getAllByTestId('run-card')).toHaveLength(1);
    // A task's own history cannot tell which of them were its runs.
    fireEvent.change(field('按任务筛选'), { target: { value: 't1' } });
    expect(screen.queryByTestId('unreadable-run')).toBeNull();
  });

  it('filters by task, names a deleted task and says when there are no runs', async () => {
    fake.answers.scheduler_list = listed([task()], [run({ taskId: 'other' })]);
    show();
    await flush();
    fireEvent.click(button('历史', card('t1')));
    expect(screen.getByText('暂无运行记录')).toBeTruthy();
    fake.answers.scheduler_list = listed([], [run({ taskId: 'other' })]);
    fireEvent.click(button('刷新'));
    await flush();
    const filter = field('按任务筛选') as unknown as HTMLSelectElement;
    expect(filter.selectedOptions[0].textContent).toBe('已删除任务');
    fireEvent.change(filter, { target: { value: '' } });
    expect(screen.getAllByTestId('run-card')).toHaveLength(1);
  });

  it('approves a pending run with every flag code only when every box is ticked', async () => {
    fake.answers.scheduler_list = listed([task({ kind: 'delivery', request })], [pending()]);
    fake.answers.scheduler_approve = {};
    show({ runId: 'rp' });
    await flush();
    const details = screen.getByTestId('run-details');
    expect(within(details).getByTestId('run-request').textContent).toContain('本次执行内容（不自动提交）');
    expect(within(details).getByTestId('run-request').textContent).toContain('编码模型 默认 / 审核模型 默认 / 编码备用模型 默认 / 审核备用模型 默认');
    const boxes = within(details).getAllByTestId('run-flag') as HTMLInputElement[];
    expect(boxes.map((b) => b.parentElement!.textContent)).toEqual(['命令 curl 可能联网（command:curl:0）', '允许改动整个仓库（scope:root）']);
    const approve = button('仅确认本次执行', details);
    expect(approve.disabled).toBe(true);
    fireEvent.click(boxes[1]);
    expect(approve.disabled).toBe(true);
    fireEvent.click(boxes[0]);
    expect(approve.disabled).toBe(false);
    fireEvent.click(approve);
    await flush();
    expect(args('scheduler_approve')).toEqual([{ runId: 'rp', ackFlags: ['command:curl:0', 'scope:root'] }]);
  });

  it.each([
    ['no base', { base: null }, '运行快照不完整或启用了自动提交，请取消后重新运行。'],
    ['auto-commit', { request: { ...request, autoCommit: true } }, '运行快照不完整或启用了自动提交，请取消后重新运行。'],
    ['no expert snapshot', { expertId: 'dev' }, '运行快照不完整或启用了自动提交，请取消后重新运行。'],
    ['a removed project', { projectPath: '/w/gone' }, '项目已移除，无法确认或打开交付。'],
  ])('does not approve a run with %s', async (_what, over, message) => {
    fake.answers.scheduler_list = listed([task()], [pending({ flags: [], ...over })]);
    show({ runId: 'rp' });
    await flush();
    const details = screen.getByTestId('run-details');
    expect(details.textContent).toContain(message);
    expect(button('仅确认本次执行', details).disabled).toBe(true);
  });

  it('resets the ticks when the run changes, and counts a load error as busy', async () => {
    fake.answers.scheduler_list = listed([task()], [pending()]);
    show({ runId: 'rp' });
    await flush();
    for (const box of screen.getAllByTestId('run-flag')) fireEvent.click(box);
    expect(button('仅确认本次执行').disabled).toBe(false);
    fake.answers.scheduler_list = listed([task()], [pending({ detail: '后台交付需要逐次确认。' })]);
    await act(async () => fake.emit('scheduler-changed', null));
    expect((screen.getAllByTestId('run-flag') as HTMLInputElement[]).map((b) => b.checked)).toEqual([false, false]);

    for (const box of screen.getAllByTestId('run-flag')) fireEvent.click(box);
    fake.failures.scheduler_list = '读不到';
    await act(async () => fake.emit('scheduler-changed', null));
    expect(button('仅确认本次执行').disabled).toBe(true);
    expect(button('取消本次运行').disabled).toBe(true);
  });

  it('cancels a run and opens the delivery of a finished one', async () => {
    fake.answers.scheduler_list = listed(
      [task()],
      [
        run({ id: 'live', status: 'running', finishedAt: null, deliveryId: 'live', base: 'b1', detail: '后台交付中', scheduledAt: 2 }),
        run({ id: 'done', deliveryId: 'd9', expertId: 'dev', status: 'interrupted', scheduledAt: 1 }),
        run({ id: 'skip', status: 'skipped', scheduledAt: 0 }),
      ],
    );
    fake.answers.scheduler_cancel = null;
    show({ runId: 'live' });
    await flush();
    const details = () => screen.getByTestId('run-details');
    expect(details().textContent).toContain('交付编号　live');
    expect(details().textContent).toContain('仓库基线　b1');
    expect(details().textContent).not.toContain('结束时间');
    fireEvent.click(button('取消本次运行', details()));
    await flush();
    expect(args('scheduler_cancel')).toEqual([{ runId: 'live' }]);

    const [, done, skip] = screen.getAllByTestId('run-card');
    fireEvent.click(button('详情', done));
    expect(details().textContent).toContain('请核对结果后重新运行任务。交付需要重新确认。');
    expect(details().textContent).toContain('缺少专家快照　dev');
    expect(details().textContent).toContain('结束时间　');
    fireEvent.click(button('查看交付结果', details()));
    expect(onDelivery).toHaveBeenCalledWith('/w/app', 'd9');
    fireEvent.click(button('详情', skip));
    expect(details().textContent).toContain('该时刻未执行，默认不补跑。需要时请用「立即运行」。');
  });
});
