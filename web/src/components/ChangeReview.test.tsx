import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GitDiffResult } from '../api/types';
import { setTransport } from '../bridge';
import { readReviewNotes, reviewNotesKey, writeReviewNotes, type ReviewNote } from '../storage/local';
import { FakeTransport } from '../test/fakeTransport';
import { ChangeReview, type ChangeReviewProps } from './ChangeReview';
import { buildReviewPrompt } from './changeReview';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let diff: GitDiffResult;

const makeDiff = (contextText = 'const keep = 1;'): GitDiffResult => ({
  isGitRepo: true,
  noHead: false,
  error: null,
  files: [
    {
      path: 'src/a.ts',
      oldPath: null,
      isNew: false,
      isDeleted: false,
      isBinary: false,
      truncated: false,
      added: 1,
      deleted: 1,
      hunks: [
        {
          header: '@@ -1,2 +1,2 @@',
          lines: [
            { kind: 'context', oldLine: 1, newLine: 1, content: contextText },
            { kind: 'del', oldLine: 2, newLine: null, content: 'old();' },
            { kind: 'add', oldLine: null, newLine: 2, content: 'fresh();' },
          ],
        },
      ],
    },
    { path: 'logo.png', oldPath: null, isNew: true, isDeleted: false, isBinary: true, truncated: false, added: 0, deleted: 0, hunks: [] },
  ],
});

beforeEach(() => {
  fake = new FakeTransport();
  diff = makeDiff();
  localStorage.clear();
  serve(fake, { git_diff: () => structuredClone(diff) });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const sessionKey = reviewNotesKey('/work/app', 'session', 's1');
const note = (over: Partial<ReviewNote>): ReviewNote => ({ id: 'n1', file: 'src/a.ts', lineKind: 'add', lineNo: 2, code: 'fresh();', comment: '改名', ...over });

async function open(props: Partial<ChangeReviewProps> = {}) {
  const onSend = vi.fn();
  const onClose = vi.fn();
  const onWorktreeCleaned = vi.fn();
  render(<ChangeReview folder="/work/app" title="修复" tabId="t1" sessionId="s1" onSend={onSend} onClose={onClose} onWorktreeCleaned={onWorktreeCleaned} embedded {...props} />);
  await act(async () => {});
  return { onSend, onClose, onWorktreeCleaned };
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const stored = () => readReviewNotes(sessionKey);

describe('ChangeReview', () => {
  it('annotates lines and sends the prompt into the queue', async () => {
    const { onSend, onClose } = await open();
    expect(screen.getByText('2 个文件 · +1 / -1')).toBeTruthy();
    expect(screen.getByTestId('review-hint').textContent).toBe('点击代码行添加批注');

    await click(screen.getByTestId('line-add-2'));
    expect(screen.getByTestId('review-hint').textContent).toBe('请先保存或取消当前批注');
    // Other lines do nothing while an editor is open.
    await click(screen.getByTestId('line-del-2'));
    expect(screen.getAllByPlaceholderText('写下对这一行的评审意见…')).toHaveLength(1);
    const box = screen.getByPlaceholderText('写下对这一行的评审意见…');
    expect(screen.getByText('清除批注')).toBeTruthy();
    fireEvent.change(box, { target: { value: '换个名字' } });
    await act(async () => fireEvent.keyDown(box, { key: 'Enter', ctrlKey: true }));
    expect(stored()).toMatchObject({ ok: true, notes: [{ file: 'src/a.ts', lineKind: 'add', lineNo: 2, code: 'fresh();', comment: '换个名字' }] });

    await click(screen.getByTestId('line-del-2'));
    fireEvent.change(screen.getByPlaceholderText('写下对这一行的评审意见…'), { target: { value: '保留旧调用' } });
    await click(screen.getByText('保存批注 (Ctrl+Enter)'));
    expect(screen.getByTestId('review-hint').textContent).toBe('本地保存 2 条');

    await click(screen.getByText('加入队列'));
    expect(onSend).toHaveBeenCalledWith(
      '我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：\n\n' +
        '1. 文件「src/a.ts」第 2 行（新增）：\n   fresh();\n   评审意见：换个名字\n\n' +
        '2. 文件「src/a.ts」删除的行（原第 2 行）：\n   old();\n   评审意见：保留旧调用',
      'queue',
    );
    expect(onClose).toHaveBeenCalled();
    expect(callsOf(fake, 'git_diff')).toHaveLength(2);
  });

  it('builds the context wording', () => {
    expect(buildReviewPrompt([note({ lineKind: 'context', lineNo: 7, code: 'x', comment: 'y' })]).split('\n').slice(2)).toEqual(['1. 文件「src/a.ts」第 7 行（上下文）：', '   x', '   评审意见：y']);
  });

  it('lists an annotation on a changed context line as stale and blocks sending until it is deleted', async () => {
    writeReviewNotes(sessionKey, [note({ id: 'c1', lineKind: 'context', lineNo: 1, code: 'const keep = 0;', comment: '旧' })]);
    await open();
    const stale = within(screen.getByTestId('stale-notes'));
    expect(stale.getByText('有 1 条批注无法匹配当前改动，请删除或在对应行重新批注后删除旧记录')).toBeTruthy();
    expect(screen.getByTestId('stale-notes').querySelector('.pg-mono')!.textContent).toBe('src/a.ts 第 1 行\u3000const keep = 0;\u3000旧');
    expect((screen.getByText('加入队列') as HTMLButtonElement).disabled).toBe(true);
    await click(stale.getByText('删除'));
    expect(localStorage.getItem(sessionKey)).toBeNull();
    expect(screen.queryByTestId('stale-notes')).toBeNull();
  });

  it('refuses to send when the diff changed meanwhile and shows the new diff', async () => {
    writeReviewNotes(sessionKey, [note({ lineKind: 'context', lineNo: 1, code: 'const keep = 1;' })]);
    const { onSend } = await open();
    expect((screen.getByText('填入会话草稿') as HTMLButtonElement).disabled).toBe(false);
    diff = makeDiff('const keep = 2;');
    await click(screen.getByText('填入会话草稿'));
    expect(onSend).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('改动已变化，请核对失效批注');
    expect(screen.getByTestId('stale-notes')).toBeTruthy();
  });

  it('refuses a save when another review changed the stored list', async () => {
    writeReviewNotes(sessionKey, [note({})]);
    await open();
    writeReviewNotes(sessionKey, [note({}), note({ id: 'n2', lineKind: 'del', lineNo: 2, code: 'old();', comment: '别处' })]);
    await click(screen.getByText('改名'));
    fireEvent.change(screen.getByPlaceholderText('写下对这一行的评审意见…'), { target: { value: '新意见' } });
    await click(screen.getByText('保存批注 (Ctrl+Enter)'));
    expect(screen.getByRole('alert').textContent).toBe('批注未保存：本地批注已变化，请重新打开评审');
    expect(screen.getByPlaceholderText('写下对这一行的评审意见…')).toBeTruthy();
    // The other review's event brings the list up to date.
    await act(async () => window.dispatchEvent(new Event('kovra-review-changed')));
    expect(screen.getByText('别处')).toBeTruthy();
  });

  it('carries annotations made under the tab over to its session without duplicates', async () => {
    const tabKey = reviewNotesKey('/work/app', 'tab', 't1');
    writeReviewNotes(sessionKey, [note({ id: 'a' })]);
    writeReviewNotes(tabKey, [note({ id: 'a' }), note({ id: 'b', lineKind: 'del', lineNo: 2, code: 'old();', comment: '早期' })]);
    await open();
    expect(localStorage.getItem(tabKey)).toBeNull();
    expect(stored()).toMatchObject({ ok: true, notes: [{ id: 'a' }, { id: 'b' }] });
    expect(screen.getByTestId('review-hint').textContent).toBe('本地保存 2 条');
  });

  it('reports unreadable stored annotations', async () => {
    localStorage.setItem(sessionKey, '{"bad":1}');
    await open();
    expect(screen.getByRole('alert').textContent).toBe('无法读取本地批注：批注数据格式异常');
  });

  it.each([
    [{ isGitRepo: false, noHead: false, error: null, files: [] }, '该项目不是 git 仓库，改动评审需要 git 环境'],
    [{ isGitRepo: true, noHead: true, error: null, files: [] }, '工作区干净，没有未提交的改动（仓库还没有任何提交）'],
    [{ isGitRepo: true, noHead: false, error: 'bad object', files: [] }, '无法读取改动：bad object'],
  ])('shows the state of %j', async (d, text) => {
    diff = d as GitDiffResult;
    await open();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('is a read-only preview without a send callback', async () => {
    writeReviewNotes(sessionKey, [note({})]);
    await open({ onSend: undefined });
    expect(screen.getByTestId('review-hint').textContent).toBe('只读预览模式');
    expect(screen.queryByText('加入队列')).toBeNull();
    await click(screen.getByTestId('line-add-2'));
    expect(screen.queryByPlaceholderText('写下对这一行的评审意见…')).toBeNull();
    await click(screen.getByText('logo.png'));
    expect(screen.getByText('二进制文件不展示内容')).toBeTruthy();
  });

  it('keeps the review open after a failed merge and closes it after a successful one', async () => {
    let fail = true;
    serve(fake, {
      git_worktree_merge_and_remove: () => {
        if (fail) throw '合并冲突，已中止';
        return '已合并并清理';
      },
    });
    const { onClose, onWorktreeCleaned } = await open({ folder: '/work/app-wt', mainRepoPath: '/work/app', worktreeBranch: 'feat/x' });
    expect(screen.getByText('Worktree · feat/x')).toBeTruthy();
    await click(screen.getByText('合并回主分支并清理'));
    const dialog = within(screen.getByRole('dialog'));
    expect((dialog.getByLabelText('同时删除分支「feat/x」') as HTMLInputElement).checked).toBe(true);
    await click(dialog.getByText('确认合并并清理'));
    expect(callsOf(fake, 'git_worktree_merge_and_remove')).toEqual([
      { mainRepoPath: '/work/app', worktreePath: '/work/app-wt', branch: 'feat/x', deleteBranch: true, tabId: 't1' },
    ]);
    expect(dialog.getByRole('alert').textContent).toBe('合并冲突，已中止');
    expect(onClose).not.toHaveBeenCalled();
    fail = false;
    await click(dialog.getByText('确认合并并清理'));
    expect(onWorktreeCleaned).toHaveBeenCalledWith('已合并并清理');
    expect(onClose).toHaveBeenCalled();
  });

  it('removes a worktree with the chosen flags', async () => {
    serve(fake, { git_worktree_remove: () => 'removed' });
    await open({ folder: '/work/app-wt', mainRepoPath: '/work/app', worktreeBranch: '' });
    expect(screen.getByText('Worktree · detached')).toBeTruthy();
    expect(screen.queryByText('合并回主分支并清理')).toBeNull();
    await click(screen.getByText('移除 Worktree'));
    const dialog = within(screen.getByRole('dialog'));
    expect(dialog.queryByText(/同时删除分支/)).toBeNull();
    fireEvent.click(dialog.getByLabelText('强制移除（丢弃未提交改动，不可撤销）'));
    await click(dialog.getByText('确认移除'));
    expect(callsOf(fake, 'git_worktree_remove')).toEqual([
      { mainRepoPath: '/work/app', worktreePath: '/work/app-wt', branch: null, force: true, deleteBranch: false, tabId: 't1' },
    ]);
  });
});
