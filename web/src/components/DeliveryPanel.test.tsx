import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import type { DeliveryTask } from '../model/delivery';
import { DeliveryPanel, POLL_MS } from './DeliveryPanel';

let fake: FakeTransport;
const draft = { goal: '修复登录', scope: [], commands: [], questions: [], acceptance: [], base: 'abcdef1234567890' };
const proposal = { id: 'p1', goal: '改进缓存\n细节', scope: ['src/'], commands: [['npm', 'test']], acceptance: ['命中'], flags: [], sourcePath: '/w/p/wt', createdMs: 0, base: 'b'.repeat(40) };

const flush = () => act(async () => {});
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const startButton = () => screen.getByTestId('delivery-start') as HTMLButtonElement;

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.auto_delivery_list = [];
  fake.answers.delivery_proposals = [];
  fake.answers.delivery_session_status = { enabled: false, skillInstalled: false, mcpRegistered: false, mcpPathMismatch: false };
  fake.answers.delivery_flags = [];
  fake.answers.auto_delivery_draft = draft;
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransport(null);
});

describe('DeliveryTaskPanel request', () => {
  it('fills a task by hand, acknowledges its flags and starts it', async () => {
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p/wt" sourceSession={() => 's9'} />);
    await flush();
    type('delivery-goal-text', '修复登录');
    fireEvent.click(screen.getByText('手动填任务'));
    await flush();
    expect(calls('auto_delivery_draft')).toEqual([{ sourcePath: '/w/p/wt', goal: '修复登录', manual: true }]);
    expect(screen.getByText('基线 abcdef123456。任务从该提交创建工作区，来源目录的未提交改动不会带入。')).toBeTruthy();
    expect(startButton().textContent).toBe('确认并启动（授权本地提交）');
    expect(startButton().disabled).toBe(true);

    fake.answers.delivery_flags = [{ code: 'command:curl:0', message: '命令 curl 可能联网' }];
    type('delivery-scope', ' src/login.ts \n\n');
    type('delivery-commands', '[["curl","x"]]');
    type('delivery-acceptance', '错误时提示\n');
    await flush();
    expect(calls('delivery_flags').at(-1)).toEqual({ scope: ['src/login.ts'], commands: [['curl', 'x']] });
    expect(screen.getByText('需要逐项确认')).toBeTruthy();
    expect(startButton().disabled).toBe(true);
    fireEvent.click(screen.getByTestId('delivery-flag'));
    expect(startButton().disabled).toBe(false);

    const started: DeliveryTask = { id: 't1', goal: '修复登录', stage: 'queued', detail: '等待后台执行' };
    fake.answers.auto_delivery_start = started;
    fireEvent.click(startButton());
    await flush();
    expect(calls('auto_delivery_start')).toEqual([
      {
        projectPath: '/w/p',
        sourcePath: '/w/p/wt',
        request: { goal: '修复登录', scope: ['src/login.ts'], commands: [['curl', 'x']], autoCommit: true, acceptance: ['错误时提示'], sourceSessionId: 's9' },
        expectedBase: 'abcdef1234567890',
        proposalId: null,
        ackFlags: ['command:curl:0'],
      },
    ]);
    expect(screen.getByTestId('delivery-stage').textContent).toBe('排队中');
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).value).toBe('');
    expect(screen.queryByTestId('delivery-start')).toBeNull();
  });

  it('re-classifies on a commands change and keeps only acknowledgements still returned', async () => {
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    type('delivery-goal-text', 'x');
    fireEvent.click(screen.getByText('手动填任务'));
    fake.answers.delivery_flags = [
      { code: 'a', message: 'A' },
      { code: 'b', message: 'B' },
    ];
    await flush();
    type('delivery-scope', 'src/');
    type('delivery-commands', '[["make"]]');
    await flush();
    for (const box of screen.getAllByTestId('delivery-flag')) fireEvent.click(box);
    expect(startButton().disabled).toBe(false);

    fake.answers.delivery_flags = [
      { code: 'b', message: 'B' },
      { code: 'c', message: 'C' },
    ];
    type('delivery-commands', '[["make","all"]]');
    await flush();
    const boxes = screen.getAllByTestId('delivery-flag') as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    expect(startButton().disabled).toBe(true);

    type('delivery-commands', '[make]');
    await flush();
    expect(screen.getByText('暂时无法取得危险项分类，请检查检查命令的格式后重试。')).toBeTruthy();
    expect(startButton().disabled).toBe(true);
  });

  it('keeps the advanced section open while its fields are typed into, until the user closes it', async () => {
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    type('delivery-goal-text', 'x');
    fireEvent.click(screen.getByText('手动填任务'));
    await flush();
    const section = screen.getByText('高级：改动范围、检查命令与模型').parentElement as HTMLDetailsElement;
    expect(section.open).toBe(true);
    type('delivery-scope', 'src/');
    for (const text of ['[', '[[', '[["git"', '[["git","status"]]']) {
      type('delivery-commands', text);
      await flush();
      expect(section.open).toBe(true);
    }
    expect(calls('delivery_flags').at(-1)).toEqual({ scope: ['src/'], commands: [['git', 'status']] });
    section.open = false;
    fireEvent(section, new Event('toggle'));
    type('delivery-acceptance', '通过');
    await flush();
    expect(section.open).toBe(false);
  });

  it('asks the open questions and drafts again with the answer', async () => {
    fake.answers.auto_delivery_draft = { ...draft, questions: ['保留旧接口吗？'] };
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    type('delivery-goal-text', '重构');
    fireEvent.click(screen.getByText('整理需求'));
    await flush();
    expect(screen.getByText('需要你决定')).toBeTruthy();
    expect(screen.getByText('保留旧接口吗？')).toBeTruthy();
    fake.answers.auto_delivery_draft = draft;
    type('delivery-answer', '保留');
    fireEvent.click(screen.getByText('更新需求'));
    await flush();
    expect(calls('auto_delivery_draft').at(-1)).toEqual({ sourcePath: '/w/p', goal: '重构\n\n补充决定\n保留', manual: false });
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).value).toBe('重构\n\n补充决定\n保留');
    expect(screen.getByTestId('delivery-start')).toBeTruthy();
  });

  it('shows a failed draft and a missing external engine', async () => {
    fake.failures.auto_delivery_draft = '请填写任务需求';
    fake.answers.cli_engines = [{ id: 'codex', name: 'Codex', available: false, version: '', path: '', detail: '' }];
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    type('delivery-goal-text', ' ');
    expect((screen.getByText('整理需求') as HTMLButtonElement).disabled).toBe(true);
    type('delivery-goal-text', 'x');
    fireEvent.click(screen.getByText('整理需求'));
    await flush();
    expect(screen.getByTestId('delivery-error').textContent).toBe('请填写任务需求');

    delete fake.failures.auto_delivery_draft;
    fireEvent.click(screen.getByText('手动填任务'));
    await flush();
    type('delivery-scope', 'src/');
    type('delivery-commands', '[["make"]]');
    fireEvent.change(screen.getByTestId('delivery-coding-engine'), { target: { value: 'codex' } });
    await flush();
    expect(screen.getByTestId('delivery-engine-status').textContent).toBe('未检测到可用 codex，不会静默切回 agy。');
    expect(startButton().disabled).toBe(true);
    fireEvent.change(screen.getByTestId('delivery-coding-engine'), { target: { value: 'agy' } });
    expect(startButton().disabled).toBe(false);
  });
});

describe('DeliveryTaskPanel proposals', () => {
  it('confirms a proposal, and one that leaves the poll disables the start', async () => {
    vi.useFakeTimers();
    fake.answers.delivery_proposals = [proposal];
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    expect(screen.getByText('改进缓存')).toBeTruthy();
    expect(screen.getByText('范围 1 项，验收命令 1 条，验收条目 1 条')).toBeTruthy();
    expect(screen.getByText('允许在本项目的 agy 会话里直接提出自动任务（技能 auto-task）')).toBeTruthy();
    fireEvent.click(screen.getByText('核对并确认'));
    await flush();
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).readOnly).toBe(true);
    expect(screen.queryByText('核对并确认')).toBeNull();
    expect(startButton().disabled).toBe(false);
    expect((screen.getByTestId('delivery-codingModel') as HTMLInputElement).placeholder).toBe('默认：沿用提议会话的模型');

    fake.answers.delivery_proposals = [];
    await act(async () => {
      vi.advanceTimersByTime(POLL_MS);
    });
    expect(screen.getByText('该提议已失效（会话已结束、基线已变化或已超时），请让 agy 重新提议。')).toBeTruthy();
    expect(startButton().disabled).toBe(true);
    fireEvent.click(screen.getByText('返回'));
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).value).toBe('');
  });

  it('starts a confirmed proposal from its own folder and dismisses another', async () => {
    fake.answers.delivery_proposals = [proposal, { ...proposal, id: 'p2', goal: '另一个' }];
    fake.answers.delivery_proposal_dismiss = null;
    fake.answers.auto_delivery_start = { id: 't2', goal: '改进缓存', stage: 'queued' };
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    fireEvent.click(screen.getAllByText('忽略')[1]);
    await flush();
    expect(calls('delivery_proposal_dismiss')).toEqual([{ id: 'p2' }]);
    expect(screen.queryByText('另一个')).toBeNull();
    fireEvent.click(screen.getByText('核对并确认'));
    await flush();
    fireEvent.click(startButton());
    await flush();
    expect(calls('auto_delivery_start')[0]).toMatchObject({ sourcePath: '/w/p/wt', proposalId: 'p1', expectedBase: 'b'.repeat(40), ackFlags: [] });
    expect(screen.queryByText('核对并确认')).toBeNull();
  });

  it('shows only the given proposal, or that it is gone', async () => {
    fake.answers.delivery_proposals = [proposal];
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialProposalId="p9" />);
    await flush();
    expect(screen.getByText('该提议已处理或已过期')).toBeTruthy();
    expect(screen.queryByText('改进缓存')).toBeNull();
    expect(screen.queryByTestId('delivery-goal-text')).toBeNull();
  });
});

describe('DeliveryTaskPanel in-session switch', () => {
  const SWITCH = '允许在本项目的 agy 会话里直接提出自动任务（技能 auto-task）';
  const MISMATCH = '工具服务器登记的程序路径与当前应用不一致，请关闭再重新开启此项以修复。';
  const box = () => screen.getByLabelText(SWITCH) as HTMLInputElement;
  const off = { enabled: false, skillInstalled: false, mcpRegistered: false, mcpPathMismatch: false };

  it('switches on and off with the reply as the state shown', async () => {
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p/wt" />);
    await flush();
    expect(calls('delivery_session_status')).toEqual([{ projectPath: '/w/p' }]);
    expect(box().checked).toBe(false);

    fake.answers.delivery_session_set = { enabled: true, skillInstalled: true, mcpRegistered: true, mcpPathMismatch: true };
    fireEvent.click(box());
    await flush();
    expect(calls('delivery_session_set')).toEqual([{ projectPath: '/w/p', enabled: true }]);
    expect(box().checked).toBe(true);
    expect(screen.getByText(MISMATCH)).toBeTruthy();

    fake.answers.delivery_session_set = { ...off, mcpRegistered: true, mcpPathMismatch: true };
    fireEvent.click(box());
    await flush();
    expect(calls('delivery_session_set').at(-1)).toEqual({ projectPath: '/w/p', enabled: false });
    expect(box().checked).toBe(false);
    expect(screen.queryByText(MISMATCH)).toBeNull();
  });

  it('keeps the old state and shows the refusal when switching fails', async () => {
    const refusal = '项目里已有同名技能 auto-task，且不是 KOVRA 创建的，已拒绝覆盖';
    fake.failures.delivery_session_set = refusal;
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    fireEvent.click(box());
    await flush();
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(box().checked).toBe(false);
    expect(box().disabled).toBe(false);
  });

  it('is not offered for a single proposal or before the status is known', async () => {
    fake.answers.delivery_proposals = [proposal];
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialProposalId="p1" />);
    await flush();
    expect(screen.queryByText(SWITCH)).toBeNull();
    cleanup();
    fake.failures.delivery_session_status = '读取失败';
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    expect(screen.queryByText(SWITCH)).toBeNull();
  });
});

describe('DeliveryTaskPanel tasks', () => {
  const tasks: DeliveryTask[] = [
    { id: 'a', goal: '编码中的任务', stage: 'coding', detail: '实现中\n第二行', worktree: '/w/wt-a', sourceSessionId: 's1' },
    { id: 'b', goal: '暂停的任务', stage: 'paused', lastError: '验收失败', repairs: 2, durationMs: 950, codingEngine: 'codex' },
    { id: 'c', goal: '定时任务', stage: 'canceled', scheduled: true },
    { id: 'd', goal: '完成的任务', stage: 'completed', base: 'base1', commit: 'c0ffee', detail: '已提交到本地任务分支' },
  ];

  it('offers the actions each stage allows and unfolds the artifacts', async () => {
    fake.answers.auto_delivery_list = tasks;
    fake.answers.auto_delivery_cancel = null;
    fake.answers.auto_delivery_resume = { ...tasks[1], stage: 'queued' };
    fake.answers.reveal_in_explorer = null;
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    const cards = screen.getAllByTestId('delivery-task');
    const labels = (i: number) => [...cards[i].querySelectorAll('button')].map((b) => b.textContent);
    expect(labels(0)).toEqual(['编排详情', '打开任务产物', '打开工作目录', '取消']);
    expect(labels(1)).toEqual(['收起编排详情', '打开任务产物', '恢复']);
    expect(cards[2].textContent).toContain('请在任务中心重新运行');
    expect(cards[0].textContent).toContain('实现中');
    expect(cards[0].textContent).not.toContain('第二行');
    expect(cards[1].textContent).toContain('编码引擎：Codex · 审核引擎：agy · 返修轮次：2 · 耗时：950 ms · 用量：未知');
    expect(cards[1].textContent).toContain('最近异常：验收失败');

    fireEvent.click(cards[0].querySelector('.danger')!);
    await flush();
    fireEvent.click(screen.getByText('恢复'));
    await flush();
    fireEvent.click(screen.getByText('打开工作目录'));
    await flush();
    expect([calls('auto_delivery_cancel'), calls('auto_delivery_resume'), calls('reveal_in_explorer')]).toEqual([[{ id: 'a' }], [{ id: 'b' }], [{ path: '/w/wt-a' }]]);

    fireEvent.click(screen.getAllByText('打开任务产物')[3]);
    const blocks = [...screen.getByTestId('delivery-artifacts').querySelectorAll('details')].map((d) => `${d.querySelector('summary')!.textContent}${d.open ? '+' : ''}`);
    expect(blocks).toEqual(['需求', '基线提交', '结果+', '本地提交']);
    fireEvent.click(screen.getByText('收起产物'));
    expect(screen.queryByTestId('delivery-artifacts')).toBeNull();
  });

  it('narrows the list to a report or to the hand-off session', async () => {
    fake.answers.auto_delivery_list = tasks;
    const { unmount } = render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialReportId="d" />);
    await flush();
    expect(screen.getAllByTestId('delivery-task').map((c) => c.dataset.stage)).toEqual(['completed']);
    expect(screen.queryByTestId('delivery-goal-text')).toBeNull();
    unmount();

    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialReportId="zz" />);
    await flush();
    expect(screen.getByText('该任务已不可用')).toBeTruthy();
    cleanup();

    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" handoff={{ selectedText: '', viewTasks: true, sessionId: 's2', title: 'T' }} />);
    await flush();
    expect(screen.getByText('暂无关联的自动任务')).toBeTruthy();
    cleanup();

    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/wt" handoff={{ selectedText: '选中的文字', viewTasks: false, sessionId: 's1', title: '会话一' }} />);
    await flush();
    expect(screen.getByText('来源会话：会话一')).toBeTruthy();
    expect(screen.getByText('来源工作区：/w/wt')).toBeTruthy();
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).value).toBe('选中的文字');
    fireEvent.click(screen.getByText('手动填任务'));
    await flush();
    expect((screen.getByTestId('delivery-auto-commit') as HTMLInputElement).checked).toBe(false);
    expect(startButton().textContent).toBe('确认并启动');
  });

  it('shows a failed listing as the list error', async () => {
    fake.failures.auto_delivery_list = '项目路径格式无法识别';
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    expect(screen.getByTestId('delivery-list-error').textContent).toBe('项目路径格式无法识别');
  });
});
