import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { existingSkillName, SkillsPage, type Skill } from './SkillsPage';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let skills: Skill[];

beforeEach(() => {
  fake = new FakeTransport();
  skills = [];
  serve(fake, {
    skills_list: () => skills.map((s) => ({ ...s })),
    skills_save: (a) => {
      const path = a.scope === 'global' ? `/home/u/.gemini/config/skills/${a.name}/SKILL.md` : `${a.projectPath}/.agents/skills/${a.name}/SKILL.md`;
      const existing = skills.find((s) => s.scope === a.scope && s.name === a.name);
      if (existing && a.create) throw `已存在同名 Skill「${a.name}」`;
      if (existing) Object.assign(existing, { description: a.description, body: a.body });
      else skills.push({ scope: a.scope, name: a.name, description: a.description, body: a.body, enabled: true, path, assetDirs: [] });
      return null;
    },
    skills_delete: (a) => {
      skills = skills.filter((s) => !(s.scope === a.scope && s.name === a.name));
      return null;
    },
    skills_set_enabled: (a) => {
      const s = skills.find((x) => x.scope === a.scope && x.name === a.name)!;
      s.enabled = a.enabled;
      return null;
    },
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const projects = [{ path: '/work/app', name: 'app' }];

async function open(withProject = true) {
  render(<SkillsPage config={testConfig({ projects: withProject ? projects : [] })} />);
  await act(async () => {});
}

const section = (scope: 'global' | 'project') => within(screen.getByTestId(`skills-${scope}`));
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));

describe('SkillsPage', () => {
  it('creates, edits and deletes a global skill', async () => {
    await open();
    expect(callsOf(fake, 'skills_list')[0]).toEqual({ projectPath: '/work/app' });
    expect(section('global').getByText('暂无 Skill')).toBeTruthy();

    await click(section('global').getByText('新建'));
    expect(screen.getByText('新建全局 Skill')).toBeTruthy();
    const save = screen.getByText('保存') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('例如 release-check'), { target: { value: ' release-check ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用'), { target: { value: ' 发版前使用 ' } });
    fireEvent.change(screen.getByRole('textbox', { name: /技能指令正文/ }), { target: { value: '  # 步骤\n' } });
    await click(save);
    expect(callsOf(fake, 'skills_save')).toEqual([
      { scope: 'global', projectPath: null, name: 'release-check', description: '发版前使用', body: '  # 步骤\n', create: true },
    ]);
    expect(screen.queryByText('新建全局 Skill')).toBeNull();
    const row = within(screen.getByTestId('skill-global-release-check'));
    expect(row.getByText('/release-check')).toBeTruthy();
    expect(row.getByText('发版前使用')).toBeTruthy();

    await click(row.getByTitle('编辑 SKILL.md'));
    expect(screen.getByText('编辑 Skill：/release-check')).toBeTruthy();
    expect((screen.getByPlaceholderText('例如 release-check') as HTMLInputElement).disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用'), { target: { value: '发版核验' } });
    await click(screen.getByText('保存'));
    expect(callsOf(fake, 'skills_save')[1]).toMatchObject({ name: 'release-check', description: '发版核验', create: false });
    expect(screen.getByText('发版核验')).toBeTruthy();

    // "新建" under the same name is refused; the dialog keeps what was typed.
    await click(section('global').getByText('新建'));
    fireEvent.change(screen.getByPlaceholderText('例如 release-check'), { target: { value: 'release-check' } });
    fireEvent.change(screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用'), { target: { value: '另一个' } });
    await click(screen.getByText('保存'));
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toBe('已存在同名 Skill「release-check」');
    expect((screen.getByPlaceholderText('例如 release-check') as HTMLInputElement).value).toBe('release-check');
    expect((screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用') as HTMLInputElement).value).toBe('另一个');
    await click(screen.getByText('取消'));
    expect(screen.getByText('发版核验')).toBeTruthy();

    await click(within(screen.getByTestId('skill-global-release-check')).getByTitle('删除整个 Skill 文件夹'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe(
      '确定删除「release-check」及其目录下全部附属文件？\n/home/u/.gemini/config/skills/release-check/SKILL.md',
    );
    await click(within(screen.getByRole('dialog')).getByText('删除'));
    expect(callsOf(fake, 'skills_delete')).toEqual([{ scope: 'global', projectPath: null, name: 'release-check' }]);
    expect(section('global').getByText('暂无 Skill')).toBeTruthy();
  });

  it.each([
    ['"重新载入" shows what the tool wrote', '重新载入', { description: '旧描述', body: '工具写的步骤' }, []],
    [
      'saving again writes the draft over it',
      '保存',
      null,
      [{ scope: 'global', projectPath: null, name: 'release-check', description: '我的描述', body: '旧步骤', create: false }],
    ],
  ])('a skill the tool changed while it was edited is not overwritten; %s', async (_what, then, reloaded, saves) => {
    skills = [{ scope: 'global', name: 'release-check', description: '旧描述', body: '旧步骤', enabled: true, path: '/s/SKILL.md', assetDirs: [] }];
    await open();
    await click(within(screen.getByTestId('skill-global-release-check')).getByTitle('编辑 SKILL.md'));
    skills[0].body = '工具写的步骤';
    const description = () => screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用') as HTMLInputElement;
    const body = () => screen.getByRole('textbox', { name: /技能指令正文/ }) as HTMLTextAreaElement;
    fireEvent.change(description(), { target: { value: '我的描述' } });
    await click(screen.getByText('保存'));
    expect(callsOf(fake, 'skills_save')).toEqual([]);
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toContain(
      '该技能在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。',
    );
    expect([description().value, body().value]).toEqual(['我的描述', '旧步骤']);

    await click(screen.getByText(then));
    expect(callsOf(fake, 'skills_save')).toEqual(saves);
    if (reloaded) expect([description().value, body().value, screen.queryByRole('alert')]).toEqual([reloaded.description, reloaded.body, null]);
    else expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('creates a project skill in the current project and shows its folder', async () => {
    await open();
    expect(section('project').getByText('/work/app/.agents/skills · 可随仓库共享')).toBeTruthy();
    await click(section('project').getByText('新建'));
    expect(screen.getByText('新建项目 Skill')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('例如 release-check'), { target: { value: 'lint' } });
    fireEvent.change(screen.getByPlaceholderText('例如：发版前执行版本号对齐、编译检查与变更清单核验时使用'), { target: { value: 'd' } });
    await click(screen.getByText('保存'));
    expect(callsOf(fake, 'skills_save')[0]).toMatchObject({ scope: 'project', projectPath: '/work/app' });
  });

  it('disables the project section without projects', async () => {
    await open(false);
    expect(callsOf(fake, 'skills_list')[0]).toEqual({ projectPath: null });
    expect(section('project').getByText('请先在左侧添加项目')).toBeTruthy();
    expect((section('project').getByText('新建') as HTMLButtonElement).disabled).toBe(true);
    expect((section('project').getByText('导入目录') as HTMLButtonElement).disabled).toBe(true);
  });

  it('marks a global skill overridden only by an enabled project skill of the same name', async () => {
    skills = [
      { scope: 'global', name: 'lint', description: '', body: '', enabled: true, path: '/g/lint/SKILL.md', assetDirs: ['scripts', 'references'] },
      { scope: 'project', name: 'lint', description: 'p', body: '', enabled: true, path: '/p/lint/SKILL.md' },
    ];
    await open();
    const global = within(screen.getByTestId('skill-global-lint'));
    expect(global.getByText('被项目级覆盖')).toBeTruthy();
    expect(global.getByText('（缺少描述）')).toBeTruthy();
    expect(global.getByTitle('附属资源目录：scripts, references').textContent).toBe('scripts · references');

    await click(within(screen.getByTestId('skill-project-lint')).getByRole('switch'));
    expect(callsOf(fake, 'skills_set_enabled')).toEqual([{ scope: 'project', projectPath: '/work/app', name: 'lint', enabled: false }]);
    expect(within(screen.getByTestId('skill-project-lint')).getByText('已停用')).toBeTruthy();
    expect(within(screen.getByTestId('skill-global-lint')).queryByText('被项目级覆盖')).toBeNull();
  });

  it('filters by name, description or body ignoring case', async () => {
    skills = [
      { scope: 'global', name: 'alpha', description: 'Deploy helper', body: '', enabled: true, path: '/a' },
      { scope: 'global', name: 'beta', description: '', body: 'uses DOCKER', enabled: true, path: '/b' },
    ];
    await open();
    fireEvent.change(screen.getByPlaceholderText('搜索技能名称、描述或正文'), { target: { value: 'docker' } });
    expect(screen.queryByTestId('skill-global-alpha')).toBeNull();
    expect(screen.getByTestId('skill-global-beta')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('搜索技能名称、描述或正文'), { target: { value: 'DEPLOY' } });
    expect(screen.getByTestId('skill-global-alpha')).toBeTruthy();
  });

  it('asks before overwriting an existing skill on import; declining changes nothing', async () => {
    let imports = 0;
    serve(fake, {
      'plugin:dialog|open': () => '/tmp/src/release-check',
      skills_import_dir: (a) => {
        imports++;
        if (!a.overwrite) throw 'EXISTS:release-check';
        return { name: 'release-check', assetDirs: ['scripts', 'references'] };
      },
    });
    await open();
    await click(section('global').getByText('导入目录'));
    expect(fake.calls.find((c) => c.cmd === 'plugin:dialog|open')!.args).toMatchObject({ directory: true, title: '选择包含 SKILL.md 的 Skill 目录' });
    expect(screen.getByText('覆盖同名 Skill')).toBeTruthy();
    expect(screen.getByText('目标目录已存在「/release-check」。继续导入将用新目录完整覆盖原 SKILL.md 及附属资源，是否继续？')).toBeTruthy();
    await click(screen.getByText('取消'));
    expect(imports).toBe(1);
    expect(screen.queryByRole('alert')).toBeNull();

    await click(section('global').getByText('导入目录'));
    await click(screen.getByText('覆盖导入'));
    expect(callsOf(fake, 'skills_import_dir')).toEqual([
      { scope: 'global', projectPath: null, srcDir: '/tmp/src/release-check', overwrite: false },
      { scope: 'global', projectPath: null, srcDir: '/tmp/src/release-check', overwrite: false },
      { scope: 'global', projectPath: null, srcDir: '/tmp/src/release-check', overwrite: true },
    ]);
    expect(screen.getByText('已导入技能「/release-check」（含 scripts / references）。正在进行的会话可执行 /skills reload 立即生效。')).toBeTruthy();
  });

  it('says when the folder dialog cannot open', async () => {
    serve(fake, {
      'plugin:dialog|open': () => {
        throw 'not allowed';
      },
    });
    await open();
    await click(section('global').getByText('导入目录'));
    expect(screen.getByRole('alert').textContent).toBe('当前预览环境不支持系统目录选择器，请在桌面客户端中使用');
  });

  it.each([
    ['EXISTS:release-check', 'release-check'],
    ['导入失败：EXISTS:a1-b2 已存在', 'a1-b2'],
    ['EXISTS:', null],
    ['目录不存在', null],
  ])('reads the existing name from %j', (text, name) => {
    expect(existingSkillName(text)).toBe(name);
  });
});
