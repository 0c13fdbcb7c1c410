import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BackgroundItem } from '../model/inbox';
import { sessionTab } from '../test/shellFixtures';
import { PendingDialog, pendingOrder, waitText } from './PendingDialog';

afterEach(cleanup);

const NOW = 10_000_000;
const item = (key: string, result: boolean, over: Partial<BackgroundItem> = {}): BackgroundItem => ({
  key,
  id: key,
  project: '/w/p',
  title: `${key}\n第二行`,
  label: result ? '交付已完成' : '交付已暂停',
  result,
  source: 'delivery',
  ...over,
});

const show = (over: Partial<Parameters<typeof PendingDialog>[0]> = {}) => {
  const onOpen = vi.fn();
  const onJump = vi.fn();
  const props = {
    tabs: [],
    items: [],
    error: '',
    projectName: (p: string) => p.split('/').pop()!,
    onOpen,
    onJump,
    decisionDeps: () => ({ tab: () => undefined, canWrite: () => false, screen: () => '' }),
    onClose: vi.fn(),
    now: () => NOW,
    ...over,
  };
  render(<PendingDialog {...props} />);
  return { onOpen, onJump };
};

describe('PendingDialog', () => {
  it('writes waited times in seconds, minutes, then hours and minutes', () => {
    const cases: [number, string][] = [
      [59_999, '59 秒'],
      [60_000, '1 分钟'],
      [3_599_000, '59 分钟'],
      [3_660_000, '1 小时 1 分'],
    ];
    for (const [ms, text] of cases) expect(waitText(ms)).toBe(text);
  });

  it('lists the longest waiting tab first, then the most recent exit, with their lines', () => {
    const tabs = [
      sessionTab({ id: 'e1', title: '旧退出', status: 'exited', exitCode: 2, statusSince: NOW - 120_000 }),
      sessionTab({ id: 'w1', title: '新等待', status: 'attention', waitingKind: 'permission', statusSince: NOW - 5_000, lastNotice: '等待工具权限确认' }),
      sessionTab({ id: 'e2', title: '新退出', status: 'exited', exitCode: 1, statusSince: NOW - 1_000 }),
      sessionTab({ id: 'w2', title: '旧等待', status: 'attention', waitingKind: 'question', statusSince: NOW - 90_000, worktreeBranch: 'feat' }),
    ];
    expect(pendingOrder(tabs).map((t) => t.id)).toEqual(['w2', 'w1', 'e2', 'e1']);
    const props = show({ tabs });
    const rows = screen.getAllByTestId('pending-tab').map((r) => r.textContent);
    expect(rows[0]).toContain('等待回答 · 已等待 1 分钟');
    expect(rows[0]).toContain('feat');
    expect(rows[1]).toContain('等待审批 · 已等待 5 秒');
    expect(rows[1]).toContain('等待工具权限确认');
    expect(rows[3]).toContain('终端异常退出（退出码 2）· 2 分钟前');
    expect(screen.getByText('待处理（4）')).toBeTruthy();
    fireEvent.click(screen.getAllByText('前往')[2]);
    expect(props.onJump.mock.calls[0][0].id).toBe('e2');
  });

  it('answers a question with a decision in place', () => {
    const decision = { id: 'd1', question: '继续吗？', options: ['是', '否'], tabId: 'w', ptyGen: 3 };
    show({ tabs: [sessionTab({ id: 'w', status: 'attention', waitingKind: 'question', decision, statusSince: NOW })] });
    expect(screen.getByTestId('decision-menu').textContent).toContain('继续吗？');
  });

  it('lists the items to act on before the results and opens them', () => {
    const props = show({ items: [item('done', true, { worktree: '/w/wt' }), item('todo', false)] });
    const rows = screen.getAllByTestId('pending-item');
    expect(rows.map((r) => r.querySelector('strong')!.textContent)).toEqual(['todo', 'done']);
    expect(rows[1].textContent).toContain('p · 交付已完成 · /w/wt');
    expect(rows.map((r) => r.querySelector('button')!.textContent)).toEqual(['前往处理', '查看结果']);
    fireEvent.click(screen.getByText('查看结果'));
    expect(props.onOpen.mock.calls[0][0].key).toBe('done');
  });

  it('shows the error, else that nothing waits', () => {
    show();
    expect(screen.getByText('没有待处理事项')).toBeTruthy();
    cleanup();
    show({ error: '读取失败 保存失败' });
    expect(screen.getByText('读取失败 保存失败')).toBeTruthy();
    expect(screen.queryByText('没有待处理事项')).toBeNull();
  });
});
