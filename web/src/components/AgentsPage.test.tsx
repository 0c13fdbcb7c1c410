import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import type { ExpertPreset } from '../api/commands';
import { AgentsPage, agentSavable, splitNames, type Agent } from './AgentsPage';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let agents: Agent[];
let experts: ExpertPreset[];

beforeEach(() => {
  fake = new FakeTransport();
  agents = [];
  experts = [];
  serve(fake, {
    get_config: () => testConfig({ projects: [{ path: '/work/app', name: 'app' }] }),
    agents_list: () => agents.map((a) => ({ ...a })),
    agents_builtin_list: () => [{ name: 'research', description: '调研', defaultModel: 'flash' }],
    list_models: () => [{ id: 'gemini-3-pro', displayName: 'Gemini 3 Pro', group: 'native' }],
    agents_save: (a) => {
      const path = a.existingPath ?? (a.scope === 'global' ? `/home/u/.gemini/config/agents/${a.name}.md` : `${a.projectPath}/.agents/agents/${a.name}.md`);
      const record: Agent = { scope: a.scope, name: a.name, description: a.description, model: a.model, mainAgent: a.mainAgent, subagent: a.subagent, tools: a.tools, prompt: a.prompt, path };
      agents = [...agents.filter((x) => x.path !== path), record];
      return null;
    },
    agents_set_model: ({ path, model }) => {
      agents.find((a) => a.path === path)!.model = model;
      return null;
    },
    agents_delete: ({ path }) => {
      agents = agents.filter((a) => a.path !== path);
      return null;
    },
    experts_list: () => experts.map((e) => ({ ...e })),
    experts_validate: ({ preset }) => {
      if (preset.permission === 'readonly') throw '当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。';
      return { ...preset, workingDir: '/work/app' };
    },
    experts_save: ({ preset }) => {
      if (preset.permission === 'readonly') throw '当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。';
      experts.push({ ...preset, id: `e${experts.length + 1}`, revision: '1' });
      return null;
    },
    experts_delete: ({ expertId }) => {
      experts = experts.filter((e) => e.id !== expertId);
      return null;
    },
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
});

async function open() {
  render(<AgentsPage />);
  await act(async () => {});
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const dialog = () => within(screen.getByRole('dialog'));

describe('agent rules', () => {
  it.each([
    [{ name: 'a', description: 'd', subagent: true, mainAgent: false, limitTools: false, tools: [] }, true],
    [{ name: 'a', description: 'd', subagent: false, mainAgent: false, limitTools: false, tools: [] }, false],
    [{ name: 'a', description: 'd', subagent: false, mainAgent: true, limitTools: true, tools: [] }, false],
    [{ name: 'a', description: 'd', subagent: false, mainAgent: true, limitTools: true, tools: ['read_file'] }, true],
    [{ name: ' ', description: 'd', subagent: true, mainAgent: false, limitTools: false, tools: [] }, false],
  ])('%# savable %j', (a, ok) => {
    expect(agentSavable(a)).toBe(ok);
  });

  it('splits names at both commas, once each, in order', () => {
    expect(splitNames('lint, review，lint,, deploy ,')).toEqual(['lint', 'review', 'deploy']);
  });
});

describe('AgentsPage', () => {
  it('creates, edits, assigns a model to and deletes a global agent', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await open();
    expect(screen.getByText('research')).toBeTruthy();
    expect(screen.getByText('内置 · 默认 flash')).toBeTruthy();
    expect(screen.getByText('暂无全局自定义代理')).toBeTruthy();

    await click(within(screen.getByTestId('agents-global')).getByText('新建'));
    expect(dialog().getByText('新建全局代理')).toBeTruthy();
    fireEvent.change(dialog().getByPlaceholderText('例如 security-auditor'), { target: { value: ' security-auditor ' } });
    fireEvent.change(dialog().getByPlaceholderText('例如：审查代码变更中的权限绕过、注入风险与敏感凭据泄露'), { target: { value: '审查权限' } });
    const save = dialog().getByText('保存') as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    fireEvent.click(dialog().getByLabelText('可作为子代理调用（subagent）'));
    expect(save.disabled).toBe(true);
    fireEvent.click(dialog().getByLabelText('可作为主会话启动（mainAgent）'));
    fireEvent.click(dialog().getByLabelText('限制可用工具范围（不勾选则继承全部工具）'));
    expect((dialog().getByLabelText('read_file') as HTMLInputElement).checked).toBe(true);
    expect((dialog().getByLabelText('search_web') as HTMLInputElement).checked).toBe(true);
    fireEvent.click(dialog().getByLabelText('read_file'));
    fireEvent.click(dialog().getByLabelText('search_web'));
    expect(save.disabled).toBe(true);
    fireEvent.click(dialog().getByLabelText('run_command'));
    fireEvent.click(dialog().getByLabelText('read_file'));
    await click(save);
    expect(callsOf(fake, 'agents_save')).toEqual([
      {
        scope: 'global',
        projectPath: null,
        existingPath: null,
        name: 'security-auditor',
        description: '审查权限',
        model: '',
        mainAgent: true,
        subagent: false,
        tools: ['read_file', 'run_command'],
        prompt: '',
      },
    ]);
    const row = () => within(screen.getByTestId('agent-global-security-auditor'));
    expect(row().getByText('限定 2 项工具')).toBeTruthy();
    expect(row().getByText('mainAgent')).toBeTruthy();

    await click(row().getByTitle('编辑代理配置与提示词'));
    expect(dialog().getByText('编辑代理：security-auditor')).toBeTruthy();
    fireEvent.click(dialog().getByLabelText('限制可用工具范围（不勾选则继承全部工具）'));
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'agents_save')[1]).toMatchObject({ existingPath: '/home/u/.gemini/config/agents/security-auditor.md', tools: [] });

    // A model typed by hand stays selectable afterwards.
    const picker = () => row().getByRole('combobox', { name: 'security-auditor 模型' }) as HTMLSelectElement;
    fireEvent.change(picker(), { target: { value: ' manual' } });
    const id = row().getByPlaceholderText('输入模型 ID');
    fireEvent.change(id, { target: { value: ' my-model-x ' } });
    await act(async () => fireEvent.keyDown(id, { key: 'Enter' }));
    expect(callsOf(fake, 'agents_set_model')).toEqual([{ path: '/home/u/.gemini/config/agents/security-auditor.md', model: 'my-model-x' }]);
    expect(row().getByText('已保存')).toBeTruthy();
    expect(picker().value).toBe('my-model-x');
    await act(async () => fireEvent.change(picker(), { target: { value: 'pro' } }));
    expect([...picker().options].map((o) => o.value)).toContain('my-model-x');
    expect([...picker().options].map((o) => o.text)).toContain('Gemini 3 Pro (gemini-3-pro)');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    expect(row().queryByText('已保存')).toBeNull();

    await click(row().getByTitle('删除定义文件'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确定删除自定义代理「security-auditor」？\n/home/u/.gemini/config/agents/security-auditor.md');
    await click(dialog().getByText('删除'));
    expect(callsOf(fake, 'agents_delete')).toEqual([{ path: '/home/u/.gemini/config/agents/security-auditor.md' }]);
    expect(screen.getByText('暂无全局自定义代理')).toBeTruthy();
  });

  it.each([
    ['"重新载入" shows what the tool wrote', '重新载入', '工具写的提示词', 0],
    ['saving again writes the draft over it', '保存', null, 1],
  ])('an agent the tool changed while it was edited is not overwritten; %s', async (_what, then, reloaded, saves) => {
    agents = [{ scope: 'project', name: 'rev', description: '审查', model: '', mainAgent: false, subagent: true, tools: [], prompt: '旧提示词', path: '/p/rev.md' }];
    await open();
    await click(within(screen.getByTestId('agent-project-rev')).getByTitle('编辑代理配置与提示词'));
    agents[0].prompt = '工具写的提示词';
    const description = () => dialog().getByPlaceholderText('例如：审查代码变更中的权限绕过、注入风险与敏感凭据泄露') as HTMLInputElement;
    const prompt = () => dialog().getByRole('textbox', { name: /系统提示词/ }) as HTMLTextAreaElement;
    fireEvent.change(description(), { target: { value: '我的描述' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'agents_save')).toEqual([]);
    expect(dialog().getByRole('alert').textContent).toContain('该代理在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。');
    expect([description().value, prompt().value]).toEqual(['我的描述', '旧提示词']);

    await click(dialog().getByText(then));
    expect(callsOf(fake, 'agents_save')).toEqual(
      saves ? [{ scope: 'project', projectPath: '/work/app', existingPath: '/p/rev.md', name: 'rev', description: '我的描述', model: '', mainAgent: false, subagent: true, tools: [], prompt: '旧提示词' }] : [],
    );
    if (reloaded) expect([description().value, prompt().value, dialog().queryByRole('alert')]).toEqual(['审查', reloaded, null]);
    else expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('marks same-named global and project agents', async () => {
    agents = [
      { scope: 'global', name: 'rev', description: '', model: '', mainAgent: false, subagent: true, tools: [], prompt: '', path: '/g/rev.md' },
      { scope: 'project', name: 'rev', description: 'p', model: '', mainAgent: false, subagent: true, tools: [], prompt: '', path: '/p/rev.md' },
    ];
    await open();
    expect(within(screen.getByTestId('agent-global-rev')).getByText('被项目级覆盖')).toBeTruthy();
    expect(within(screen.getByTestId('agent-project-rev')).getByText('覆盖全局同名')).toBeTruthy();
    expect(within(screen.getByTestId('agent-global-rev')).getByText('（无描述）')).toBeTruthy();
  });

  it('creates an expert from a template with cleaned lists, validates, saves and deletes it', async () => {
    await open();
    const section = () => within(screen.getByTestId('experts'));
    await click(section().getByText('从开发模板新建'));
    expect(dialog().getByText('新建专家')).toBeTruthy();
    expect((dialog().getByRole('textbox', { name: '工作目录（相对项目根目录）' }) as HTMLInputElement).value).toBe('.');
    fireEvent.change(dialog().getByRole('textbox', { name: '名称' }), { target: { value: '开发者' } });
    fireEvent.change(dialog().getByRole('textbox', { name: '技能（名称用逗号分隔）' }), { target: { value: 'lint，review, lint,' } });
    await click(dialog().getByText('验证配置'));
    expect(callsOf(fake, 'experts_validate')[0]!.preset).toMatchObject({
      id: '',
      revision: '',
      permission: 'standard',
      prompt: '按需求实现最小改动，保留现有行为并运行相关测试。',
      output: '列出修改、验证结果与残余风险。',
      skills: ['lint', 'review'],
      mcp: [],
    });
    expect(screen.getByTestId('expert-status').textContent).toBe('配置检查通过，工作目录为 /work/app');
    await click(dialog().getByText('验证并保存'));
    expect(screen.queryByRole('dialog')).toBeNull();
    const row = within(screen.getByTestId('expert-e1'));
    expect(row.getByText('. / 默认模型 / standard')).toBeTruthy();

    await click(row.getByText('删除'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('删除「开发者」后，引用它的任务将无法启动。');
    await click(dialog().getByText('删除'));
    expect(callsOf(fake, 'experts_delete')).toEqual([{ projectPath: '/work/app', expertId: 'e1', revision: '1' }]);
    expect(screen.queryByTestId('expert-e1')).toBeNull();
  });

  it('shows the refusal of a read-only expert in the editor', async () => {
    await open();
    await click(within(screen.getByTestId('experts')).getByText('从只读评审模板新建'));
    expect(dialog().getByRole('alert').textContent).toBe('当前 CLI 无法保证只读，禁止保存或运行此配置。');
    fireEvent.change(dialog().getByRole('textbox', { name: '名称' }), { target: { value: '评审' } });
    await click(dialog().getByText('验证并保存'));
    expect(screen.getByTestId('expert-status').textContent).toBe('当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。');
    expect(screen.getByRole('dialog')).toBeTruthy();
  });
});
