import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SessionSummary } from '../api/types';
import { setTransport } from '../bridge';
import { ShellModel } from '../model/model';
import { fakeTerminal, shellConfig } from '../test/shellFixtures';
import { FakeTransport } from '../test/fakeTransport';
import { ArtifactCenter } from './ArtifactCenter';
import { artifactHtml, ArtifactsDialog, renderDiagrams, setDiagramLoader } from './ArtifactsDialog';
import { CommandPalette } from './CommandPalette';
import { ConversationPane, sketchDraft, sketchFile } from './ConversationPane';
import { recordMessage, SessionRecordDialog } from './SessionRecordDialog';
import { MessageStream } from './MessageStream';
import { SearchPage } from './SearchPage';
import { SessionHistoryPage } from './SessionHistoryPage';
import { readDrawerWidth, SessionSideDrawer } from './SessionSideDrawer';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

function shellModel(): ShellModel {
  const model = new ShellModel(fakeTerminal());
  model.config = shellConfig();
  return model;
}

const summary = (id: string, o: Partial<SessionSummary> = {}): SessionSummary => ({
  id,
  title: `会话 ${id}`,
  source: 'cli',
  resumable: true,
  mtime: Date.now(),
  size: 2048,
  modelCallCount: 5,
  totalTokens: 90000,
  empty: false,
  ...o,
});

describe('MessageStream', () => {
  it('folds tools, renders assistant Markdown without unsafe links, and previews local links', async () => {
    const previewed: string[] = [];
    render(
      <MessageStream
        projectPath="/w/app"
        onPreviewFile={(p) => previewed.push(p)}
        messages={[
          { role: 'user', text: '看看 <b>这里</b>' },
          { role: 'tool', text: 'read a' },
          { role: 'tool', text: 'read b' },
          { role: 'tool', text: 'read c' },
          { role: 'assistant', text: '见 [入口](src/main.ts:3:1) 和 [坏](javascript:alert(1))' },
        ]}
      />,
    );
    expect(screen.getByText('已调用 3 项工具')).toBeTruthy();
    expect(screen.getByText('看看 <b>这里</b>')).toBeTruthy();
    expect(screen.getByText('坏').getAttribute('href')).toBeNull();
    fireEvent.click(screen.getByText('入口'));
    expect(previewed).toEqual(['/w/app/src/main.ts']);
  });

  it('shows the empty hint only when nothing runs', () => {
    const { rerender } = render(<MessageStream messages={[]} projectPath={null} />);
    expect(screen.getByText('暂无对话内容')).toBeTruthy();
    rerender(<MessageStream messages={[]} projectPath={null} working attention onSwitchToTerminal={() => {}} />);
    expect(screen.queryByText('暂无对话内容')).toBeNull();
    expect(screen.getByText('深度执行中…')).toBeTruthy();
    expect(screen.getByRole('button', { name: '切到终端响应' })).toBeTruthy();
  });
});

describe('SessionHistoryPage', () => {
  async function show(model: ShellModel, list: SessionSummary[]) {
    fake.answers.list_sessions = list;
    fake.answers.git_worktree_list = { isGitRepo: true, currentBranch: 'main', worktrees: [], error: null };
    render(<SessionHistoryPage model={model} projectPath="/a" onNewSession={() => {}} onLaunchInWorktree={() => {}} />);
    await act(async () => {});
  }

  it('lists resumable cli sessions with their display titles and filters by title', async () => {
    const model = shellModel();
    model.config = shellConfig({ titleOverrides: { s2: '改名后的标题' } });
    await show(model, [summary('s1'), summary('s2'), summary('app1', { source: 'app' }), summary('gone', { resumable: false })]);
    expect(screen.getByTestId('history-count').textContent).toBe('2 个会话');
    expect(screen.getByText('改名后的标题')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('搜索会话标题'), { target: { value: 'S1' } });
    expect(screen.getByTestId('history-count').textContent).toBe('显示 1 / 2 个会话');
    fireEvent.change(screen.getByLabelText('搜索会话标题'), { target: { value: 'zzz' } });
    expect(screen.getByText('没有匹配的会话')).toBeTruthy();
  });

  it('with every clean-up rule off shows the whole list and selects nothing', async () => {
    await show(shellModel(), [summary('s1', { empty: true }), summary('s2')]);
    fireEvent.click(screen.getByText('会话维护'));
    fireEvent.change(screen.getByDisplayValue('30'), { target: { value: '0' } });
    for (const box of screen.getAllByRole('checkbox')) if ((box as HTMLInputElement).checked) fireEvent.click(box);
    fireEvent.click(screen.getByText('应用筛选'));
    expect(screen.getByTestId('history-count').textContent).toBe('2 个会话');
    fireEvent.click(screen.getByText('全选当前命中'));
    expect(screen.queryByText(/^已选/)).toBeNull();
  });

  it('never offers a running session for deletion and reports a failing batch delete', async () => {
    const model = shellModel();
    model.tabs = [{ ...model.tabs[0], id: 't', projectPath: '/a', sessionId: 'live', status: 'idle', ptyDead: false } as never];
    await show(model, [summary('live'), summary('s1'), summary('s2'), summary('s3')]);
    fireEvent.click(screen.getByText('批量选择'));
    expect((screen.getByLabelText('选择 会话 live') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('全选当前列表可删项（3）'));
    fireEvent.click(screen.getByText('删除所选'));
    expect(screen.getByText(/将通过 agy conversations clean 永久清理选中的 3 个会话/)).toBeTruthy();
    fake.failures.delete_session = '会话 ID 无效';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '删除 3 个' })));
    await waitFor(() => expect(screen.getByText('批量删除部分失败（3）：s1: 会话 ID 无效')).toBeTruthy());
    expect(calls('delete_session').map((c) => c.args?.sessionId)).toEqual(['s1', 's2', 's3']);
  });
});

describe('SearchPage', () => {
  it('groups full-text hits, and falls back to the scan with one hit and no role', async () => {
    const model = shellModel();
    fake.answers.vault_stats = [3, 42];
    fake.answers.vault_search = [
      { projectPath: '/a', sessionId: 's1', title: 'T1', mtime: 1, resumable: true, role: 'assistant', snippet: 'x <b>foo</b> y', tsMs: 2 },
      { projectPath: '/a', sessionId: 's1', title: 'T1', mtime: 1, resumable: true, role: 'user', snippet: 'foo again', tsMs: 3 },
    ];
    render(<SearchPage model={model} />);
    await act(async () => {});
    expect(screen.getByText(/全部项目索引 3 个会话文件 \/ 42 条消息/)).toBeTruthy();
    fireEvent.change(screen.getByTestId('search-input'), { target: { value: ' foo ' } });
    await screen.findByText('1 个会话 · 2 条命中');
    expect(screen.getByText('Antigravity')).toBeTruthy();
    expect(screen.getAllByText('foo').every((el) => el.tagName === 'MARK')).toBe(true);

    delete fake.answers.vault_search;
    fake.failures.vault_search = 'fts broken';
    fake.answers.search_sessions = [{ projectPath: '/b', sessionId: 's9', title: 'T9', mtime: 1, resumable: false, snippet: 'a bar b' }];
    fireEvent.change(screen.getByTestId('search-input'), { target: { value: 'bar' } });
    await screen.findByText('（索引异常，本次为全量扫描回退）');
    const group = screen.getByText('T9').closest('li')!;
    expect(within(group).getByText('桌面 IDE')).toBeTruthy();
    expect(within(group).queryByRole('button', { name: '恢复' })).toBeNull();
    expect(within(group).queryByText('用户')).toBeNull();
    expect(within(group).getByText('bar').tagName).toBe('MARK');
  });

  it('a filtered project that is removed no longer narrows the search the select shows as 全部项目', async () => {
    const model = shellModel();
    fake.answers.vault_stats = [1, 1];
    fake.answers.vault_search = [];
    const { rerender } = render(<SearchPage model={model} />);
    fireEvent.change(screen.getByLabelText('筛选项目'), { target: { value: '/b' } });
    fireEvent.change(screen.getByTestId('search-input'), { target: { value: 'foo' } });
    await waitFor(() => expect(calls('vault_search').at(-1)?.args).toEqual({ projectPath: '/b', query: 'foo' }));

    model.config = shellConfig({ projects: [{ path: '/a', name: 'A' }] as never });
    rerender(<SearchPage model={model} />);
    expect((screen.getByLabelText('筛选项目') as HTMLSelectElement).value).toBe('');
    fireEvent.change(screen.getByTestId('search-input'), { target: { value: 'bar' } });
    await waitFor(() => expect(calls('vault_search').at(-1)?.args).toEqual({ projectPath: null, query: 'bar' }));
  });
});

describe('ArtifactCenter', () => {
  const hit = (id: number, o: Record<string, unknown> = {}) => ({
    id,
    project: '/a',
    session: 's1',
    source: 'antigravity-cli',
    rel: `f${id}.md`,
    kind: 'markdown',
    updated: 1,
    size: 1234,
    summary: '',
    favorite: false,
    missing: false,
    ...o,
  });

  it('refreshes, lists, and enables path actions only for a trusted path', async () => {
    fake.answers.artifact_cancel = null;
    fake.answers.artifact_refresh = true;
    fake.answers.artifact_search = [hit(1), hit(2)];
    fake.answers.artifact_open = { preview: { kind: 'markdown', content: '# plan', mime: 'text/markdown' }, versions: [], path: '/h/antigravity-cli/brain/s1/elsewhere.md' };
    const jumps: string[] = [];
    render(<ArtifactCenter projects={[{ path: '/a', name: 'A' }]} onJump={(p, s) => jumps.push(`${p}:${s}`)} onReference={() => {}} />);
    await screen.findByText('f1.md', { selector: '.artifact-rel' });
    expect(calls('artifact_refresh')[0].args).toEqual({ scratch: false });
    expect(calls('artifact_search').at(-1)!.args).toEqual({ query: '', project: '', kind: '', scratch: false, favorites: false });
    const preview = await screen.findByTestId('artifact-preview');
    await within(preview).findByText('# plan');
    expect((within(preview).getByText('复制路径') as HTMLButtonElement).disabled).toBe(true);
    fake.answers.artifact_action = null;
    await act(async () => fireEvent.click(within(preview).getByText('回到来源会话')));
    expect(jumps).toEqual(['/a:s1']);
    expect(screen.getByText(/^2 项 · /)).toBeTruthy();
  });

  it('a refresh cut short by a newer one leaves the status to the newer one', async () => {
    fake.answers.artifact_cancel = null;
    fake.answers.artifact_search = [hit(1)];
    render(<ArtifactCenter projects={[{ path: '/a', name: 'A' }]} onJump={() => {}} onReference={() => {}} />);
    await waitFor(() => expect(calls('artifact_refresh')).toHaveLength(1));
    // The temporary-files switch starts a second refresh, which cancels the first.
    fireEvent.click(screen.getByLabelText('含临时文件'));
    await waitFor(() => expect(calls('artifact_refresh')).toHaveLength(2));
    const [first, second] = calls('artifact_refresh');
    await act(async () => second.resolve(true));
    await act(async () => first.resolve(false));
    await screen.findByText(/^1 项 · /);
    expect(screen.queryByText('刷新已中断，保留已完成的部分')).toBeNull();

    // Stopping the newest refresh still says so.
    fireEvent.click(screen.getByText('增量刷新'));
    await waitFor(() => expect(calls('artifact_refresh')).toHaveLength(3));
    await act(async () => calls('artifact_refresh')[2].resolve(false));
    await screen.findByText('刷新已中断，保留已完成的部分');
  });

  it('favouriting away the only hit of the last favourites page shows the previous page', async () => {
    fake.answers.artifact_cancel = null;
    fake.answers.artifact_refresh = true;
    fake.answers.artifact_search = Array.from({ length: 81 }, (_, i) => hit(i + 1, { favorite: true }));
    fake.answers.artifact_open = { preview: null, versions: [], path: '' };
    fake.answers.artifact_favorite = null;
    render(<ArtifactCenter projects={[{ path: '/a', name: 'A' }]} onJump={() => {}} onReference={() => {}} />);
    fireEvent.click(screen.getByLabelText('只看收藏'));
    await screen.findByText('1 / 2');
    fireEvent.click(screen.getByText('下一页'));
    await screen.findByText('f81.md', { selector: '.artifact-rel' });
    await act(async () => fireEvent.click(screen.getByText('已收藏')));
    await screen.findByText('f1.md', { selector: '.artifact-rel' });
    expect(calls('artifact_favorite')[0].args).toMatchObject({ id: 81, favorite: false });
    expect(screen.queryByText('1 / 2')).toBeNull();
  });
});

describe('ConversationPane', () => {
  it('offers the starters for an empty conversation and submits the draft', async () => {
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: '新会话', args: [] });
    model.ptySpawned(id, 1);
    render(<ConversationPane model={model} tab={model.tab(id)!} focused onOpenMenu={() => {}} onOpenModelPicker={() => {}} />);
    fireEvent.click(screen.getByText('检查未提交改动'));
    expect(model.drafts[id]).toBe('检查当前工作区的 git 状态和未提交改动，列出潜在风险。');
    expect(calls('preview_session')).toHaveLength(0);
  });

  it('loads the transcript of a session', async () => {
    const model = shellModel();
    fake.answers.preview_session = [
      { role: 'user', text: '第一问' },
      { role: 'assistant', text: '第一答' },
    ];
    const id = model.openTab({ project: '/a', sessionId: 'abc', autoTitle: 'x', args: [] });
    render(<ConversationPane model={model} tab={model.tab(id)!} focused onOpenMenu={() => {}} onOpenModelPicker={() => {}} />);
    await screen.findByText('第一答');
    expect(calls('preview_session')[0].args).toEqual({ projectPath: '/a', sessionId: 'abc' });
  });

  it('drops the transcript of the tab shown before when the pane moves to a tab without a session', async () => {
    const model = shellModel();
    const a = model.openTab({ project: '/a', sessionId: 'abc', autoTitle: 'x', args: [] });
    const b = model.openTab({ project: '/a', autoTitle: '新会话', args: [] });
    const pane = (id: string) => <ConversationPane model={model} tab={model.tab(id)!} focused onOpenMenu={() => {}} onOpenModelPicker={() => {}} />;
    const { rerender } = render(pane(a));
    expect(calls('preview_session')).toHaveLength(1);
    rerender(pane(b));
    await act(async () => calls('preview_session')[0].resolve([{ role: 'assistant', text: '上一个标签的回答' }]));
    expect(screen.queryByText('上一个标签的回答')).toBeNull();
    expect(screen.getByText('检查未提交改动')).toBeTruthy();
  });
});

describe('session drawer and artifacts', () => {
  it('opens at the stored width only within the limits', () => {
    localStorage.setItem('kovra.drawerWidth', '900');
    expect(readDrawerWidth()).toBe(368);
    localStorage.setItem('kovra.drawerWidth', '500');
    expect(readDrawerWidth()).toBe(500);
  });

  it('shows the queue badge and empties the queue', () => {
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: 'x', args: [] });
    model.queue.append(id, { text: 'one' }, false);
    render(<SessionSideDrawer model={model} tab={model.tab(id)!} page="queue" onPage={() => {}} onClose={() => {}} onExpandArtifacts={() => {}} />);
    expect(screen.getByRole('tab', { name: /队列\s*1/ })).toBeTruthy();
    fireEvent.click(screen.getByTitle('清空当前会话全部待发队列'));
    expect(model.queue.queue(id)).toEqual([]);
  });

  const drawerOn = (model: ShellModel, id: string, page: 'engineering' | 'delegation') =>
    render(<SessionSideDrawer model={model} tab={model.tab(id)!} page={page} onPage={() => {}} onClose={() => {}} onExpandArtifacts={() => {}} />);

  /** Fills and ticks the delegation form of the drawer; returns its task field. */
  const fillDelegation = (task: string, acceptance: string) => {
    const form = screen.getByTestId('agy-delegation');
    const [taskField, acceptanceField] = within(form).getAllByRole('textbox');
    fireEvent.change(taskField, { target: { value: task } });
    fireEvent.change(acceptanceField, { target: { value: acceptance } });
    fireEvent.click(within(form).getByRole('checkbox'));
    return taskField as HTMLTextAreaElement;
  };

  it('the engineering page is the tab’s panel, and its hand-off text joins the tab’s draft', async () => {
    Object.assign(fake.answers, { engineering_status: null, project_memory_list: [{ id: 'm1', source: '登录修复', lesson: '先跑迁移', pending: false }] });
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: 'x', args: [] });
    model.setDraft(id, '先看日志');
    drawerOn(model, id, 'engineering');
    expect(screen.getByRole('tab', { name: '工程' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByTestId('engineering-panel')).toBeTruthy();
    expect(calls('engineering_status').map((c) => c.args)).toEqual([{ tabId: id }]);
    fireEvent.click(screen.getByRole('tab', { name: '项目记忆' }));
    fireEvent.click(await screen.findByText('引用到草稿'));
    expect(model.drafts[id]).toBe('先看日志\n\n项目经验（登录修复）\n先跑迁移');
    expect(model.dialogs.draftEditor).toEqual({ tabId: id });
  });

  it('the engineering page waiting for the hook opens the settings at the hooks row', async () => {
    fake.answers.engineering_status = { mode: 'ENG', approvalMode: 'ENG', batchId: 'b1', approved: false, hookSeen: false, conversation: '', notice: '等待用户审批' };
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: 'x', args: [] });
    drawerOn(model, id, 'engineering');
    fireEvent.click(screen.getByRole('tab', { name: '门禁' }));
    const hint = await screen.findByTestId('engineering-hook-hint');
    fireEvent.click(within(hint).getByText('前往设置登记'));
    expect(model.view).toEqual({ kind: 'settings', focusSection: 'hooks' });
  });

  it('the delegation page prepares a draft for its tab from the folder it runs in', async () => {
    fake.answers.prepare_agy_delegation = { id: 'd1', text: '委派：实现登录页' };
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: 'x', args: [], worktreePath: '/a-wt', worktreeBranch: 'wt' });
    drawerOn(model, id, 'delegation');
    const form = screen.getByTestId('agy-delegation');
    expect(form.textContent).toContain('/a-wt');
    const task = fillDelegation('实现登录页，只改 src/login/', 'npm test 通过');
    await act(async () => fireEvent.click(within(form).getByText('填入 agy 委派草稿')));
    expect(calls('prepare_agy_delegation')[0].args).toEqual({
      tabId: id,
      task: { projectPath: '/a', sourcePath: '/a-wt', task: '实现登录页，只改 src/login/', acceptance: 'npm test 通过', confirmed: true },
    });
    expect(model.delegations[id]).toEqual({ id: 'd1', text: '委派：实现登录页', busy: false });
    expect(model.dialogs.draftEditor).toEqual({ tabId: id });
    expect(task.value).toBe('');
  });

  it('the delegation page of an exited tab asks to resume the session first', () => {
    const model = shellModel();
    const id = model.openTab({ project: '/a', autoTitle: 'x', args: [], startDead: true });
    drawerOn(model, id, 'delegation');
    const form = screen.getByTestId('agy-delegation');
    expect(form.textContent).toContain('请先恢复原会话，再填入草稿。');
    fillDelegation('任务', '验收');
    expect((within(form).getByText('填入 agy 委派草稿') as HTMLButtonElement).disabled).toBe(true);
  });

  it('annotates lines of a text artifact and sends them', async () => {
    fake.answers.artifacts_list = [
      { path: '/b/s/notes.txt', relPath: 'notes.txt', name: 'notes.txt', kind: 'text', isScratch: false, requestFeedback: true, summary: '', updatedAt: 1, size: 10 },
    ];
    fake.answers.artifacts_read = { kind: 'text', content: 'alpha\r\nbeta', mime: 'text/plain' };
    const sent: string[] = [];
    let closed = false;
    render(<ArtifactsDialog sessionId="s" title="T" onSend={(t) => sent.push(t)} onClose={() => (closed = true)} embedded />);
    await screen.findByText('beta');
    expect(screen.getByText('待评审')).toBeTruthy();
    fireEvent.click(screen.getByText('beta'));
    fireEvent.change(screen.getByPlaceholderText('写下对这一行的修改意见…'), { target: { value: '改成 gamma' } });
    fireEvent.click(screen.getByText('保存批注 (Ctrl+Enter)'));
    expect(screen.getByText('已收集 1 条批注')).toBeTruthy();
    fireEvent.click(screen.getByText('发送批注给 Antigravity（1）'));
    expect(sent[0]).toContain('1. 产物「notes.txt」第 2 行：\n   beta\n   修改意见：改成 gamma');
    expect(closed).toBe(true);
  });
});

describe('CommandPalette', () => {
  it('loads recent sessions, moves the selection with the arrows and runs an item with Enter', async () => {
    fake.answers.list_sessions = [{ ...summary('s1'), title: '旧会话' }];
    fake.answers.list_all_files = ['src/app.ts'];
    const ran: string[] = [];
    let closed = 0;
    render(
      <CommandPalette
        tabs={[]}
        projects={[{ path: '/a', name: 'A' }]}
        shownProject="/a"
        projectName={() => 'A'}
        commands={[
          { id: 'one', label: '打开设置', detail: '', run: () => ran.push('one') },
          { id: 'two', label: '切换到暗色主题', detail: '', run: () => ran.push('two') },
        ]}
        onJumpToTab={() => {}}
        onOpenFile={(p, rel) => ran.push(`file:${p}:${rel}`)}
        onResumeSession={(s) => ran.push(`resume:${s.sessionId}`)}
        onPreviewSession={() => {}}
        onClose={() => closed++}
      />,
    );
    await screen.findByText('旧会话');
    expect(screen.getByText('历史会话')).toBeTruthy();
    const input = screen.getByLabelText('命令面板搜索');
    fireEvent.change(input, { target: { value: '>' } });
    expect(screen.getAllByRole('option')).toHaveLength(2);
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(ran).toEqual(['two']);
    fireEvent.change(input, { target: { value: 'app' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(ran).toEqual(['two', 'file:/a:src/app.ts']);
    expect(closed).toBe(2);
    fireEvent.change(input, { target: { value: 'qqqq' } });
    expect(screen.getByText('无匹配项')).toBeTruthy();
  });
});

describe('composer texts', () => {
  it.each([
    ['请看 design.sketch', [], 'design.sketch'],
    ['', [{ label: 'a.sketch', content: '"/w/a.sketch"' }], 'a.sketch'],
    ['用 /Sketch-To-Web 转 x.sketch', [], null],
    ['没有设计稿', [], null],
  ])('the Sketch hint of %j', (draft, refs, file) => {
    expect(sketchFile(draft, refs)).toBe(file);
  });

  it('fills the conversion prompt after the trimmed draft', () => {
    expect(sketchDraft('  看看  ', 'a.sketch')).toBe(
      '看看\n请使用 /sketch-to-web 技能先对 a.sketch 执行画板盘点（--inspect），列出画板清单并与我确认转换口径（像素级 HTML / Vue3 语义化工程）后再生成产物。',
    );
    expect(sketchDraft('', 'a.sketch').startsWith('请使用')).toBe(true);
  });

  it('sends a record’s images quoted, one per paragraph, before the text', () => {
    expect(recordMessage(['/t/a.png', '/t/b.png'], '  看图  ')).toBe('"/t/a.png"\n\n"/t/b.png"\n\n看图');
    expect(recordMessage([], '  x ')).toBe('x');
  });

  it('sends from a record as "queue" while its live session is busy', async () => {
    fake.answers.preview_session = [];
    const sent: [string, string][] = [];
    render(
      <SessionRecordDialog
        projectPath="/a"
        sessionId="s"
        title="T"
        isActiveSession
        canSendNow={false}
        onSend={async (text, mode) => {
          sent.push([text, mode]);
          return '已加入待发队列第 1 项';
        }}
        onClose={() => {}}
      />,
    );
    await screen.findByText('没有可显示的对话内容');
    fireEvent.change(screen.getByLabelText('继续对话'), { target: { value: '继续' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '入队发送' })));
    expect(sent).toEqual([['继续', 'queue']]);
    expect(screen.getByText('已加入待发队列第 1 项')).toBeTruthy();
  });
});

describe('artifact diagrams', () => {
  it('renders mermaid blocks as sanitised SVG and keeps a failing block', async () => {
    const ids: string[] = [];
    setDiagramLoader(async () => ({
      initialize: () => {},
      render: async (id, text) => {
        ids.push(id);
        if (text.includes('bad')) throw new Error('parse error');
        return { svg: '<svg><script>alert(1)</script><text>ok</text></svg>' };
      },
    }));
    const root = document.createElement('div');
    root.innerHTML = artifactHtml('```mermaid\ngraph TD; A-->B\n```\n\n```mermaid\nbad\n```\n\n```js\nx\n```');
    await renderDiagrams(root, () => false);
    expect(root.querySelectorAll('.artifact-mermaid svg')).toHaveLength(1);
    expect(root.querySelector('script')).toBeNull();
    expect(root.querySelector('code.language-mermaid')!.textContent).toContain('bad');
    expect(root.querySelector('code.language-js')).toBeTruthy();
    expect(ids.every((id) => /^kovra-mmd-\d+-\d$/.test(id))).toBe(true);
  });
});
