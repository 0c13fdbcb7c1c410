import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ReviewCard, RevisionPlan } from '../../api/types';
import { setTransport } from '../../bridge';
import { FakeTransport } from '../../test/fakeTransport';
import { ReviewInbox, type ReviewInboxProps } from './ReviewInbox';

let fake: FakeTransport;
const projects = [
  { path: '/w/app', name: 'app' },
  { path: '/w/lib', name: 'lib' },
];

const card = (over: Partial<ReviewCard> = {}): ReviewCard => ({
  id: 'c1',
  title: '修复登录',
  summary: '登录后跳转首页',
  evidence: ['任务 t1', '验收通过'],
  sessionId: 's1',
  status: 'pending',
  ...over,
});
const plan = (over: Partial<RevisionPlan> = {}): RevisionPlan => ({
  token: 'f'.repeat(64),
  taskId: 't1',
  goal: '修复登录',
  reason: '缺少测试',
  scope: ['src/login/', 'tests/login.test.ts'],
  acceptance: ['能登录', '有测试'],
  commands: [['npm', 'test'], ['npm', 'run', 'lint']],
  flags: [
    { code: 'net', message: '检查命令可能联网' },
    { code: 'rm', message: '允许删除文件' },
  ],
  newWorktree: true,
  base: '0123456789abcdef0123',
  ...over,
});

const flush = () => act(async () => {});
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const cardEl = (id: string) => document.querySelector(`[data-review-id="${id}"]`) as HTMLElement;
const button = (name: string, scope: HTMLElement = document.body) => within(scope).getByRole('button', { name }) as HTMLButtonElement;
const noButton = (name: string, scope: HTMLElement) => within(scope).queryByRole('button', { name });
const statusOf = (scope: HTMLElement) => within(scope).queryByRole('status')?.textContent ?? '';
const alertOf = (scope: HTMLElement) => within(scope).queryByRole('alert')?.textContent ?? '';
const reasonField = (scope: HTMLElement) => within(scope).getByRole('textbox', { name: '审核意见' }) as HTMLTextAreaElement;

let onOpenSession: ReturnType<typeof vi.fn>;
let onOpenTask: ReturnType<typeof vi.fn>;
async function show(cards: ReviewCard[], props: Partial<ReviewInboxProps> = {}) {
  fake.answers.review_list = cards;
  const view = render(
    <ReviewInbox
      projects={projects}
      onOpenSession={onOpenSession as ReviewInboxProps['onOpenSession']}
      onOpenTask={onOpenTask as ReviewInboxProps['onOpenTask']}
      {...props}
    />,
  );
  await flush();
  return view;
}

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  onOpenSession = vi.fn();
  onOpenTask = vi.fn();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('project and list', () => {
  it('shows the registered initial project, else the first, and names each option by name and path', async () => {
    await show([], { initialProject: '/w/lib' });
    const select = screen.getByRole('combobox', { name: '审核项目' }) as HTMLSelectElement;
    expect(select.value).toBe('/w/lib');
    expect([...select.options].map((o) => o.textContent)).toEqual(['app · /w/app', 'lib · /w/lib']);
    expect(calls('review_list').map((c) => c.args)).toEqual([{ projectPath: '/w/lib' }]);
    cleanup();
    await show([], { initialProject: '/w/gone' });
    expect((screen.getByRole('combobox', { name: '审核项目' }) as HTMLSelectElement).value).toBe('/w/app');
  });

  it('reads the head and note, and asks for a project when there is none', async () => {
    await show([], { projects: [] });
    const section = screen.getByRole('region', { name: '审核收件箱' });
    expect(section.textContent).toContain('模型摘要仅在点击后通过 Tarvik 生成，可能转发至上游模型并计费。');
    expect(section.textContent).toContain('暂无项目，请先添加项目。');
    expect(calls('review_list')).toHaveLength(0);
  });

  it('loads, shows an empty list, a failure with its error, and only the newest answer of a project change', async () => {
    render(<ReviewInbox projects={projects} onOpenSession={vi.fn()} />);
    expect(screen.getByText('正在加载审核记录…')).toBeTruthy();
    await act(async () => calls('review_list')[0].resolve([]));
    expect(screen.getByText('当前项目暂无审核记录。')).toBeTruthy();

    fireEvent.click(button('刷新'));
    await act(async () => calls('review_list')[1].reject('审核数据库读写失败'));
    expect(screen.getByRole('alert').textContent).toBe('加载失败，请刷新重试。审核数据库读写失败');

    fireEvent.change(screen.getByRole('combobox', { name: '审核项目' }), { target: { value: '/w/lib' } });
    fireEvent.change(screen.getByRole('combobox', { name: '审核项目' }), { target: { value: '/w/app' } });
    const [, , toLib, toApp] = calls('review_list');
    expect([toLib.args, toApp.args]).toEqual([{ projectPath: '/w/lib' }, { projectPath: '/w/app' }]);
    await act(async () => toApp.resolve([card({ title: '应用卡' })]));
    await act(async () => toLib.resolve([card({ title: '库卡' })]));
    expect(screen.getByText('应用卡')).toBeTruthy();
    expect(screen.queryByText('库卡')).toBeNull();
  });
});

describe('typed verdict texts', () => {
  it('keep their card through a refresh, a failed one included, and go with their card or project', async () => {
    await show([card(), card({ id: 'c2', title: '第二张' }), card({ id: 'c3', title: '第三张' })]);
    fireEvent.change(reasonField(cardEl('c1')), { target: { value: '缺少测试' } });
    fireEvent.change(reasonField(cardEl('c2')), { target: { value: '命名不清' } });

    fake.failures.review_list = '审核数据库读写失败';
    await act(async () => fireEvent.click(button('刷新')));
    delete fake.failures.review_list;
    // c2 is gone, a new card came, and the order changed.
    fake.answers.review_list = [card({ id: 'c4', title: '新卡' }), card({ id: 'c3', title: '第三张' }), card()];
    await act(async () => fireEvent.click(button('刷新')));
    expect(['c4', 'c3', 'c1'].map((id) => reasonField(cardEl(id)).value)).toEqual(['', '', '缺少测试']);
    fireEvent.click(button('退回', cardEl('c1')));
    expect(calls('review_decide').map((x) => x.args)).toEqual([{ projectPath: '/w/app', id: 'c1', verdict: 'rejected', reason: '缺少测试' }]);
    await act(async () => calls('review_decide')[0].reject('审核数据库读写失败'));

    // A card that comes back after it was gone starts empty.
    fake.answers.review_list = [card(), card({ id: 'c2', title: '第二张' })];
    await act(async () => fireEvent.click(button('刷新')));
    expect(reasonField(cardEl('c2')).value).toBe('');

    // Another project with the same card ids, and back: nothing is carried over.
    await act(async () => fireEvent.change(screen.getByRole('combobox', { name: '审核项目' }), { target: { value: '/w/lib' } }));
    expect(reasonField(cardEl('c1')).value).toBe('');
    await act(async () => fireEvent.change(screen.getByRole('combobox', { name: '审核项目' }), { target: { value: '/w/app' } }));
    expect(reasonField(cardEl('c1')).value).toBe('');
  });
});

describe('a card', () => {
  it('shows title, status, summary and folded evidence, or their absence', async () => {
    await show([
      card(),
      card({ id: 'c2', title: '空卡', summary: '', evidence: [], sessionId: undefined, status: 'approved' }),
      card({ id: 'c3', status: 'archived' }),
    ]);
    const full = cardEl('c1');
    expect(full.textContent).toContain('待审核');
    expect(full.textContent).toContain('登录后跳转首页');
    const folded = full.querySelector('details')!;
    expect(folded.open).toBe(false);
    expect(folded.querySelector('summary')!.textContent).toBe('验证证据（2）');
    expect([...folded.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['任务 t1', '验收通过']);
    expect(reasonField(full).placeholder).toBe('审核意见（退回必填）');
    expect(reasonField(full).rows).toBe(2);
    expect(full.textContent).toContain('仅记录审核，不合并或派发修订');

    const empty = cardEl('c2');
    expect(empty.textContent).toContain('已批准');
    expect(empty.textContent).toContain('暂无摘要');
    expect(empty.textContent).toContain('暂无验证证据');
    expect(noButton('查看原会话', empty)).toBeNull();
    expect(within(empty).queryByRole('textbox')).toBeNull();
    expect(noButton('批准', empty)).toBeNull();
    expect(cardEl('c3').textContent).toContain('archived');
  });

  it('opens its source conversation', async () => {
    await show([card()]);
    fireEvent.click(button('查看原会话', cardEl('c1')));
    expect(onOpenSession).toHaveBeenCalledWith('/w/app', 's1');
  });
});

describe('verdicts', () => {
  it('a rejection needs a reason and sends nothing without one', async () => {
    await show([card()]);
    const c = cardEl('c1');
    fireEvent.change(reasonField(c), { target: { value: '   ' } });
    fireEvent.click(button('退回', c));
    expect(alertOf(c)).toBe('请填写退回意见。');
    expect(calls('review_decide')).toHaveLength(0);
  });

  it('records a rejection with the trimmed reason and shows it', async () => {
    await show([card()]);
    const c = cardEl('c1');
    fireEvent.change(reasonField(c), { target: { value: '  缺少测试 \n' } });
    fireEvent.click(button('退回', c));
    expect(statusOf(c)).toBe('正在记录审核结果…');
    expect(calls('review_decide').map((x) => x.args)).toEqual([{ projectPath: '/w/app', id: 'c1', verdict: 'rejected', reason: '缺少测试' }]);
    await act(async () => calls('review_decide')[0].resolve(null));
    expect(c.textContent).toContain('已退回');
    expect(c.textContent).toContain('退回意见 · 缺少测试');
    expect(statusOf(c)).toBe('已记录退回意见，未派发修订。');
    expect(within(c).queryByRole('textbox')).toBeNull();
    expect(noButton('退回', c)).toBeNull();
  });

  it('approves without a reason', async () => {
    await show([card()]);
    const c = cardEl('c1');
    fireEvent.click(button('批准', c));
    expect(calls('review_decide')[0].args).toEqual({ projectPath: '/w/app', id: 'c1', verdict: 'approved', reason: '' });
    await act(async () => calls('review_decide')[0].resolve(null));
    expect(c.textContent).toContain('已批准');
    expect(statusOf(c)).toBe('已记录批准，未合并。');
  });

  it('a failed verdict keeps the card as it was and says why', async () => {
    await show([card()]);
    const c = cardEl('c1');
    fireEvent.click(button('批准', c));
    await act(async () => calls('review_decide')[0].reject('审核卡不存在或已处理'));
    expect(alertOf(c)).toBe('记录审核结果失败。审核卡不存在或已处理');
    expect(statusOf(c)).toBe('');
    expect(c.textContent).toContain('待审核');
    expect(button('批准', c).disabled).toBe(false);
  });
});

describe('summaries', () => {
  it.each([
    ['a summary replaces the shown one', (x: { resolve(v: unknown): void }) => x.resolve('目标完成，风险低'), '已生成模型摘要。', '', '目标完成，风险低'],
    ['a blank reply is a failure', (x: { resolve(v: unknown): void }) => x.resolve('  '), '', '生成摘要失败。模型未返回摘要。', '登录后跳转首页'],
    ['a refusal shows its text', (x: { reject(e: string): void }) => x.reject('未启用 Tarvik'), '', '生成摘要失败。未启用 Tarvik', '登录后跳转首页'],
  ])('%s', async (_, answer, status, alert, summary) => {
    await show([card()]);
    const c = cardEl('c1');
    fireEvent.click(button('调用模型生成摘要', c));
    expect(statusOf(c)).toBe('正在生成摘要…');
    expect(calls('review_summarize')[0].args).toEqual({ projectPath: '/w/app', id: 'c1' });
    await act(async () => answer(calls('review_summarize')[0]));
    expect(statusOf(c)).toBe(status);
    expect(alertOf(c)).toBe(alert);
    expect(c.textContent).toContain(summary);
  });
});

describe('the busy flag', () => {
  it('disables the actions of every card and the refresh while one request runs', async () => {
    await show([card(), card({ id: 'rev-t2', status: 'rejected', sessionId: undefined })]);
    const actions = () =>
      [cardEl('c1'), cardEl('rev-t2')].flatMap((c) =>
        ['调用模型生成摘要', '退回', '批准', '核对修订计划'].flatMap((n) => within(c).queryAllByRole('button', { name: n }) as HTMLButtonElement[]),
      );
    expect(actions()).toHaveLength(5);
    fireEvent.click(button('调用模型生成摘要', cardEl('c1')));
    expect(actions().every((b) => b.disabled)).toBe(true);
    expect(button('刷新').disabled).toBe(true);
    // A second request cannot start meanwhile.
    fireEvent.click(button('核对修订计划', cardEl('rev-t2')));
    expect(calls('review_revision_plan')).toHaveLength(0);
    await act(async () => calls('review_summarize')[0].resolve('摘要'));
    expect(actions().every((b) => !b.disabled)).toBe(true);
    expect(button('刷新').disabled).toBe(false);
  });

  it('drops the answer of a request made for the list before a project change', async () => {
    await show([card()]);
    fireEvent.click(button('调用模型生成摘要', cardEl('c1')));
    fake.answers.review_list = [card({ summary: '库的摘要' })];
    fireEvent.change(screen.getByRole('combobox', { name: '审核项目' }), { target: { value: '/w/lib' } });
    await flush();
    await act(async () => calls('review_summarize')[0].resolve('应用的摘要'));
    expect(cardEl('c1').textContent).toContain('库的摘要');
    expect(statusOf(cardEl('c1'))).toBe('');
  });
});

describe('revisions', () => {
  it.each([
    ['a rejected delivery card', card({ id: 'rev-t1', status: 'rejected' }), true],
    ['a rejected feedback card', card({ id: 'f-1', status: 'rejected' }), false],
    ['a pending delivery card', card({ id: 'rev-t1', status: 'pending' }), false],
    ['an approved delivery card', card({ id: 'rev-t1', status: 'approved' }), false],
    ['a revised delivery card', card({ id: 'rev-t1', status: 'rejected', revisionTask: 'rev-task-0123456789' }), false],
  ])('%s offers a plan: %s', async (_, c, offered) => {
    await show([c]);
    expect(!!noButton('核对修订计划', cardEl(c.id))).toBe(offered);
  });

  it('a revised card shows its shortened task id and opens the task when it can', async () => {
    const revised = card({ id: 'rev-t1', status: 'rejected', revisionTask: 'task-0123456789' });
    await show([revised]);
    expect(cardEl('rev-t1').textContent).toContain('已派发 · task-01234');
    expect(cardEl('rev-t1').textContent).not.toContain('task-012345');
    fireEvent.click(button('查看修订任务', cardEl('rev-t1')));
    expect(onOpenTask).toHaveBeenCalledWith('/w/app', 'task-0123456789');
    cleanup();
    await show([revised], { onOpenTask: undefined });
    expect(noButton('查看修订任务', cardEl('rev-t1'))).toBeNull();
  });

  it('a delivery card rejected here offers its plan', async () => {
    await show([card({ id: 'rev-t1' })]);
    const c = cardEl('rev-t1');
    expect(noButton('核对修订计划', c)).toBeNull();
    fireEvent.change(reasonField(c), { target: { value: '缺少测试' } });
    fireEvent.click(button('退回', c));
    await act(async () => calls('review_decide')[0].resolve(null));
    expect(noButton('核对修订计划', c)).not.toBeNull();
  });

  async function withPlan(p: RevisionPlan) {
    await show([card({ id: 'rev-t1', status: 'rejected' })]);
    const c = cardEl('rev-t1');
    fireEvent.click(button('核对修订计划', c));
    expect(statusOf(c)).toBe('正在复核工作树…');
    expect(calls('review_revision_plan').at(-1)!.args).toEqual({ projectPath: '/w/app', id: 'rev-t1' });
    await act(async () => calls('review_revision_plan').at(-1)!.resolve(p));
    return c;
  }
  const planEl = (c: HTMLElement) => within(c).queryByRole('region', { name: '修订计划' });
  const flagBoxes = (c: HTMLElement) => within(planEl(c)!).queryAllByRole('checkbox') as HTMLInputElement[];

  it('shows the plan', async () => {
    const c = await withPlan(plan());
    const shown = planEl(c)!;
    expect(within(shown).getByRole('heading', { level: 3 }).textContent).toBe('从已审核提交创建独立工作树 · 0123456789ab');
    for (const line of ['原目标 · 修复登录', '退回意见 · 缺少测试', '允许改动 · src/login/、tests/login.test.ts'])
      expect(within(shown).getByText(line)).toBeTruthy();
    expect(shown.querySelector('details summary')!.textContent).toBe('原验收条目（2）');
    expect(shown.textContent).toContain('验收命令');
    expect(within(shown).getByText('["npm","test"]')).toBeTruthy();
    expect(within(shown).getByText('["npm","run","lint"]')).toBeTruthy();
    expect(shown.textContent).toContain('将调用编码和评审模型，可能计费。修订后重新验收，不自动提交或合并。');
    expect(flagBoxes(c).map((b) => b.parentElement!.textContent)).toEqual(['检查命令可能联网', '允许删除文件']);
    cleanup();
    const kept = await withPlan(plan({ newWorktree: false }));
    expect(within(planEl(kept)!).getByRole('heading', { level: 3 }).textContent).toBe('在原任务工作树继续修订 · 0123456789ab');
  });

  it('"确认派发修订" waits for every flag, then starts with the plan’s token and the ticked codes', async () => {
    const c = await withPlan(plan());
    const confirm = () => button('确认派发修订', c);
    expect(confirm().disabled).toBe(true);
    fireEvent.click(flagBoxes(c)[1]);
    expect(confirm().disabled).toBe(true);
    fireEvent.click(flagBoxes(c)[0]);
    expect(confirm().disabled).toBe(false);
    fireEvent.click(confirm());
    expect(statusOf(c)).toBe('正在派发修订…');
    expect(calls('review_revision_start')[0].args).toEqual({ projectPath: '/w/app', id: 'rev-t1', token: 'f'.repeat(64), ackFlags: ['net', 'rm'] });
    await act(async () => calls('review_revision_start')[0].resolve('task-abcdefghijk'));
    expect(planEl(c)).toBeNull();
    expect(statusOf(c)).toBe('修订已排队，完成后可刷新查看新审核卡。');
    expect(c.textContent).toContain('已派发 · task-abcde');
    expect(noButton('核对修订计划', c)).toBeNull();
  });

  it('a plan without flags can be confirmed at once', async () => {
    const c = await withPlan(plan({ flags: [] }));
    expect(flagBoxes(c)).toHaveLength(0);
    fireEvent.click(button('确认派发修订', c));
    expect(calls('review_revision_start')[0].args).toMatchObject({ ackFlags: [] });
  });

  it.each([
    ['a refusal', (x: { reject(e: string): void }) => x.reject('修订计划已变化，请重新核对'), '修订未确认，请刷新核对。修订计划已变化，请重新核对'],
    ['an empty task id', (x: { resolve(v: unknown): void }) => x.resolve(''), '修订未确认，请刷新核对。未收到任务编号，请刷新核对'],
  ])('%s hides the plan and dispatches nothing', async (_, answer, alert) => {
    const c = await withPlan(plan({ flags: [] }));
    fireEvent.click(button('确认派发修订', c));
    await act(async () => answer(calls('review_revision_start')[0]));
    expect(planEl(c)).toBeNull();
    expect(alertOf(c)).toBe(alert);
    expect(c.textContent).not.toContain('已派发');
    expect(noButton('核对修订计划', c)).not.toBeNull();
  });

  it('cancelling hides the plan, and a new plan starts with no flag ticked', async () => {
    const c = await withPlan(plan());
    fireEvent.click(flagBoxes(c)[0]);
    fireEvent.click(flagBoxes(c)[1]);
    fireEvent.click(button('取消', c));
    expect(planEl(c)).toBeNull();
    fireEvent.click(button('核对修订计划', c));
    await act(async () => calls('review_revision_plan')[1].resolve(plan()));
    expect(flagBoxes(c).map((b) => b.checked)).toEqual([false, false]);
    expect(button('确认派发修订', c).disabled).toBe(true);
  });

  it('a failed plan hides the one shown and says why', async () => {
    const c = await withPlan(plan());
    fireEvent.click(button('核对修订计划', c));
    await act(async () => calls('review_revision_plan')[1].reject('审核后工作树已变化，请重新验收'));
    expect(planEl(c)).toBeNull();
    expect(alertOf(c)).toBe('核对修订计划失败。审核后工作树已变化，请重新验收');
  });
});
