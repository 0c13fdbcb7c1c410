import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { buildInboxItems, markedRead, useInboxSummary, type InboxSources } from './inbox';

afterEach(() => {
  setTransport(null);
  localStorage.clear();
});

describe('inbox items', () => {
  const base: InboxSources = { projects: ['/w/p'], tasks: [], runs: [], proposals: [], read: [] };
  const task = (id: string, stage: string, extra = {}) => ({ id, projectPath: '/w/p', goal: `goal ${id}`, stage, groupActive: false, worktree: '', ...extra });

  it('labels tasks and groups and keeps only labelled stages of registered projects', () => {
    const { items, active } = buildInboxItems({
      ...base,
      tasks: [
        task('a', 'completed', { worktree: '/w/wt' }),
        task('b', 'coding'),
        task('c', 'paused'),
        task('group:g', 'attention', { groupActive: true }),
        task('group:h', 'integrated'),
        { ...task('d', 'ready'), projectPath: '/w/other' },
      ],
    });
    expect(active).toBe(true);
    expect(items.map((i) => [i.key, i.label, i.result])).toEqual([
      ['delivery:a:completed', '交付已完成', true],
      ['delivery:c:paused', '交付已暂停', false],
      ['delivery:group:g:attention', '任务组需要处理', false],
      ['delivery:group:h:integrated', '任务组集成验收通过', true],
    ]);
    expect(items[0].worktree).toBe('/w/wt');
  });

  it('puts proposals first and runs last, and lists a run-started delivery only as the run', () => {
    const { items, active } = buildInboxItems({
      ...base,
      tasks: [task('d1', 'completed'), task('d2', 'ready')],
      runs: [
        { id: 'r1', name: '夜间', projectPath: '/w/p', workDir: '/w/p/sub', status: 'succeeded', deliveryId: 'd1' },
        { id: 'r2', name: '待批', projectPath: '/w/p', workDir: '/w/p', status: 'pending' },
        { id: 'r3', name: '跑', projectPath: '/w/p', status: 'running' },
        { id: 'r4', name: '跳', projectPath: '/w/p', status: 'skipped' },
      ],
      proposals: [{ id: 'x', goal: '提议', project: '/w/p' }],
    });
    expect(active).toBe(true);
    expect(items.map((i) => [i.key, i.label, i.result, i.worktree])).toEqual([
      ['proposal:x', '提议待确认', false, undefined],
      ['delivery:d2:ready', '交付待查看', true, undefined],
      ['schedule:r1:succeeded', '任务已完成', true, '/w/p/sub'],
      ['schedule:r2:pending', '任务待确认', false, undefined],
    ]);
  });

  it('drops read results until their stage changes', () => {
    const read = markedRead(['delivery:a:completed', 'other'], 'delivery:a:completed');
    expect(read).toEqual(['other', 'delivery:a:completed']);
    expect(buildInboxItems({ ...base, tasks: [task('a', 'completed')], read }).items).toEqual([]);
    expect(buildInboxItems({ ...base, tasks: [task('a', 'paused')], read }).items.map((i) => i.key)).toEqual(['delivery:a:paused']);
  });
});

describe('useInboxSummary', () => {
  it('asks every registered project for proposals, joins the failures and marks only results read', async () => {
    const fake = new FakeTransport();
    fake.answers.inbox_tasks = [
      { id: 'a', projectPath: '/w/p', goal: 'A', stage: 'completed', groupActive: false, worktree: '' },
      { id: 'b', projectPath: '/w/q', goal: 'B', stage: 'coding', groupActive: false, worktree: '' },
    ];
    fake.answers.delivery_proposals = [{ id: 'x', goal: '提议' }];
    fake.answers.scheduler_list = { tasks: [], runs: [] };
    setTransport(fake);
    const { result, rerender } = renderHook(({ projects }) => useInboxSummary(projects, false), { initialProps: { projects: ['/w/p', '/w/q'] } });
    await act(async () => {});
    expect(fake.calls.filter((c) => c.cmd === 'delivery_proposals').map((c) => c.args)).toEqual([{ projectPath: '/w/p' }, { projectPath: '/w/q' }]);
    expect(result.current.active).toBe(true);
    // The one proposal both answers name is listed once.
    expect(result.current.items.map((i) => i.key)).toEqual(['proposal:x', 'delivery:a:completed']);
    act(() => result.current.markRead(result.current.items[0]));
    act(() => result.current.markRead(result.current.items[1]));
    expect(result.current.items.map((i) => i.key)).toEqual(['proposal:x']);
    expect(JSON.parse(localStorage.getItem('kovra.readResults.v1')!)).toEqual(['delivery:a:completed']);

    fake.failures.inbox_tasks = '读取任务失败';
    fake.failures.delivery_proposals = '读取提议失败';
    rerender({ projects: ['/w/p'] });
    await act(async () => {});
    expect(result.current.error).toBe('读取任务失败 读取提议失败');
    expect(result.current.items).toEqual([]);
  });
});
