import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { serve } from '../test/testServe';
import { capsuleOf, EngineeringCapsule, EngineeringPanel, parseCommands, statusLabel, type EngineeringView } from './EngineeringPanel';

let fake: FakeTransport;
const tab = { id: 't1', projectPath: '/w/p' };
const base: EngineeringView = {
  mode: 'ENG',
  approvalMode: 'ENG',
  batchId: 'b1',
  approved: true,
  hookSeen: true,
  conversation: 'c',
  notice: '',
  verification: { status: 'pending', findings: [] },
  review: { status: 'pending', findings: [] },
};

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.engineering_status = null;
  fake.answers.engineering_begin = null;
  fake.answers.engineering_approve = null;
  fake.answers.engineering_run = null;
  fake.answers.delivery_flags = [];
  fake.answers.project_memory_list = [];
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('capsule', () => {
  it('takes the first rule that applies', () => {
    const cases: [EngineeringView | null, string, string][] = [
      [null, '工程', 'idle'],
      [{ ...base, writeDenied: true }, 'ENG · 拦截', 'danger'],
      [{ ...base, approved: false }, 'ENG · 待批', 'warn'],
      [{ ...base, running: true }, 'ENG · 检查中', 'accent'],
      [{ ...base, review: { status: 'stale' } }, 'ENG · 过期', 'warn'],
      [{ ...base, verification: { status: 'passed' }, review: { status: 'completed', findings: [] } }, 'ENG · 可交阶段7', 'ok'],
      [{ ...base, verification: { status: 'passed' }, review: { status: 'completed', findings: [{ severity: 'blocking' }] } }, 'ENG · 已验收', 'ok'],
      [base, 'ENG · 实施中', 'accent'],
    ];
    for (const [state, label, tone] of cases) expect(capsuleOf(state)).toMatchObject({ label, tone });
    expect(capsuleOf(null, true).tooltip).toContain('（有新的自动任务结果或待确认的提议）');
    expect(statusLabel('stale')).toBe('已过期');
    expect(statusLabel('odd')).toBe('待执行');
  });

  it('shows the state of the tab it is given when it moves to another tab', async () => {
    const status: Record<string, EngineeringView | null> = { t1: null, t2: { ...base, mode: 'LITE', approvalMode: 'LITE', approved: false } };
    serve(fake, { engineering_status: ({ tabId }) => status[tabId] });
    const capsule = (id: string) => <EngineeringCapsule tab={{ id, projectPath: '/w/p' }} active={false} onOpen={() => {}} />;
    const { rerender } = render(capsule('t1'));
    await act(async () => fake.emit('engineering-state', { tabId: 't1', snapshot: { ...base, running: true } }));
    expect(screen.getByTestId('engineering-capsule').textContent).toBe('ENG · 检查中');
    await act(async () => rerender(capsule('t2')));
    expect(screen.getByTestId('engineering-capsule').textContent).toBe('LITE · 待批');
    status.t3 = null;
    await act(async () => rerender(capsule('t3')));
    expect(screen.getByTestId('engineering-capsule').textContent).toBe('工程');
  });

  it('reads commands only as arrays of argument arrays', () => {
    expect(parseCommands('[["npm","test"]]')).toEqual([['npm', 'test']]);
    expect(parseCommands('["npm test"]')).toBeNull();
    expect(parseCommands('npm test')).toBeNull();
  });
});

describe('EngineeringPanel', () => {
  it('approves a batch from the gate section and runs VERIFY', async () => {
    render(<EngineeringPanel tab={tab} onHandoff={() => {}} />);
    await act(async () => {});
    act(() => fake.emit('engineering-state', { tabId: 't1', snapshot: { ...base, approved: false, notice: '等待用户审批' } }));
    fireEvent.click(screen.getByText('门禁'));
    expect(screen.getByTestId('engineering-hook').textContent).toBe('Hook 在线');
    fireEvent.change(screen.getByTestId('engineering-plan'), { target: { value: '计划' } });
    fireEvent.change(screen.getByTestId('engineering-paths'), { target: { value: ' src/ \n\n' } });
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: 'npm test' } });
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    fireEvent.click(screen.getByTestId('engineering-approve'));
    await act(async () => {});
    expect(screen.getByTestId('engineering-error').textContent).toBe('请将验收命令写成 JSON 参数数组，例如 [["npm","test"]]');
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: '[["npm","test"]]' } });
    await act(async () => {});
    expect((screen.getByTestId('engineering-approve') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    fireEvent.click(screen.getByTestId('engineering-approve'));
    await act(async () => {});
    expect(fake.calls.find((c) => c.cmd === 'engineering_approve')?.args).toEqual({
      tabId: 't1',
      batchId: 'b1',
      plan: '计划',
      paths: ['src/'],
      commands: [['npm', 'test']],
      ackFlags: [],
    });
    act(() =>
      fake.emit('engineering-state', {
        tabId: 't1',
        snapshot: { ...base, verification: { status: 'passed', revision: '0123456789abcdef', detail: '["npm","test"] → 0', findings: [] } },
      }),
    );
    fireEvent.click(screen.getByText('VERIFY'));
    expect(screen.getByTestId('engineering-verify-card').textContent).toContain('已通过 · 01234567');
    fireEvent.click(screen.getByTestId('engineering-run-verify'));
    await act(async () => {});
    expect(fake.calls.find((c) => c.cmd === 'engineering_run')?.args).toEqual({ tabId: 't1', batchId: 'b1', review: false });
  });
  it.each([
    ['no hook yet', { hookSeen: false, conversation: '' }, true],
    ['a hook without a conversation', { hookSeen: true, conversation: '' }, true],
    ['the hook online', {}, false],
  ])('with %s names where the hook is registered only while it waits', async (_name, extra, waiting) => {
    const open = vi.fn();
    render(<EngineeringPanel tab={tab} onHandoff={() => {}} onOpenHookSettings={open} />);
    await act(async () => {});
    act(() => fake.emit('engineering-state', { tabId: 't1', snapshot: { ...base, approved: false, ...extra } }));
    fireEvent.click(screen.getByText('门禁'));
    expect(screen.getByTestId('engineering-hook').textContent).toBe(waiting ? '等待 Hook' : 'Hook 在线');
    const hint = screen.queryByTestId('engineering-hook-hint');
    if (!waiting) {
      expect(hint).toBeNull();
      return;
    }
    expect(hint!.textContent).toContain('全局会话状态感知（hooks.json）');
    // Approval stays closed with every field filled while the hook waits.
    fireEvent.change(screen.getByTestId('engineering-plan'), { target: { value: '计划' } });
    fireEvent.change(screen.getByTestId('engineering-paths'), { target: { value: 'src/' } });
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: '[["npm","test"]]' } });
    await act(async () => {});
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    expect((screen.getByTestId('engineering-approve') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('前往设置登记'));
    expect(open).toHaveBeenCalledTimes(1);
  });

  it('shows no hook hint before a session exists', async () => {
    render(<EngineeringPanel tab={tab} onHandoff={() => {}} onOpenHookSettings={() => {}} />);
    await act(async () => {});
    fireEvent.click(screen.getByText('门禁'));
    expect(screen.getByText('请先启动桌面会话。')).toBeTruthy();
    expect(screen.queryByTestId('engineering-hook-hint')).toBeNull();
  });

  it('lists the dangerous items of the paths and commands; approval waits until each is ticked', async () => {
    render(<EngineeringPanel tab={tab} approvedTask="已批准的任务书" onHandoff={() => {}} />);
    await act(async () => {});
    act(() => fake.emit('engineering-state', { tabId: 't1', snapshot: { ...base, approved: false } }));
    fireEvent.click(screen.getByText('门禁'));
    expect((screen.getByTestId('engineering-plan') as HTMLTextAreaElement).value).toBe('已批准的任务书');
    const flags = [
      { code: 'command:0:1', message: '验收命令使用了解释器、shell 或具备联网与破坏能力的程序：bash' },
      { code: 'scope:0:2', message: '允许改动范围包含版本管理、钩子、持续集成或构建脚本入口：.github/' },
    ];
    fake.answers.delivery_flags = flags;
    fireEvent.change(screen.getByTestId('engineering-paths'), { target: { value: '.github/\n' } });
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: '[["bash","x"]]' } });
    await act(async () => {});
    expect(fake.calls.filter((c) => c.cmd === 'delivery_flags').pop()?.args).toEqual({ scope: ['.github/'], commands: [['bash', 'x']] });
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    const approve = screen.getByTestId('engineering-approve') as HTMLButtonElement;
    const list = screen.getByTestId('danger-flags');
    expect(list.textContent).toContain('需要逐项确认');
    const boxes = [...list.querySelectorAll('input[type=checkbox]')] as HTMLInputElement[];
    expect(boxes).toHaveLength(2);
    fireEvent.click(boxes[0]);
    expect(approve.disabled).toBe(true);
    fireEvent.click(boxes[1]);
    expect(approve.disabled).toBe(false);
    // A changed command is classified again; only acknowledgements of codes still returned stay.
    fake.answers.delivery_flags = [{ code: 'command:0:3', message: '验收命令使用了解释器、shell 或具备联网与破坏能力的程序：bash' }, flags[1]];
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: '[["bash","y"]]' } });
    await act(async () => {});
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    expect(approve.disabled).toBe(true);
    fireEvent.click(screen.getAllByRole('checkbox').find((b) => b.parentElement?.textContent?.endsWith('：bash'))!);
    fireEvent.click(approve);
    await act(async () => {});
    expect(fake.calls.find((c) => c.cmd === 'engineering_approve')?.args).toMatchObject({ commands: [['bash', 'y']], ackFlags: ['scope:0:2', 'command:0:3'] });
    // A failed classification blocks the approval and says so.
    fake.failures.delivery_flags = 'bad';
    fireEvent.change(screen.getByTestId('engineering-commands'), { target: { value: '[["bash","z"]]' } });
    await act(async () => {});
    expect(screen.getByText('暂时无法取得危险项分类，请检查检查命令的格式后重试。')).toBeTruthy();
    fireEvent.click(screen.getByTestId('engineering-confirm'));
    expect(approve.disabled).toBe(true);
  });
});

describe('ProjectMemoryCard and AgyDelegationDialog', () => {
  it('confirms a candidate and quotes a lesson into the draft', async () => {
    const { ProjectMemoryCard } = await import('./ProjectMemoryCard');
    fake.answers.project_memory_list = [
      { id: 'c1', source: '验收通过', lesson: '候选', pending: true },
      { id: '7', source: '手动', lesson: '已确认经验', pending: false },
    ];
    fake.answers.project_memory_decide = true;
    const used: string[] = [];
    render(<ProjectMemoryCard projectPath="/w/p" onUse={(t) => used.push(t)} />);
    await act(async () => {});
    expect(screen.getByText('待确认 (1)')).toBeTruthy();
    fireEvent.click(screen.getByText('确认入库'));
    await act(async () => {});
    expect(fake.calls.find((c) => c.cmd === 'project_memory_decide')?.args).toEqual({ projectPath: '/w/p', id: 'c1', lesson: '候选' });
    expect(screen.getByTestId('memory-status').textContent).toBe('已保存经验');
    fireEvent.click(screen.getByText('引用到草稿'));
    expect(used).toEqual(['项目经验（手动）\n已确认经验']);
  });

  it('keeps the list shown while a synchronisation pass holds the vault, and asks again', async () => {
    vi.useFakeTimers();
    try {
      const { ProjectMemoryCard } = await import('./ProjectMemoryCard');
      fake.answers.project_memory_list = [{ id: 'c1', source: '验收通过', lesson: '候选', pending: true }];
      render(<ProjectMemoryCard projectPath="/w/p" onUse={() => {}} />);
      await act(async () => {});
      expect(screen.getByText('待确认 (1)')).toBeTruthy();
      const listed = () => fake.calls.filter((c) => c.cmd === 'project_memory_list').length;

      fake.failures.project_memory_list = '会话库正忙，请稍后重试';
      fireEvent.click(screen.getByText('刷新'));
      await act(async () => {});
      expect(screen.getByText('待确认 (1)')).toBeTruthy();
      expect(screen.queryByTestId('memory-status')).toBeNull();
      const before = listed();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
      expect(listed()).toBe(before + 1);

      delete fake.failures.project_memory_list;
      fake.answers.project_memory_list = [];
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
      expect(screen.getByText('待确认 (0)')).toBeTruthy();
      expect(screen.queryByTestId('memory-status')).toBeNull();

      // Any other failure is shown, and the list emptied.
      fake.answers.project_memory_list = [{ id: 'c2', source: 's', lesson: 'l', pending: true }];
      fireEvent.click(screen.getByText('刷新'));
      await act(async () => {});
      fake.failures.project_memory_list = '会话库不可用';
      fireEvent.click(screen.getByText('刷新'));
      await act(async () => {});
      expect(screen.getByTestId('memory-status').textContent).toBe('会话库不可用');
      expect(screen.getByText('待确认 (0)')).toBeTruthy();
      const after = listed();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(listed()).toBe(after);
    } finally {
      vi.useRealTimers();
    }
  });

  it('asks for both texts and the confirmation before drafting', async () => {
    const { AgyDelegationDialog } = await import('./AgyDelegationDialog');
    fake.answers.prepare_agy_delegation = { id: 'd1', text: '草稿' };
    const drafts: unknown[] = [];
    render(<AgyDelegationDialog tab={tab} open canReturn onClose={() => {}} onDraft={(d) => drafts.push(d)} embedded />);
    const submit = screen.getByText('填入 agy 委派草稿') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    const [taskBox, acceptanceBox] = screen.getAllByRole('textbox');
    fireEvent.change(taskBox, { target: { value: '任务' } });
    fireEvent.change(acceptanceBox, { target: { value: 'npm test 通过' } });
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(submit);
    await act(async () => {});
    expect(fake.calls.find((c) => c.cmd === 'prepare_agy_delegation')?.args).toEqual({
      tabId: 't1',
      task: { projectPath: '/w/p', sourcePath: '/w/p', task: '任务', acceptance: 'npm test 通过', confirmed: true },
    });
    expect(drafts).toEqual([{ id: 'd1', text: '草稿' }]);
  });
});
