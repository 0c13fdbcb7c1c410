import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { buildHookJson, GuardrailsPage, parseRule, readTimeout } from './GuardrailsPage';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let perms: { deny: string[]; ask: string[]; allow: string[] };
interface Hook {
  scope: 'global' | 'project';
  name: string;
  enabled: boolean;
  readonly: boolean;
  events: string[];
  rawJson: string;
}
let hooks: Hook[];

beforeEach(() => {
  fake = new FakeTransport();
  perms = { deny: [], ask: ['command(git push)'], allow: [] };
  hooks = [{ scope: 'global', name: 'kovra-hook', enabled: true, readonly: true, events: ['PreToolUse'], rawJson: '{"enabled":true}' }];
  serve(fake, {
    permissions_get: () => ({ path: '/home/u/.gemini/settings.json', ...structuredClone(perms) }),
    permissions_save: ({ deny, ask, allow }) => {
      if (allow.includes('command(boom)')) throw '写入失败';
      perms = { deny, ask, allow };
      return { path: '/home/u/.gemini/settings.json', ...structuredClone(perms) };
    },
    hooks_list: ({ projectPath }) => ({
      globalPath: '/home/u/.gemini/config/hooks.json',
      projectPath: projectPath ? `${projectPath}/.agents/hooks.json` : null,
      global: hooks.filter((h) => h.scope === 'global'),
      project: hooks.filter((h) => h.scope === 'project'),
    }),
    hooks_save: ({ scope, name, rawJson, create }) => {
      if (name === 'kovra-hook') throw 'kovra-hook 为保留名称';
      const obj = JSON.parse(rawJson);
      const events = Object.keys(obj).filter((k) => k !== 'enabled');
      const existing = hooks.find((h) => h.scope === scope && h.name === name);
      if (existing && create) throw `已存在同名 Hook「${name}」`;
      if (existing) Object.assign(existing, { rawJson, events });
      else hooks.push({ scope, name, enabled: true, readonly: false, events, rawJson });
      return null;
    },
    hooks_set_enabled: ({ scope, name, enabled }) => {
      hooks.find((h) => h.scope === scope && h.name === name)!.enabled = enabled;
      return null;
    },
    hooks_delete: ({ scope, name }) => {
      hooks = hooks.filter((h) => !(h.scope === scope && h.name === name));
      return null;
    },
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const projects = [
  { path: '/work/a', name: 'a' },
  { path: '/work/b', name: 'b' },
];
async function open(currentProject: string | null = null) {
  render(<GuardrailsPage projects={projects} currentProject={currentProject} />);
  await act(async () => {});
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const dialog = () => within(screen.getByRole('dialog'));
const bucket = (b: string) => within(screen.getByTestId(`bucket-${b}`));

describe('rule texts and hook definitions', () => {
  it.each([
    ['command(git status)', 'command', 'git status'],
    ['command()', 'command', ''],
    ['mcp(kovra-index/*)', 'mcp', 'kovra-index/*'],
    ['(x)', 'raw', '(x)'],
    ['git push', 'raw', 'git push'],
    ['read_file(a', 'raw', 'read_file(a'],
  ])('%j is %s / %j', (text, action, target) => {
    expect(parseRule(text)).toEqual({ action, target });
  });

  it('builds Stop without a matcher and a tool event with "*" for a blank matcher', () => {
    expect(JSON.parse(buildHookJson('Stop', 'ignored', ' ./done.sh ', 5))).toEqual({ enabled: true, Stop: [{ type: 'command', command: './done.sh', timeout: 5 }] });
    expect(JSON.parse(buildHookJson('PreToolUse', '  ', '', 10))).toEqual({
      enabled: true,
      PreToolUse: [{ matcher: '*', hooks: [{ type: 'command', command: './scripts/hook.sh', timeout: 10 }] }],
    });
    expect(Object.keys(JSON.parse(buildHookJson('PostToolUse', 'w', 'c', 1)))).toEqual(['enabled', 'PostToolUse']);
    expect(buildHookJson('Stop', '', 'x', 1)).toBe('{\n  "enabled": true,\n  "Stop": [\n    {\n      "type": "command",\n      "command": "x",\n      "timeout": 1\n    }\n  ]\n}');
  });

  it.each([
    ['10', 10],
    ['abc', 10],
    ['', 10],
    ['0', 1],
    ['999', 300],
    ['30', 30],
  ])('timeout %j reads %i', (text, n) => {
    expect(readTimeout(text)).toBe(n);
  });
});

describe('GuardrailsPage permissions', () => {
  it('adds rules (twice through the box), moves without duplicates, edits and deletes', async () => {
    await open();
    expect(screen.getByText('/home/u/.gemini/settings.json')).toBeTruthy();
    expect(bucket('ask').getByText('1 条')).toBeTruthy();

    const target = screen.getByRole('textbox', { name: '规则目标' }) as HTMLInputElement;
    await click(screen.getByText('添加'));
    expect(screen.getByRole('alert').textContent).toBe('请填写规则目标（例如 git status 或 .env）');
    expect(callsOf(fake, 'permissions_save')).toHaveLength(0);

    fireEvent.change(screen.getByRole('combobox', { name: '规则动作' }), { target: { value: 'write_file' } });
    expect(target.placeholder).toBe('.env 或 /tmp/output');
    fireEvent.change(target, { target: { value: ' .env ' } });
    await act(async () => fireEvent.keyDown(target, { key: 'Enter', isComposing: true }));
    expect(callsOf(fake, 'permissions_save')).toHaveLength(0);
    await act(async () => fireEvent.keyDown(target, { key: 'Enter' }));
    expect(callsOf(fake, 'permissions_save')[0]).toEqual({ deny: [], ask: ['command(git push)'], allow: ['write_file(.env)'] });
    expect(target.value).toBe('');
    fireEvent.change(target, { target: { value: '.env' } });
    await click(screen.getByText('添加'));
    expect(perms.allow).toEqual(['write_file(.env)', 'write_file(.env)']);

    // A template already present is not added again.
    await click(screen.getByText('+ git push 需确认'));
    expect(callsOf(fake, 'permissions_save')).toHaveLength(2);
    await click(screen.getByText('+ 禁止 rm -rf'));
    expect(perms.deny).toEqual(['command(rm -rf)']);

    // Moving into a bucket that has the rule drops it from the source only.
    perms.deny.push('write_file(.env)');
    await click(screen.getByText('刷新'));
    await click(bucket('allow').getAllByTitle('移至 DENY')[0]);
    expect(perms).toEqual({ deny: ['command(rm -rf)', 'write_file(.env)'], ask: ['command(git push)'], allow: ['write_file(.env)'] });
    await click(bucket('ask').getByText('移至 Allow'));
    expect(perms.allow).toEqual(['write_file(.env)', 'command(git push)']);
    expect(bucket('ask').getByText('暂无规则')).toBeTruthy();

    await click(bucket('deny').getAllByTitle('编辑规则')[0]);
    expect(dialog().getByText('编辑权限规则')).toBeTruthy();
    const expr = dialog().getByRole('textbox', { name: '规则表达式（格式 action(target)）' });
    fireEvent.change(expr, { target: { value: '  command(rm -rf /)  ' } });
    await act(async () => fireEvent.keyDown(expr, { key: 'Enter' }));
    expect(perms.deny).toEqual(['command(rm -rf /)', 'write_file(.env)']);
    expect(screen.queryByRole('dialog')).toBeNull();

    await click(bucket('deny').getAllByTitle('删除规则')[1]);
    expect(perms.deny).toEqual(['command(rm -rf /)']);
  });

  it('changes nothing when a save fails', async () => {
    await open();
    fireEvent.change(screen.getByRole('textbox', { name: '规则目标' }), { target: { value: 'boom' } });
    await click(screen.getByText('添加'));
    expect(screen.getByRole('alert').textContent).toBe('写入失败');
    expect(bucket('allow').getByText('暂无规则')).toBeTruthy();
    expect((screen.getByRole('textbox', { name: '规则目标' }) as HTMLInputElement).value).toBe('boom');
  });
  it('saves nothing before the rules are read, nor after their read failed', async () => {
    // The first read waits until answered; later ones (before each save) do not.
    let answer: (() => void) | null = null;
    const first = new Promise<void>((resolve) => (answer = resolve));
    serve(fake, {
      permissions_get: async () => {
        await first;
        return { path: '/home/u/.gemini/settings.json', ...structuredClone(perms) };
      },
    });
    await open();
    const template = screen.getByText('+ 禁止 rm -rf') as HTMLButtonElement;
    expect(template.disabled).toBe(true);
    await click(template);
    expect(callsOf(fake, 'permissions_save')).toHaveLength(0);
    await act(async () => answer!());
    await click(screen.getByText('+ 禁止 rm -rf'));
    expect(perms).toEqual({ deny: ['command(rm -rf)'], ask: ['command(git push)'], allow: [] });

    serve(fake, {
      permissions_get: () => {
        throw '设置文件无法解析';
      },
    });
    await click(screen.getByText('刷新'));
    expect(screen.getByRole('alert').textContent).toBe('设置文件无法解析');
    const target = screen.getByRole('textbox', { name: '规则目标' });
    fireEvent.change(target, { target: { value: 'ls' } });
    await act(async () => fireEvent.keyDown(target, { key: 'Enter' }));
    await click(screen.getByText('+ 放行 git status'));
    expect(callsOf(fake, 'permissions_save')).toHaveLength(1);
    expect(perms.deny).toEqual(['command(rm -rf)']);
  });
});

describe('GuardrailsPage permissions changed outside the page', () => {
  // Loaded lists, then the file as the tool and a hand edit left it: one rule
  // added in front of allow, one after deny, one taken out of ask.
  const loaded = { deny: ['command(rm -rf)'], ask: ['command(git push)', 'mcp(a/b)'], allow: ['command(git status)'] };
  const outside = {
    deny: ['command(rm -rf)', 'read_url(outside.example)'],
    ask: ['command(git push)'],
    allow: ['read_file(/outside)', 'command(git status)'],
  };
  const addLs = async () => {
    fireEvent.change(screen.getByRole('textbox', { name: '规则目标' }), { target: { value: 'ls' } });
    await click(screen.getByText('添加'));
  };

  it.each<[string, () => Promise<unknown>, Partial<typeof outside>]>([
    ['add', addLs, { allow: [...outside.allow, 'command(ls)'] }],
    ['template', () => click(screen.getByText('+ 禁止写入 .env')), { deny: [...outside.deny, 'write_file(.env)'] }],
    ['remove', () => click(bucket('allow').getByTitle('删除规则')), { allow: ['read_file(/outside)'] }],
    ['move', () => click(bucket('ask').getAllByText('移至 Allow')[0]!), { ask: [], allow: [...outside.allow, 'command(git push)'] }],
    [
      'edit',
      async () => {
        await click(bucket('deny').getByTitle('编辑规则'));
        fireEvent.change(dialog().getByRole('textbox'), { target: { value: 'command(rm -rf /)' } });
        await click(dialog().getByText('保存'));
      },
      { deny: ['command(rm -rf /)', 'read_url(outside.example)'] },
    ],
  ])('%s keeps what was written meanwhile', async (_, change, changed) => {
    perms = structuredClone(loaded);
    await open();
    perms = structuredClone(outside);
    await change();
    expect(callsOf(fake, 'permissions_save')).toEqual([{ ...outside, ...changed }]);
    expect(bucket('allow').queryByText('/outside')).toBeTruthy();
    expect(bucket('ask').queryByText('a/b')).toBeNull();
  });

  it('removes the copy that was clicked and saves nothing when the rule is already there', async () => {
    perms = { deny: [], ask: [], allow: ['command(ls)', 'command(a)', 'command(ls)'] };
    await open();
    perms = { deny: ['write_file(.env)'], ask: [], allow: ['command(ls)', 'command(a)', 'command(ls)', 'command(b)'] };
    await click(bucket('allow').getAllByTitle('删除规则')[2]!);
    expect(perms.allow).toEqual(['command(ls)', 'command(a)', 'command(b)']);
    await click(screen.getByText('+ 禁止写入 .env'));
    expect(callsOf(fake, 'permissions_save')).toHaveLength(1);
    expect(bucket('deny').getByText('.env')).toBeTruthy();
  });

  it('saves nothing when the lists cannot be read again', async () => {
    await open();
    serve(fake, {
      permissions_get: () => {
        throw 'settings.json 解析失败: line 1';
      },
    });
    await addLs();
    expect(callsOf(fake, 'permissions_save')).toHaveLength(0);
    expect(screen.getByRole('alert').textContent).toBe('settings.json 解析失败: line 1');
    expect((screen.getByRole('textbox', { name: '规则目标' }) as HTMLInputElement).value).toBe('ls');
    expect(bucket('ask').getByText('git push')).toBeTruthy();
  });
});

describe('GuardrailsPage hooks', () => {
  const showHooks = () => click(screen.getByText('钩子（Hooks）'));

  it('creates a project hook from the quick form, edits its JSON and deletes it', async () => {
    await open('/work/b');
    await showHooks();
    expect(callsOf(fake, 'hooks_list')).toEqual([{ projectPath: '/work/b' }]);
    const project = () => within(screen.getByTestId('hooks-project'));
    expect(project().getByText('/work/b/.agents/hooks.json')).toBeTruthy();
    expect(project().getByText('暂无配置的 Hook')).toBeTruthy();

    await click(project().getByText('新建 Hook'));
    expect(dialog().getByText('新建 项目级 Hook')).toBeTruthy();
    fireEvent.change(dialog().getByPlaceholderText('例如 post-write-linter'), { target: { value: 'post-write-linter' } });
    expect((dialog().getByPlaceholderText('例如 write_file|edit_file 或 run_command') as HTMLInputElement).value).toBe('write_file');
    fireEvent.change(dialog().getByRole('spinbutton'), { target: { value: 'x' } });
    await click(dialog().getByText('保存'));
    const saved = callsOf(fake, 'hooks_save')[0]!;
    expect(saved).toMatchObject({ scope: 'project', projectPath: '/work/b', name: 'post-write-linter', create: true });
    expect(JSON.parse(saved.rawJson as string)).toEqual({
      enabled: true,
      PostToolUse: [{ matcher: 'write_file', hooks: [{ type: 'command', command: './scripts/lint.sh', timeout: 10 }] }],
    });
    const row = () => within(screen.getByTestId('hook-project-post-write-linter'));
    expect(row().getByText('PostToolUse')).toBeTruthy();

    await click(row().getByRole('switch'));
    expect(callsOf(fake, 'hooks_set_enabled')).toEqual([{ scope: 'project', projectPath: '/work/b', name: 'post-write-linter', enabled: false }]);
    expect(row().getByText('已停用')).toBeTruthy();

    await click(row().getByText('编辑'));
    expect(dialog().getByText('编辑 项目级 Hook')).toBeTruthy();
    const raw = dialog().getByRole('textbox', { name: 'Hook 定义 JSON' }) as HTMLTextAreaElement;
    expect(raw.value).toBe(saved.rawJson);
    fireEvent.change(raw, { target: { value: '{"enabled":true,"Stop":[]}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'hooks_save')[1]).toMatchObject({ name: 'post-write-linter', create: false });
    expect(row().getByText('Stop')).toBeTruthy();

    // A second "新建" under the same name is refused and keeps what was typed.
    await click(project().getByText('新建 Hook'));
    fireEvent.change(dialog().getByPlaceholderText('例如 post-write-linter'), { target: { value: 'post-write-linter' } });
    fireEvent.change(dialog().getByPlaceholderText('例如 ./scripts/lint.sh'), { target: { value: './other.sh' } });
    await click(dialog().getByText('保存'));
    expect(dialog().getByRole('alert').textContent).toBe('已存在同名 Hook「post-write-linter」');
    expect((dialog().getByPlaceholderText('例如 post-write-linter') as HTMLInputElement).value).toBe('post-write-linter');
    expect((dialog().getByPlaceholderText('例如 ./scripts/lint.sh') as HTMLInputElement).value).toBe('./other.sh');
    await click(dialog().getByText('取消'));
    expect(row().getByText('Stop')).toBeTruthy();

    await click(row().getByText('删除'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确认从 项目级 hooks.json 中移除「post-write-linter」吗？');
    await click(dialog().getByText('删除'));
    expect(callsOf(fake, 'hooks_delete')).toEqual([{ scope: 'project', projectPath: '/work/b', name: 'post-write-linter' }]);
    expect(project().getByText('暂无配置的 Hook')).toBeTruthy();
  });

  it.each([
    ['"重新载入" shows what the tool wrote', '重新载入', '{"enabled":true,"Stop":[]}', 0],
    ['saving again writes the draft over it', '保存', null, 1],
  ])('a hook the tool changed while it was edited is not overwritten; %s', async (_what, then, reloaded, saves) => {
    hooks.push({ scope: 'project', name: 'lint', enabled: true, readonly: false, events: ['PostToolUse'], rawJson: '{"enabled":true,"PostToolUse":[]}' });
    await open('/work/b');
    await showHooks();
    await click(within(screen.getByTestId('hook-project-lint')).getByText('编辑'));
    Object.assign(hooks.at(-1)!, { rawJson: '{"enabled":true,"Stop":[]}', events: ['Stop'] });
    const raw = () => dialog().getByRole('textbox', { name: 'Hook 定义 JSON' }) as HTMLTextAreaElement;
    fireEvent.change(raw(), { target: { value: '{"enabled":false}' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'hooks_save')).toEqual([]);
    expect(dialog().getByRole('alert').textContent).toContain('该 Hook 在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。');
    expect(raw().value).toBe('{"enabled":false}');

    await click(dialog().getByText(then));
    expect(callsOf(fake, 'hooks_save')).toEqual(
      saves ? [{ scope: 'project', projectPath: '/work/b', name: 'lint', rawJson: '{"enabled":false}', create: false }] : [],
    );
    if (reloaded) expect([raw().value, dialog().queryByRole('alert')]).toEqual([reloaded, null]);
    else expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('fills the raw JSON from the quick form and shows a refusal in the editor', async () => {
    await open();
    await showHooks();
    await click(within(screen.getByTestId('hooks-global')).getByText('新建 Hook'));
    fireEvent.change(dialog().getByRole('combobox'), { target: { value: 'Stop' } });
    expect(dialog().queryByPlaceholderText('例如 write_file|edit_file 或 run_command')).toBeNull();
    await click(dialog().getByText('原始 JSON'));
    const raw = dialog().getByRole('textbox', { name: 'Hook 定义 JSON' }) as HTMLTextAreaElement;
    expect(JSON.parse(raw.value)).toEqual({ enabled: true, Stop: [{ type: 'command', command: './scripts/lint.sh', timeout: 10 }] });
    fireEvent.change(dialog().getByPlaceholderText('例如 post-write-linter'), { target: { value: 'kovra-hook' } });
    await click(dialog().getByText('保存'));
    expect(dialog().getByRole('alert').textContent).toBe('kovra-hook 为保留名称');
  });

  it('lets the read-only status hook be viewed only', async () => {
    await open();
    await showHooks();
    const row = within(screen.getByTestId('hook-global-kovra-hook'));
    expect(row.getByText('KOVRA 内置状态探针（只读）')).toBeTruthy();
    expect((row.getByRole('switch') as HTMLButtonElement).disabled).toBe(true);
    expect(row.getByRole('switch').getAttribute('title')).toBe('KOVRA 内置探针请在设置页启停');
    expect(row.queryByText('编辑')).toBeNull();
    expect(row.queryByText('删除')).toBeNull();
    await click(row.getByText('查看 JSON'));
    expect(dialog().getByText('只读查看 · kovra-hook')).toBeTruthy();
    expect(dialog().getByText('{"enabled":true}')).toBeTruthy();
  });

  it('starts with the first project without a current one and reloads on a project change', async () => {
    await open();
    await showHooks();
    expect(callsOf(fake, 'hooks_list')).toEqual([{ projectPath: '/work/a' }]);
    fireEvent.change(within(screen.getByTestId('hooks-project')).getByRole('combobox'), { target: { value: '/work/b' } });
    await act(async () => {});
    expect(callsOf(fake, 'hooks_list')[1]).toEqual({ projectPath: '/work/b' });
  });
});
