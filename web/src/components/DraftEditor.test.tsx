import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { ShellModel } from '../model/model';
import { FakeTransport } from '../test/fakeTransport';
import { accountSnapshot, fakeTerminal, shellConfig } from '../test/shellFixtures';
import { DraftEditor, draftPlaceholder } from './DraftEditor';

let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  Object.assign(fake.answers, { awake_sync: null, pty_write: null, fs_list_dir: [], fs_watch: null, finish_agy_delegation: null });
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

/** A live idle tab in /a with its editor open. */
function editing(args: string[] = []) {
  const term = fakeTerminal();
  const clock = { now: 1_000_000 };
  const m = new ShellModel(term, () => clock.now);
  m.setConfig(shellConfig());
  m.account.applySnapshot(accountSnapshot());
  const id = m.openTab({ project: '/a', autoTitle: '修复登录', args, worktreePath: '/a/wt', worktreeBranch: 'fix' });
  m.ptySpawned(id, 2);
  m.handleSessionStatus({ tabId: id, ptyGen: 2, sessionId: 's1', cwd: null, state: 'idle' });
  m.openDraftEditor(id);
  const view = () => render(<DraftEditor model={m} tabId={id} platform="Linux x86_64" />);
  clock.now += 1000; // quiet for longer than a send needs
  return { m, term, id, view };
}

const text = () => screen.getByRole('textbox') as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('draft editor', () => {
  it('shows its title, context, permission and both keys', () => {
    const { view } = editing(['--dangerously-skip-permissions', '--sandbox']);
    view();
    expect(screen.getByText('编辑草稿 · 修复登录')).toBeTruthy();
    expect(screen.getByText('本机')).toBeTruthy();
    expect(screen.getByText('wt:fix')).toBeTruthy();
    expect(screen.getByText('通道：Antigravity CLI 直连')).toBeTruthy();
    expect(screen.getByText('跳过权限 · 沙箱')).toBeTruthy();
    expect(screen.getByText('补充指令')).toBeTruthy();
    expect(text().placeholder).toBe('输入补充指令…（Enter 发送/忙碌自动入队 · Ctrl + Enter 入队 · Shift + Enter 换行）');
    expect(button('入队').title).toBe('加入当前会话的待发队列（Ctrl + Enter）');
    expect(button('发送').title).toBe('立即发送（Enter）');
    expect(button('入队').disabled).toBe(true);
    expect(button('发送').disabled).toBe(true);
    expect(screen.queryByText('丢弃草稿')).toBeNull();
  });

  it.each([
    [true, '会话已退出'],
    [false, '输入补充指令…（⌘ + Enter 发送/忙碌自动入队 · Ctrl + Enter 入队 · Shift + Enter 换行）'],
  ])('placeholder of an exited tab %s', (exited, out) => {
    expect(draftPlaceholder(exited, '⌘ + Enter', 'Ctrl + Enter')).toBe(out);
  });

  it('Enter sends an idle tab’s draft and closes; Shift+Enter only makes a line', async () => {
    const { m, term, id, view } = editing();
    m.setDraft(id, '补上测试');
    view();
    fireEvent.keyDown(text(), { key: 'Enter', shiftKey: true });
    expect(fake.calls.filter((c) => c.cmd === 'pty_write')).toHaveLength(0);
    await act(async () => fireEvent.keyDown(text(), { key: 'Enter' }));
    await act(async () => {});
    expect(term.sendToTerminal).toHaveBeenCalledWith(id, '补上测试', true, 2);
    expect(m.dialogs.draftEditor).toBeUndefined();
    expect(m.drafts[id]).toBe('');
  });

  it('queues with the queue key, and while the tab works the send button waits', async () => {
    const { m, id, view } = editing();
    m.handleSessionStatus({ tabId: id, ptyGen: 2, sessionId: 's1', cwd: null, state: 'working' });
    m.setDraft(id, '之后再做');
    view();
    expect(button('发送').disabled).toBe(true);
    expect(button('发送').title).toBe('会话运行中，请点「入队」或按 Enter 自动排队');
    expect(button('丢弃草稿')).toBeTruthy();
    await act(async () => fireEvent.keyDown(text(), { key: 'Enter', ctrlKey: true }));
    expect(m.queue.queue(id)).toEqual([{ text: '之后再做' }]);
    expect(m.dialogs.draftEditor).toBeUndefined();
  });

  it('shows the references with their remove marks and composes them first', () => {
    const { m, id, view } = editing();
    m.addReference(id, { label: 'main.ts', content: '/a/main.ts', kind: 'file' });
    m.addReference(id, { label: 'shot.png', content: '/a/shot.png', kind: 'image' });
    m.setDraft(id, '看这两个');
    const { rerender } = view();
    expect(m.composeMessage(id)).toBe('@/a/main.ts\n"/a/shot.png"\n看这两个');
    fireEvent.click(button('移除引用 main.ts'));
    rerender(<DraftEditor model={m} tabId={id} platform="Linux x86_64" />);
    expect(screen.queryByRole('button', { name: '移除引用 main.ts' })).toBeNull();
    expect(m.references[id].map((r) => r.label)).toEqual(['shot.png']);
  });

  it('offers to withdraw a delegation draft and keeps no discard button', async () => {
    const { m, id, view } = editing();
    m.delegations = { [id]: { id: 'd9', text: '实现登录页', busy: false } };
    m.setDraft(id, '实现登录页');
    view();
    expect(screen.getByText('agy 委派草稿')).toBeTruthy();
    expect(screen.getByText('核对后发送；发送前可撤回并释放任务占用')).toBeTruthy();
    expect(screen.queryByText('丢弃草稿')).toBeNull();
    await act(async () => fireEvent.click(button('撤回 agy 草稿')));
    expect(fake.calls.find((c) => c.cmd === 'finish_agy_delegation')!.args).toEqual({ tabId: id, draftId: 'd9', submitted: false });
    expect(m.delegations[id]).toBeUndefined();
  });

  it('an exited tab cannot send or queue', () => {
    const { m, id, view } = editing();
    m.setDraft(id, '还想发');
    m.handlePtyExit({ tabId: id, ptyGen: 2, exitCode: 0 });
    view();
    expect(text().placeholder).toBe('会话已退出');
    expect(button('入队').disabled).toBe(true);
    expect(button('发送').disabled).toBe(true);
  });
});
