import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { DeliveryGroup, GroupNode } from '../model/groups';
import { FakeTransport } from '../test/fakeTransport';
import { DeliveryPanel } from './DeliveryPanel';
import { GROUP_POLL_MS, GroupList } from './GroupList';

// Forms of several tasks re-render often; the machine may be loaded.
const SLOW_MS = 30000;
let fake: FakeTransport;
const flush = () => act(async () => {});
const listCalls = () => fake.calls.filter((c) => c.cmd === 'delivery_group_list');

const node = (stage: string, dependencies: number[] = [], integration = false): GroupNode => ({
  request: { goal: `做${stage}`, scope: ['src/'], commands: [['npm', 'test']], acceptance: ['ok'] },
  attempts: [{ id: `t-${stage}`, stage }],
  dependencies,
  integration,
});
const group = (id: string, stage: string, nodes: GroupNode[]): DeliveryGroup => ({ id, goal: `目标 ${id}\n细节`, sourcePath: '/w/p', base: 'b', stage, nodes });
const finished = group('g1', 'ready', [node('ready'), node('ready')]);
const working = group('g2', 'running', [node('coding'), node('waiting', [0]), node('waiting', [0, 1], true)]);

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setTransport(null);
});

describe('GroupList', { timeout: SLOW_MS }, () => {
  it('lists the project’s groups with their progress and opens one', async () => {
    render(<GroupList projectPath="/w/p" sourcePath="/w/p" />);
    expect(screen.getByText('读取中…')).toBeTruthy();
    expect(listCalls().map((c) => c.args)).toEqual([{ projectPath: '/w/p' }]);
    await act(async () => listCalls()[0].resolve([working, finished]));
    expect(screen.getByText('任务组历史')).toBeTruthy();
    const items = screen.getAllByTestId('group-item');
    expect(items.map((i) => within(i).getByTestId('group-progress').textContent)).toEqual(['执行中　子任务 0/2 通过', '待集成验证　子任务 2/2 通过']);
    expect(items[0].querySelector('strong')!.textContent).toBe('目标 g2');
    expect(screen.queryByTestId('group-detail')).toBeNull();
    fireEvent.click(within(items[1]).getByText('详情'));
    expect(within(items[1]).getByTestId('group-detail').textContent).toContain('任务组：g1');
    fireEvent.click(within(items[1]).getByText('收起'));
    expect(screen.queryByTestId('group-detail')).toBeNull();
  });

  it('loads again on every delivery event and on "刷新", applying only the newest reply', async () => {
    render(<GroupList projectPath="/w/p" sourcePath="/w/p" />);
    await act(async () => listCalls()[0].resolve([]));
    expect(screen.getByText('暂无任务组')).toBeTruthy();
    act(() => fake.emit('delivery-changed', { id: 'groups', projectPath: '', stage: 'refresh' }));
    fireEvent.click(screen.getByText('刷新'));
    expect(listCalls()).toHaveLength(3);
    await act(async () => listCalls()[2].resolve([finished]));
    await act(async () => listCalls()[1].resolve([working, finished]));
    expect(screen.getAllByTestId('group-item')).toHaveLength(1);
  });

  it('shows a listing failure', async () => {
    fake.failures.delivery_group_list = '工作目录不可用';
    render(<GroupList projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    expect(screen.getByTestId('group-list-error').textContent).toBe('工作目录不可用');
  });

  it('polls while a shown group has work in progress, and stops once it has none', async () => {
    vi.useFakeTimers();
    fake.answers.delivery_group_list = [working];
    render(<GroupList projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    await act(async () => vi.advanceTimersByTime(GROUP_POLL_MS));
    expect(listCalls()).toHaveLength(2);
    fake.answers.delivery_group_list = [finished];
    await act(async () => vi.advanceTimersByTime(GROUP_POLL_MS));
    expect(listCalls()).toHaveLength(3);
    await act(async () => vi.advanceTimersByTime(GROUP_POLL_MS * 3));
    expect(listCalls()).toHaveLength(3);
  });

  it('with an initial id shows only that group, opened, without the new-group button', async () => {
    fake.answers.delivery_group_list = [working, finished];
    const { unmount } = render(<GroupList projectPath="/w/p" sourcePath="/w/p" initialGroupId="g1" />);
    await flush();
    expect(screen.getByText('并行任务组')).toBeTruthy();
    expect(screen.getAllByTestId('group-item')).toHaveLength(1);
    expect(screen.getByTestId('group-detail').textContent).toContain('任务组：g1');
    expect(screen.queryByText('新建并行任务组')).toBeNull();
    unmount();
    render(<GroupList projectPath="/w/p" sourcePath="/w/p" initialGroupId="gone" />);
    await flush();
    expect(screen.getByText('该任务组已不可用')).toBeTruthy();
  });

  it('a started new group closes the form, reloads and opens the new group', async () => {
    fake.answers.delivery_group_list = [];
    render(<GroupList projectPath="/w/p" sourcePath="/w/p/wt" />);
    await flush();
    expect(screen.getByText('2 至 8 个任务，可设置前置依赖和集成验收')).toBeTruthy();
    fireEvent.click(screen.getByTestId('group-new'));
    const form = screen.getByTestId('new-group-form');
    expect(screen.queryByTestId('group-new')).toBeNull();
    fireEvent.change(within(form).getByTestId('group-goal'), { target: { value: '目标' } });
    within(form).getAllByTestId('group-node').forEach((card, i) => {
      for (const [key, value] of [['goal', `任务${i}`], ['scope', `src/${i}/`], ['commands', '[["npm","test"]]'], ['acceptance', '通过']])
        fireEvent.change(within(card).getByTestId(`group-node-${key}`), { target: { value } });
    });
    fake.answers.delivery_group_preview = { token: 'g3', base: 'b', excluded: [], flags: [] };
    fireEvent.click(within(form).getByText('预览任务组'));
    await flush();
    fireEvent.click(screen.getByTestId('group-check-baseline'));
    fireEvent.click(screen.getByTestId('group-check-independent'));
    fake.answers.delivery_group_start = 'g3';
    fake.answers.delivery_group_list = [group('g3', 'running', [node('queued'), node('queued')])];
    fireEvent.click(screen.getByTestId('group-start'));
    await flush();
    expect(screen.queryByTestId('new-group-form')).toBeNull();
    expect(listCalls()).toHaveLength(2);
    expect(screen.getByTestId('group-detail').textContent).toContain('任务组：g3');
  });
});

describe('DeliveryPanel task groups', { timeout: SLOW_MS }, () => {
  beforeEach(() => {
    fake.answers.auto_delivery_list = [];
    fake.answers.delivery_proposals = [];
    fake.answers.delivery_session_status = { enabled: false, skillInstalled: false, mcpRegistered: false, mcpPathMismatch: false };
    fake.answers.delivery_group_list = [finished];
  });
  const hidden = (el: HTMLElement) => el.closest('[style*="display: none"]') !== null;

  it('the switch shows the groups and goes back to single tasks, both keeping their state', async () => {
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" />);
    await flush();
    expect(hidden(screen.getByTestId('group-list'))).toBe(true);
    fireEvent.change(screen.getByTestId('delivery-goal-text'), { target: { value: '半截需求' } });
    fireEvent.click(screen.getByRole('tab', { name: '并行任务组' }));
    expect(hidden(screen.getByTestId('group-list'))).toBe(false);
    expect(hidden(screen.getByTestId('delivery-task-panel'))).toBe(true);
    fireEvent.click(screen.getByTestId('group-new'));
    fireEvent.click(screen.getByRole('tab', { name: '单任务' }));
    expect((screen.getByTestId('delivery-goal-text') as HTMLTextAreaElement).value).toBe('半截需求');
    fireEvent.click(screen.getByRole('tab', { name: '并行任务组' }));
    expect(screen.getByTestId('new-group-form')).toBeTruthy();
  });

  it('opens on the groups with the initial flag, and on one group for a "group:" report', async () => {
    const { unmount } = render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialGroups />);
    await flush();
    expect(hidden(screen.getByTestId('group-list'))).toBe(false);
    unmount();
    render(<DeliveryPanel projectPath="/w/p" sourcePath="/w/p" initialReportId="group:g1" />);
    await flush();
    expect(screen.queryByRole('tab')).toBeNull();
    expect(screen.queryByTestId('delivery-task-panel')).toBeNull();
    expect(screen.getByTestId('group-detail').textContent).toContain('任务组：g1');
  });
});
