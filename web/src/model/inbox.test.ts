import { describe, expect, it } from 'vitest';
import { buildInboxItems, markedRead, type InboxSources } from './inbox';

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
