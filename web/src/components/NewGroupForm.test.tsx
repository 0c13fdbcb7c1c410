import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import type { GroupDraft } from '../model/groups';
import { FakeTransport } from '../test/fakeTransport';
import { NewGroupForm } from './NewGroupForm';

// Forms of several tasks re-render often; the machine may be loaded.
const SLOW_MS = 30000;
let fake: FakeTransport;
const flush = () => act(async () => {});
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const args = (cmd: string) => calls(cmd).map((c) => c.args);
const cards = () => screen.getAllByTestId('group-node');
const field = (i: number, key: string) => within(cards()[i]).getByTestId(`group-node-${key}`) as HTMLTextAreaElement;
const fill = (i: number, values: Record<string, string>) => {
  for (const [key, value] of Object.entries(values)) fireEvent.change(field(i, key), { target: { value } });
};
const predBox = (i: number, task: number) => within(within(cards()[i]).getByTestId('group-node-preds')).getByText(`任务 ${task}`).querySelector('input') as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const errorText = () => screen.queryByTestId('group-form-error')?.textContent ?? '';
const setGoal = (value: string) => fireEvent.change(screen.getByTestId('group-goal'), { target: { value } });

const task = (goal: string, commands = '[["npm","test"]]') => ({ goal, scope: `src/${goal}/`, commands, acceptance: `${goal} 可用` });
const preview = { token: 'tok1', base: 'c0ffee'.repeat(6), excluded: ['notes.txt'], flags: [{ code: 'command:curl:0', message: '命令 curl 可能联网' }] };

let started: ReturnType<typeof vi.fn>;
let closed: ReturnType<typeof vi.fn>;
const renderForm = () => render(<NewGroupForm projectPath="/w/p" sourcePath="/w/p/wt" onStarted={started} onClose={closed} />);

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  started = vi.fn();
  closed = vi.fn();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('NewGroupForm by hand', { timeout: SLOW_MS }, () => {
  it('fills three tasks with dependencies, previews them and starts once everything is confirmed', async () => {
    renderForm();
    expect(cards()).toHaveLength(2);
    expect(field(0, 'commands').placeholder).toBe('[["npm","test"]]');
    setGoal(' 登录改版 ');
    fireEvent.click(button('添加子任务（2/8）'));
    fill(0, task('api'));
    fill(1, task('ui', '[["npm","test"],["npm","run","lint"]]'));
    fill(2, { ...task('docs'), goal: '文档' });
    fireEvent.click(predBox(1, 1));
    fireEvent.click(predBox(2, 2));
    fireEvent.click(predBox(2, 1));
    // With dependencies the integration check cannot be left out.
    const integration = screen.getByTestId('group-integration-on') as HTMLInputElement;
    expect([integration.checked, integration.disabled]).toEqual([true, true]);
    expect(integration.parentElement!.textContent).toContain('（有依赖时必选）');
    expect(screen.getByTestId('group-integration').textContent).toContain('汇总去重后的子任务验收命令：[["npm","test"],["npm","run","lint"]]');

    fake.answers.delivery_group_preview = preview;
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(args('delivery_group_preview')).toEqual([
      {
        projectPath: '/w/p',
        sourcePath: '/w/p/wt',
        goal: '登录改版',
        requests: [
          { goal: 'api', scope: ['src/api/'], acceptance: ['api 可用'], commands: [['npm', 'test']], autoCommit: false },
          { goal: 'ui', scope: ['src/ui/'], acceptance: ['ui 可用'], commands: [['npm', 'test'], ['npm', 'run', 'lint']], autoCommit: false },
          { goal: '文档', scope: ['src/docs/'], acceptance: ['docs 可用'], commands: [['npm', 'test']], autoCommit: false },
        ],
        dependencies: [[], [0], [0, 1]],
        integrationCommands: [['npm', 'test'], ['npm', 'run', 'lint']],
        draftBase: null,
      },
    ]);

    const box = screen.getByTestId('group-preview');
    expect(box.textContent).toContain('来源工作区：/w/p/wt');
    expect(box.textContent).toContain(`基线提交：${preview.base}`);
    expect(box.textContent).toContain('以下范围外改动未纳入基线，子任务无法读取这些改动。');
    expect(within(box).getByText('notes.txt')).toBeTruthy();
    // The form is locked while the preview stands.
    expect(field(0, 'goal').readOnly).toBe(true);
    expect(button('添加子任务（3/8）').disabled).toBe(true);
    expect(predBox(1, 1).disabled).toBe(true);

    const start = screen.getByTestId('group-start') as HTMLButtonElement;
    expect(start.textContent).toBe('确认并启动');
    for (const id of ['group-check-baseline', 'group-check-independent']) {
      expect(start.disabled).toBe(true);
      fireEvent.click(screen.getByTestId(id));
    }
    expect(start.disabled).toBe(true);
    fireEvent.click(screen.getByTestId('group-flag'));
    expect(start.disabled).toBe(false);
    fake.answers.delivery_group_start = 'tok1';
    fireEvent.click(start);
    await flush();
    expect(args('delivery_group_start')).toEqual([{ token: 'tok1', ackFlags: ['command:curl:0'], independent: true, baseline: true }]);
    expect(started).toHaveBeenCalledWith('tok1');
  });

  it.each([
    ['an empty task', (): void => fill(0, { ...task('a'), scope: '' }), '任务 1 请填写目标、可修改范围和验收标准。'],
    ['an empty command list', (): void => (fill(0, task('a')), fill(1, task('b', '[]'))), '任务 2 请提供至少一条验收命令，例如 [["npm","test"]]。'],
    [
      'custom integration commands that do not parse',
      (): void => {
        fill(0, task('a'));
        fill(1, task('b'));
        fireEvent.click(screen.getByTestId('group-integration-custom'));
        fireEvent.change(screen.getByTestId('group-integration-text'), { target: { value: '[["npm"' } });
      },
      '集成验收 请提供至少一条验收命令，例如 [["npm","test"]]。',
    ],
  ])('refuses a preview with %s and sends nothing', async (_, edit, text) => {
    renderForm();
    setGoal('目标');
    edit();
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(errorText()).toBe(text);
    expect(calls('delivery_group_preview')).toHaveLength(0);
  });

  it('needs a goal before a preview', () => {
    renderForm();
    expect(button('预览任务组').disabled).toBe(true);
    setGoal('  ');
    expect(button('预览任务组').disabled).toBe(true);
  });

  it('removing task 2 of three moves task 3 down and keeps only its other predecessor', () => {
    renderForm();
    expect(within(cards()[0]).getByText('移除').closest('button')!.disabled).toBe(true);
    fireEvent.click(button('添加子任务（2/8）'));
    fill(2, { goal: '第三' });
    fireEvent.click(predBox(2, 1));
    fireEvent.click(predBox(2, 2));
    fireEvent.click(within(cards()[1]).getByText('移除'));
    expect(cards()).toHaveLength(2);
    expect(field(1, 'goal').value).toBe('第三');
    expect([predBox(1, 1).checked]).toEqual([true]);
    expect(within(cards()[1]).getByTestId('group-node-preds').querySelectorAll('input')).toHaveLength(1);
  });

  it('offers at most eight tasks, and a predecessor that closes a cycle cannot be ticked', () => {
    renderForm();
    fireEvent.click(predBox(1, 1));
    const back = predBox(0, 2);
    expect([back.disabled, back.parentElement!.title]).toEqual([true, '会形成循环依赖']);
    for (let n = 2; n < 8; n++) fireEvent.click(button(`添加子任务（${n}/8）`));
    expect(cards()).toHaveLength(8);
    expect(button('添加子任务（8/8）').disabled).toBe(true);
  });

  it('the integration check can be left out without dependencies; its custom text starts from the merged commands', async () => {
    renderForm();
    setGoal('目标');
    fill(0, task('a', '[["make"],["npm","test"]]'));
    fill(1, task('b'));
    const on = screen.getByTestId('group-integration-on') as HTMLInputElement;
    expect(on.disabled).toBe(false);
    fireEvent.click(screen.getByTestId('group-integration-custom'));
    expect((screen.getByTestId('group-integration-text') as HTMLTextAreaElement).value).toBe('[["make"],["npm","test"]]');
    fireEvent.click(on);
    expect(screen.queryByTestId('group-integration-custom')).toBeNull();
    fake.answers.delivery_group_preview = { ...preview, flags: [], excluded: [] };
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(args('delivery_group_preview')[0]).toMatchObject({ dependencies: [[], []], integrationCommands: [] });
    // A dependency forces it on again.
    fireEvent.click(button('返回编辑'));
    fireEvent.click(predBox(1, 1));
    expect((screen.getByTestId('group-integration-on') as HTMLInputElement).checked).toBe(true);
  });

  it('a failed start offers to resend the same request; "返回编辑" forgets the preview with its ticks', async () => {
    renderForm();
    setGoal('目标');
    fill(0, task('a'));
    fill(1, task('b'));
    fake.answers.delivery_group_preview = { ...preview, flags: [] };
    fireEvent.click(button('预览任务组'));
    await flush();
    fireEvent.click(screen.getByTestId('group-check-baseline'));
    fireEvent.click(screen.getByTestId('group-check-independent'));
    fake.failures.delivery_group_start = '预览已失效，请重新核对';
    fireEvent.click(screen.getByTestId('group-start'));
    await flush();
    expect(errorText()).toBe('预览已失效，请重新核对');
    expect(screen.getByTestId('group-start').textContent).toBe('重发同一请求');
    delete fake.failures.delivery_group_start;
    fake.answers.delivery_group_start = 'tok1';
    fireEvent.click(screen.getByTestId('group-start'));
    await flush();
    expect(args('delivery_group_start').map((a) => a!.token)).toEqual(['tok1', 'tok1']);
    expect(started).toHaveBeenCalledWith('tok1');

    fireEvent.click(button('返回编辑'));
    expect(screen.queryByTestId('group-preview')).toBeNull();
    expect(errorText()).toBe('');
    expect(field(0, 'goal').readOnly).toBe(false);
    fireEvent.click(button('预览任务组'));
    await flush();
    expect((screen.getByTestId('group-check-baseline') as HTMLInputElement).checked).toBe(false);
    fireEvent.click(button('放弃新建'));
    expect(closed).toHaveBeenCalled();
  });

  it('shows a preview failure and stays editable', async () => {
    renderForm();
    setGoal('目标');
    fill(0, task('a'));
    fill(1, task('b'));
    fake.failures.delivery_group_preview = '任务 1 与任务 2 的范围重叠';
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(errorText()).toBe('任务 1 与任务 2 的范围重叠');
    expect(screen.queryByTestId('group-preview')).toBeNull();
    expect(field(0, 'goal').readOnly).toBe(false);
  });
});

const draft: GroupDraft = {
  base: '0123456789abcdef',
  questions: [],
  nodes: [
    { goal: '接口', scope: ['src/api/', 'src/db.ts'], commands: [['npm', 'test']], acceptance: ['返回 200', '写入日志'], dependencies: [] },
    { goal: '页面', scope: ['web/'], commands: [['npm', 'run', 'e2e']], acceptance: ['可点击'], dependencies: [0] },
  ],
  integrationCommands: [['npm', 'run', 'all']],
};

describe('GroupDraftAssistant in the form', { timeout: SLOW_MS }, () => {
  const runButton = () => screen.getByTestId('group-draft-run') as HTMLButtonElement;

  it('drafts the trimmed goal under a fresh request id, locks the form meanwhile and applies the draft', async () => {
    renderForm();
    expect(runButton().disabled).toBe(true);
    setGoal('  登录改版 ');
    fireEvent.click(runButton());
    const [call] = calls('delivery_group_draft');
    expect(call.args).toMatchObject({ projectPath: '/w/p', sourcePath: '/w/p/wt', goal: '登录改版' });
    expect(call.args!.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(runButton().textContent).toBe('取消拆解');
    expect(screen.getByText('正在只读分析项目…')).toBeTruthy();
    expect(field(0, 'goal').readOnly).toBe(true);
    expect(button('预览任务组').disabled).toBe(true);

    await act(async () => call.resolve(draft));
    const shown = screen.getByTestId('group-draft-result');
    expect(shown.textContent).toContain('基线 0123456789');
    expect(shown.textContent).not.toContain('0123456789a');
    expect(shown.textContent).toContain('范围　src/api/、src/db.ts');
    expect(shown.textContent).toContain('验收命令　[["npm","test"]]');
    expect(shown.textContent).toContain('集成验收　[["npm","run","all"]]');
    expect(within(shown).getAllByTestId('task-graph-node')).toHaveLength(2);
    expect(runButton().textContent).toBe('重新拆解');
    expect(field(0, 'goal').readOnly).toBe(false);

    fireEvent.click(screen.getByTestId('group-draft-apply'));
    expect([field(0, 'scope').value, field(0, 'commands').value, field(0, 'acceptance').value]).toEqual(['src/api/\nsrc/db.ts', '[["npm","test"]]', '返回 200\n写入日志']);
    expect(predBox(1, 1).checked).toBe(true);
    expect((screen.getByTestId('group-integration-text') as HTMLTextAreaElement).value).toBe('[["npm","run","all"]]');
    expect(screen.getByText('采用后将替换下方任务、模型设置及集成命令。')).toBeTruthy();
    expect(screen.getByText(/已采用 AI 草稿/).textContent).toBe('已采用 AI 草稿　基线 0123456789');

    fake.answers.delivery_group_preview = { ...preview, flags: [] };
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(args('delivery_group_preview')[0]).toMatchObject({ draftBase: draft.base, integrationCommands: [['npm', 'run', 'all']], dependencies: [[], [0]] });
    fireEvent.click(button('返回编辑'));
    fireEvent.click(button('转手动方案并重新核对基线'));
    fireEvent.click(button('预览任务组'));
    await flush();
    expect(args('delivery_group_preview')[1]).toMatchObject({ draftBase: null });
  });

  it('cancelling forgets the request: its cancel goes out under the same id and a late reply is ignored', async () => {
    renderForm();
    setGoal('目标');
    fireEvent.click(runButton());
    const [call] = calls('delivery_group_draft');
    fake.answers.delivery_group_draft_cancel = null;
    fireEvent.click(runButton());
    await flush();
    expect(args('delivery_group_draft_cancel')).toEqual([{ requestId: call.args!.requestId }]);
    expect(runButton().textContent).toBe('AI 拆解目标');
    expect(field(0, 'goal').readOnly).toBe(false);
    await act(async () => call.resolve(draft));
    expect(screen.queryByTestId('group-draft-result')).toBeNull();
  });

  it('a cancel that fails says the result is ignored but the model may still run', async () => {
    renderForm();
    setGoal('目标');
    fireEvent.click(runButton());
    fake.failures.delivery_group_draft_cancel = '客户端正在退出';
    fireEvent.click(runButton());
    await flush();
    expect(screen.getByTestId('group-draft-error').textContent).toBe('已忽略生成结果，未能确认模型已停止：客户端正在退出');
  });

  it('a draft failure shows its text', async () => {
    renderForm();
    setGoal('目标');
    fake.failures.delivery_group_draft = 'AI 拆解失败：超时';
    fireEvent.click(runButton());
    await flush();
    expect(screen.getByTestId('group-draft-error').textContent).toBe('AI 拆解失败：超时');
    expect(runButton().textContent).toBe('AI 拆解目标');
  });

  it.each([
    ['questions remain', { ...draft, questions: ['使用哪个数据库？'] }, '目标', '请在上方目标中补充以下信息后重新拆解'],
    ['the goal changed', draft, '另一个目标', '目标已更改，请重新拆解。'],
  ])('cannot apply a draft when %s', async (_, reply, goalAfter, note) => {
    renderForm();
    setGoal('目标');
    fake.answers.delivery_group_draft = reply;
    fireEvent.click(runButton());
    await flush();
    setGoal(goalAfter);
    expect(screen.getByText(note)).toBeTruthy();
    expect((screen.getByTestId('group-draft-apply') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(button('舍弃草稿'));
    expect(screen.queryByTestId('group-draft-result')).toBeNull();
  });

  it('a questions-only draft offers no apply', async () => {
    renderForm();
    setGoal('目标');
    fake.answers.delivery_group_draft = { base: 'b', questions: ['范围？'], nodes: [], integrationCommands: [] };
    fireEvent.click(runButton());
    await flush();
    expect(screen.getByText('范围？')).toBeTruthy();
    expect(screen.queryByTestId('group-draft-apply')).toBeNull();
  });

  it('leaving the form cancels a running draft', () => {
    const { unmount } = renderForm();
    setGoal('目标');
    fireEvent.click(runButton());
    const id = calls('delivery_group_draft')[0].args!.requestId;
    unmount();
    expect(args('delivery_group_draft_cancel')).toEqual([{ requestId: id }]);
  });
});
