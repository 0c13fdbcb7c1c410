import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { SessionTab } from '../model/tabs';
import { KEYS } from '../storage/local';
import { FakeTransport } from '../test/fakeTransport';
import { Sidebar, readSidebarWidth, type SidebarProps } from './Sidebar';
import { testConfig } from '../test/testConfig';

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.fs_list_dir = [];
  fake.answers.fs_watch = null;
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const tab = (over: Partial<SessionTab>): SessionTab =>
  ({ id: 't1', projectPath: '/a', title: '会话', status: 'idle', unread: false, exitCode: null, ...over }) as SessionTab;

function open(props: Partial<SidebarProps> = {}, settings = {}) {
  const calls = { navigate: vi.fn(), selectTab: vi.fn(), closeTab: vi.fn(), selectProject: vi.fn(), newSession: vi.fn() };
  render(
    <Sidebar
      config={testConfig({ projects: [{ path: '/a', name: 'A' }] }, settings)}
      view={{ kind: 'project', path: '/a' }}
      tabs={[]}
      activeTabId={null}
      collapsed={false}
      onCollapsedChange={() => {}}
      dark={false}
      onToggleTheme={() => {}}
      attentionCount={0}
      onSelectProject={calls.selectProject}
      onAddProject={() => {}}
      onRemoveProject={() => {}}
      onNavigate={calls.navigate}
      onOpenInbox={() => {}}
      onOpenPalette={() => {}}
      onQuickNewSession={calls.newSession}
      onSelectTab={calls.selectTab}
      onCloseTab={calls.closeTab}
      onPreviewFile={() => {}}
      platform="Linux x86_64"
      {...props}
    />,
  );
  return calls;
}

describe('Sidebar', () => {
  it.each([
    [null, 276],
    ['500', 276],
    ['219', 276],
    ['220', 220],
    ['480', 480],
    ['abc', 276],
  ])('reads a stored width of %j as %i', (stored, width) => {
    if (stored !== null) localStorage.setItem(KEYS.sidebarWidth, stored);
    expect(readSidebarWidth()).toBe(width);
  });

  it('drags the width within 220..480, stores it, and restores 276 on double click', () => {
    open();
    const handle = screen.getByRole('separator');
    fireEvent.mouseDown(handle, { clientX: 276 });
    fireEvent.mouseMove(window, { clientX: 900 });
    fireEvent.mouseUp(window);
    expect(screen.getByTestId('sidebar').style.width).toBe('480px');
    expect(localStorage.getItem(KEYS.sidebarWidth)).toBe('480');
    fireEvent.doubleClick(handle);
    expect(localStorage.getItem(KEYS.sidebarWidth)).toBe('276');
  });

  it('offers the tunnels only while the relay is on', () => {
    open();
    fireEvent.click(screen.getByText('更多'));
    expect(within(screen.getByRole('group', { name: '更多' })).queryByText('隧道')).toBeNull();
    cleanup();
    const calls = open({}, { mobileRelayEnabled: true });
    fireEvent.click(screen.getByText('更多'));
    fireEvent.click(within(screen.getByRole('group', { name: '更多' })).getByText('隧道'));
    expect(calls.navigate).toHaveBeenCalledWith('tunnels');
  });

  it('shows the tab states and hands every close mark to the shell, which asks for a live tab', () => {
    const calls = open({
      tabs: [tab({ id: 'w', title: '跑测试', status: 'working' }), tab({ id: 'x', title: '旧的', status: 'exited', exitCode: 1 }), tab({ id: 'y', title: '完成', status: 'exited', exitCode: 0 })],
    });
    expect(screen.getByText('运行中')).toBeTruthy();
    expect(screen.getByText('异常')).toBeTruthy();
    expect(screen.getByText('已退出')).toBeTruthy();
    const close = screen.getAllByTitle('关闭此会话标签');
    fireEvent.click(close[1]);
    expect(calls.closeTab).toHaveBeenCalledWith('x');
    fireEvent.click(close[0]);
    expect(calls.closeTab).toHaveBeenLastCalledWith('w');
    fireEvent.keyDown(screen.getByTitle('跑测试'), { key: 'Enter' });
    expect(calls.selectTab).toHaveBeenCalledWith('w');
  });

  it('shows the file tree of the shown project in the files list', async () => {
    open();
    await act(async () => fireEvent.click(screen.getByText('文件')));
    expect(screen.getByTestId('file-tree')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'fs_list_dir')!.args).toEqual({ path: '/a' });
  });

  it('disables a new session without projects', () => {
    render(
      <Sidebar
        {...({} as SidebarProps)}
        config={testConfig()}
        view={{ kind: 'search' }}
        tabs={[]}
        activeTabId={null}
        collapsed={false}
        onCollapsedChange={() => {}}
        dark
        onToggleTheme={() => {}}
        attentionCount={3}
        platform="MacIntel"
      />,
    );
    expect((screen.getByText('新会话') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('新会话').getAttribute('title')).toBe('请先添加项目目录');
    expect(screen.getByTitle('3 个待处理事项')).toBeTruthy();
    expect(screen.getByText('点击上方 + 添加项目目录')).toBeTruthy();
  });
});
