import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RuleItem } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { lineCount, ProjectRulesView, type InjectedRule } from './ProjectRulesView';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let injected: InjectedRule[];
let files: Record<string, string>;
let agentsMd: string;

const library: RuleItem[] = [
  { id: 'r-a', name: 'SQL 规范', content: 'use migrations\n', categoryId: null, globs: '', description: '', updatedAt: 0, trigger: 'always_on' },
  { id: 'r-b', name: 'UI 规范', content: 'new text', categoryId: null, globs: '', description: '', updatedAt: 0, trigger: 'manual' },
  { id: 'r-c', name: 'Docs', content: 'docs', categoryId: null, globs: '', description: '', updatedAt: 0, trigger: 'always_on' },
];

beforeEach(() => {
  fake = new FakeTransport();
  injected = [
    { slug: 'sql', enabled: true, trigger: 'always_on', globs: '', description: '数据库' },
    { slug: 'ui', enabled: false, trigger: '', globs: '*.tsx', description: '' },
  ];
  files = { sql: '  use migrations  ', ui: 'old text' };
  agentsMd = '# 项目\n规则';
  serve(fake, {
    list_injected_rules: () => injected.map((r) => ({ ...r })),
    read_agentsmd: () => agentsMd,
    read_injected_rule: ({ slug }) => {
      if (!(slug in files)) throw '文件不存在';
      return files[slug];
    },
    set_rule_enabled: ({ slug, enabled }) => {
      injected.find((r) => r.slug === slug)!.enabled = enabled;
      return null;
    },
    remove_injected_rule: ({ slug }) => {
      injected = injected.filter((r) => r.slug !== slug);
      return null;
    },
    write_agentsmd: ({ content }) => {
      agentsMd = content;
      return null;
    },
    rule_slug: ({ name }) => ({ 'SQL 规范': 'sql', 'UI 规范': 'ui', Docs: 'docs' })[name as string],
    inject_rule: ({ ruleId }) => {
      injected.push({ slug: ruleId === 'r-c' ? 'docs' : 'x', enabled: true, trigger: 'always_on', globs: '', description: '' });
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

async function open(rules = library) {
  render(<ProjectRulesView projectPath="/work/app" config={testConfig({ rules })} />);
  await act(async () => {});
}
const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const editor = () => screen.getByRole('textbox', { name: 'AGENTS.md' }) as HTMLTextAreaElement;

describe('ProjectRulesView', () => {
  it.each([
    ['', 0],
    ['a', 1],
    ['a\n', 2],
    ['a\nb\nc', 3],
  ])('counts the lines of %j as %i', (text, n) => {
    expect(lineCount(text)).toBe(n);
  });

  it('lists the injected rules, switches one and removes one', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await open();
    expect(screen.getByText('2 条 · 1 条已启用')).toBeTruthy();
    const ui = within(screen.getByTestId('injected-ui'));
    expect(ui.getByText('always_on')).toBeTruthy();
    expect(ui.getByText('.agents/rules/.disabled/ui.md')).toBeTruthy();
    expect(within(screen.getByTestId('injected-sql')).getByText('数据库 · .agents/rules/sql.md')).toBeTruthy();

    await click(ui.getByRole('switch'));
    expect(callsOf(fake, 'set_rule_enabled')).toEqual([{ projectPath: '/work/app', slug: 'ui', enabled: true }]);
    expect(screen.getByText('2 条 · 2 条已启用')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('规则启停已切换，对新开的会话生效');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3600);
    });
    expect(screen.queryByRole('status')).toBeNull();

    await click(screen.getByRole('button', { name: '移除规则 sql' }));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('将删除项目内的规则文件 sql.md。\n全局规则库中的模板不受影响。');
    await click(within(screen.getByRole('dialog')).getByText('移除'));
    expect(callsOf(fake, 'remove_injected_rule')).toEqual([{ projectPath: '/work/app', slug: 'sql' }]);
    expect(screen.queryByTestId('injected-sql')).toBeNull();
  });

  it('reads a rule file once for the inline view, one rule open at a time', async () => {
    files.ui = '';
    await open();
    await click(within(screen.getByTestId('injected-sql')).getByText('查看'));
    expect(screen.getByTestId('injected-text').textContent).toBe('  use migrations  ');
    await click(within(screen.getByTestId('injected-ui')).getByText('查看'));
    expect(screen.getAllByTestId('injected-text')).toHaveLength(1);
    expect(screen.getByTestId('injected-text').textContent).toBe('（规则内容为空）');
    await click(within(screen.getByTestId('injected-sql')).getByText('查看'));
    await click(within(screen.getByTestId('injected-sql')).getByText('收起'));
    expect(screen.queryByTestId('injected-text')).toBeNull();
    expect(callsOf(fake, 'read_injected_rule')).toEqual([
      { projectPath: '/work/app', slug: 'sql' },
      { projectPath: '/work/app', slug: 'ui' },
    ]);
  });

  it('edits AGENTS.md, saves with Ctrl+S and discards an unsaved draft on reload', async () => {
    await open();
    expect(editor().value).toBe('# 项目\n规则');
    expect(screen.getByText('已同步')).toBeTruthy();
    expect(screen.getByText('2 行 · 7 字')).toBeTruthy();
    fireEvent.change(editor(), { target: { value: '# 项目\n规则\n更多' } });
    expect(screen.getByText('未保存')).toBeTruthy();
    expect(screen.getByText('3 行 · 10 字')).toBeTruthy();
    await act(async () => fireEvent.keyDown(editor(), { key: 's', ctrlKey: true }));
    expect(callsOf(fake, 'write_agentsmd')).toEqual([{ projectPath: '/work/app', content: '# 项目\n规则\n更多' }]);
    expect(screen.getByText('已同步')).toBeTruthy();
    expect(screen.getByText('AGENTS.md 已保存，对新开的会话生效')).toBeTruthy();

    fireEvent.change(editor(), { target: { value: 'draft' } });
    fireEvent.click(screen.getByText('还原'));
    expect(editor().value).toBe('# 项目\n规则\n更多');
    fireEvent.change(editor(), { target: { value: 'draft' } });
    await click(screen.getByTitle('刷新规则与 AGENTS.md'));
    expect(editor().value).toBe('# 项目\n规则\n更多');
    expect(screen.queryByText('还原')).toBeNull();
  });

  describe('AGENTS.md changed outside the page', () => {
    const edit = async (text: string) => {
      fireEvent.change(editor(), { target: { value: text } });
      await click(screen.getByText('保存'));
    };

    it('writes nothing over text written meanwhile, shows it on 还原 and overwrites on a second save', async () => {
      await open();
      agentsMd = '# 项目\n规则\n工具写入';
      await edit('# 项目\n规则\n我的');
      expect(callsOf(fake, 'write_agentsmd')).toHaveLength(0);
      expect(agentsMd).toBe('# 项目\n规则\n工具写入');
      expect(screen.getByRole('alert').textContent).toContain('已被外部修改');
      expect(editor().value).toBe('# 项目\n规则\n我的');
      expect(screen.getByText('未保存')).toBeTruthy();

      await click(screen.getByText('保存'));
      expect(agentsMd).toBe('# 项目\n规则\n我的');
      expect(screen.getByText('AGENTS.md 已保存，对新开的会话生效')).toBeTruthy();
      expect(screen.queryByRole('alert')).toBeNull();

      agentsMd = '外部';
      await edit('草稿');
      fireEvent.click(screen.getByText('还原'));
      expect(editor().value).toBe('外部');
    });

    it('writes nothing when the file already holds the draft', async () => {
      await open();
      agentsMd = '# 项目\n规则\n同样';
      await edit('# 项目\n规则\n同样');
      expect(callsOf(fake, 'write_agentsmd')).toHaveLength(0);
      expect(screen.getByText('已同步')).toBeTruthy();
    });

    it('writes nothing when the file cannot be read again', async () => {
      await open();
      serve(fake, {
        read_agentsmd: () => {
          throw '读取 AGENTS.md 失败: 权限不足';
        },
      });
      await edit('新的');
      expect(callsOf(fake, 'write_agentsmd')).toHaveLength(0);
      expect(screen.getByRole('alert').textContent).toBe('读取 AGENTS.md 失败: 权限不足');
      expect(editor().value).toBe('新的');
      expect(screen.getByText('未保存')).toBeTruthy();
    });
  });

  it('previews the draft as sanitised Markdown', async () => {
    await open();
    fireEvent.change(editor(), { target: { value: '**粗体**\n<img src=x onerror="alert(1)"><script>bad()</script>' } });
    fireEvent.click(within(screen.getByRole('group', { name: 'AGENTS.md 视图' })).getByText('预览'));
    const preview = screen.getByTestId('agentsmd-preview');
    expect(preview.querySelector('strong')!.textContent).toBe('粗体');
    expect(preview.querySelector('script')).toBeNull();
    expect(preview.querySelector('img')!.hasAttribute('onerror')).toBe(false);
    fireEvent.click(within(screen.getByRole('group', { name: 'AGENTS.md 视图' })).getByText('编辑'));
    fireEvent.change(editor(), { target: { value: '' } });
    fireEvent.click(within(screen.getByRole('group', { name: 'AGENTS.md 视图' })).getByText('预览'));
    expect(screen.getByText('（AGENTS.md 当前为空）')).toBeTruthy();
  });

  it('injects from the library, telling injected, changed and new rules apart', async () => {
    await open();
    await click(screen.getByText('从规则库注入'));
    await act(async () => {});
    expect(callsOf(fake, 'rule_slug')).toEqual([{ name: 'SQL 规范' }, { name: 'UI 规范' }, { name: 'Docs' }]);
    expect(within(screen.getByTestId('inject-r-a')).getByText('已注入')).toBeTruthy();
    expect(within(screen.getByTestId('inject-r-a')).getByText('重新注入')).toBeTruthy();
    expect(within(screen.getByTestId('inject-r-b')).getByText('已注入·内容有更新')).toBeTruthy();
    expect(within(screen.getByTestId('inject-r-c')).queryByText(/已注入/)).toBeNull();
    await click(within(screen.getByTestId('inject-r-c')).getByText('注入'));
    expect(callsOf(fake, 'inject_rule')).toEqual([{ projectPath: '/work/app', ruleId: 'r-c' }]);
    expect(screen.queryByText('从规则库注入', { selector: '.dialog-title' })).toBeNull();
    expect(screen.getByTestId('injected-docs')).toBeTruthy();
    expect(screen.getByText('已写入 .agents/rules/，对新开的会话生效')).toBeTruthy();
  });

  it('says when the library is empty', async () => {
    await open([]);
    await click(screen.getByText('从规则库注入'));
    expect(screen.getByText('规则库为空，先到「规则库」页创建规则')).toBeTruthy();
  });
});
