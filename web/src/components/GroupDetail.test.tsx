import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { DeliveryGroup, GroupAttempt, GroupNode } from '../model/groups';
import { FakeTransport } from '../test/fakeTransport';
import { GroupDetail } from './GroupDetail';

let fake: FakeTransport;
let refresh: ReturnType<typeof vi.fn>;
const flush = () => act(async () => {});
const args = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const queryButton = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

const node = (goal: string, attempts: Partial<GroupAttempt>[], dependencies: number[] = [], integration = false): GroupNode => ({
  request: { goal, scope: ['src/'], commands: [['npm', 'test']], acceptance: ['通过', '无回归'], reviewModel: 'm-review' },
  attempts: attempts.map((a, i) => ({ id: `${goal}-${i + 1}`, stage: 'waiting', ...a })),
  dependencies,
  integration,
});
const group = (stage: string, nodes: GroupNode[]): DeliveryGroup => ({ id: 'g1', goal: '登录改版', sourcePath: '/w/p', base: 'abc123', stage, nodes });

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.delivery_group_control = null;
  setTransport(fake);
  refresh = vi.fn();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('GroupDetail', () => {
  it('shows the group, its graph with stages, and each node with its requirements and attempts', () => {
    const g = group('running', [
      node('接口', [{ stage: 'paused', worktree: '/wt/1', detail: '验收失败：\nnpm test 退出 1' }, { stage: 'coding', worktree: '/wt/2', detail: '正在编码\n第二行' }]),
      node('页面', [{}], [0]),
      node('组合', [{}], [0, 1], true),
    ]);
    render(<GroupDetail group={g} onRefresh={refresh} />);
    const detail = screen.getByTestId('group-detail');
    for (const text of ['来源工作区：/w/p', '基线提交：abc123', '任务组：g1']) expect(detail.textContent).toContain(text);
    expect(within(detail).getAllByTestId('task-graph-node').map((n) => n.textContent)).toEqual(['任务 1编码中接口', '任务 2等待派发页面', '集成验收等待派发组合']);
    const [first, second, third] = screen.getAllByTestId('group-node-card');
    expect(within(first).getByTestId('group-node-badge').textContent).toBe('编码中');
    expect(within(first).getByTestId('group-node-detail').textContent).toBe('正在编码');
    expect(first.textContent).toContain('范围：src/');
    expect(first.textContent).toContain('审核模型：m-review');
    expect(within(first).getAllByTestId('group-attempt').map((a) => a.querySelector('summary')!.textContent)).toEqual(['第 1 次执行　已暂停', '第 2 次执行　编码中']);
    expect(within(first).getAllByTestId('group-attempt')[0].textContent).toContain('任务编号：接口-1');
    expect(second.textContent).toContain('前置任务：1');
    expect(within(second).getByTestId('group-node-badge').textContent).toBe('等待前置通过');
    expect(third.textContent).toContain('前置任务：1、2');
    expect(third.textContent).toContain('集成工作树：尚未创建');
    expect(third.textContent).toContain('组合验收命令：[["npm","test"]]');

    fake.answers.reveal_in_explorer = null;
    fireEvent.click(within(within(first).getAllByTestId('group-attempt')[1]).getByText('打开工作目录'));
    expect(args('reveal_in_explorer')).toEqual([{ path: '/wt/2' }]);
  });

  it('a paused node shows its whole detail, the retry note, and blocks its followers', () => {
    render(<GroupDetail group={group('attention', [node('接口', [{ stage: 'paused', detail: '验收失败：\nnpm test 退出 1' }]), node('页面', [{}], [0])])} onRefresh={refresh} />);
    expect(screen.getByText('有任务需要处理，其他独立任务继续派发。')).toBeTruthy();
    const [first, second] = screen.getAllByTestId('group-node-card');
    expect(within(first).getByTestId('group-node-detail').textContent).toBe('验收失败：\nnpm test 退出 1');
    expect(first.textContent).toContain('重试将创建新工作树，不会沿用失败目录的手动修改。');
    expect(within(second).getByTestId('group-node-badge').textContent).toBe('前置阻塞');
  });

  it.each([
    ['running', ['暂停派发', '取消任务组'], 'pause'],
    ['attention', ['暂停派发', '取消任务组'], 'pause'],
    ['paused', ['继续派发', '取消任务组'], 'resume'],
    ['ready', [], null],
    ['integrated', [], null],
    ['canceled', [], null],
  ])('a %s group offers %j', async (stage, offered, action) => {
    render(<GroupDetail group={group(stage, [node('接口', [{ stage: 'ready' }]), node('页面', [{ stage: 'ready' }])])} onRefresh={refresh} />);
    const all = ['暂停派发', '继续派发', '取消任务组'];
    expect(all.filter((name) => queryButton(name))).toEqual(offered);
    if (!action) {
      expect(screen.queryByTestId('group-controls')).toBeNull();
      return;
    }
    fireEvent.click(queryButton(offered[0])!);
    await flush();
    expect(args('delivery_group_control')).toEqual([{ id: 'g1', action, taskId: null, confirmedStopped: false }]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('cancels only after the confirmation, and "返回" keeps the group', async () => {
    render(<GroupDetail group={group('running', [node('接口', [{ stage: 'coding' }]), node('页面', [{}])])} onRefresh={refresh} />);
    fireEvent.click(queryButton('取消任务组')!);
    expect(screen.getByTestId('group-cancel-confirm').textContent).toContain('取消后不可恢复。');
    fireEvent.click(queryButton('返回')!);
    expect(screen.queryByTestId('group-cancel-confirm')).toBeNull();
    expect(args('delivery_group_control')).toHaveLength(0);
    fireEvent.click(queryButton('取消任务组')!);
    fireEvent.click(queryButton('确认取消任务组')!);
    await flush();
    expect(args('delivery_group_control')).toEqual([{ id: 'g1', action: 'cancel', taskId: null, confirmedStopped: false }]);
  });

  it('retries the last attempt of a stopped node once its old processes are confirmed ended', async () => {
    const g = group('attention', [node('接口', [{ stage: 'canceled' }, { stage: 'interrupted' }]), node('页面', [{ stage: 'ready' }]), node('文档', [{ stage: 'coding' }])]);
    render(<GroupDetail group={g} onRefresh={refresh} />);
    const retries = screen.getAllByTestId('group-retry');
    expect(retries).toHaveLength(1);
    const box = within(retries[0]).getByRole('checkbox') as HTMLInputElement;
    expect(box.parentElement!.textContent).toBe('已核对任务 1 第 2 次执行的旧进程全部结束');
    const retry = within(retries[0]).getByRole('button', { name: '重试任务 1' }) as HTMLButtonElement;
    expect(retry.disabled).toBe(true);
    fireEvent.click(box);
    expect(retry.disabled).toBe(false);
    fireEvent.click(retry);
    await flush();
    expect(args('delivery_group_control')).toEqual([{ id: 'g1', action: 'retry', taskId: '接口-2', confirmedStopped: true }]);
  });

  it('a confirmation belongs to one attempt: a newer failed attempt asks again', () => {
    const { rerender } = render(<GroupDetail group={group('attention', [node('接口', [{ stage: 'paused' }]), node('页面', [{}])])} onRefresh={refresh} />);
    fireEvent.click(within(screen.getByTestId('group-retry')).getByRole('checkbox'));
    rerender(<GroupDetail group={group('attention', [node('接口', [{ stage: 'paused' }, { stage: 'paused' }]), node('页面', [{}])])} onRefresh={refresh} />);
    expect((within(screen.getByTestId('group-retry')).getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
    expect((within(screen.getByTestId('group-retry')).getByRole('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('an ended group offers no retry; an integrated group says nothing was merged', () => {
    render(<GroupDetail group={group('integrated', [node('接口', [{ stage: 'ready' }]), node('组合', [{ stage: 'integrated', worktree: '/wt/i', verification: '全部通过' }], [0], true)])} onRefresh={refresh} />);
    expect(screen.queryByTestId('group-retry')).toBeNull();
    const card = screen.getAllByTestId('group-node-card')[1];
    expect(card.textContent).toContain('集成工作树：/wt/i');
    expect(card.textContent).toContain('全部通过');
    expect(card.textContent).toContain('组合验收通过，未自动提交或合并。');
  });

  it('shows a control failure', async () => {
    fake.failures.delivery_group_control = '任务组状态已改变，请刷新';
    render(<GroupDetail group={group('paused', [node('接口', [{}]), node('页面', [{}])])} onRefresh={refresh} />);
    fireEvent.click(queryButton('继续派发')!);
    await flush();
    expect(screen.getByTestId('group-detail-error').textContent).toBe('任务组状态已改变，请刷新');
  });
});
