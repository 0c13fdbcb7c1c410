import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Config, RuleCategory, RuleItem } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { filterRules, RulesPage, ruleSavable } from './RulesPage';
import { testConfig } from '../test/testConfig';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let stored: Config;

beforeEach(() => {
  fake = new FakeTransport();
  stored = testConfig();
  serve(fake, {
    save_rule: ({ item }: { item: RuleItem }) => {
      const rules = stored.rules.some((r) => r.id === item.id) ? stored.rules.map((r) => (r.id === item.id ? item : r)) : [...stored.rules, item];
      return (stored = { ...stored, rules });
    },
    delete_rule: ({ id }) => (stored = { ...stored, rules: stored.rules.filter((r) => r.id !== id) }),
    save_rule_category: ({ category }: { category: RuleCategory }) => {
      const cats = stored.ruleCategories.some((c) => c.id === category.id)
        ? stored.ruleCategories.map((c) => (c.id === category.id ? category : c))
        : [...stored.ruleCategories, category];
      return (stored = { ...stored, ruleCategories: cats });
    },
    delete_rule_category: ({ id }) => (stored = { ...stored, ruleCategories: stored.ruleCategories.filter((c) => c.id !== id) }),
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

function open() {
  function Host() {
    const [config, setConfig] = useState(stored);
    return <RulesPage config={config} onConfigChange={setConfig} />;
  }
  render(<Host />);
}

const click = (el: HTMLElement) => act(async () => fireEvent.click(el));
const dialog = () => within(screen.getByRole('dialog'));
const rule = (over: Partial<RuleItem>): RuleItem => ({
  id: 'r1',
  name: 'n',
  content: 'c',
  categoryId: null,
  globs: '',
  description: '',
  updatedAt: 0,
  trigger: 'always_on',
  ...over,
});

describe('rule rules', () => {
  it.each([
    [rule({}), true],
    [rule({ name: ' ' }), false],
    [rule({ content: '' }), false],
    [rule({ trigger: 'model_decision' }), false],
    [rule({ trigger: 'model_decision', description: 'when' }), true],
    [rule({ trigger: 'glob' }), false],
    [rule({ trigger: 'glob', globs: '*.ps1' }), true],
    [rule({ trigger: '' }), true],
  ])('%# savable: %j', (r, ok) => {
    expect(ruleSavable(r)).toBe(ok);
  });

  it('filters by category and text; a rule without category only under all', () => {
    const rules = [rule({ id: 'a', name: 'SQL 迁移' }), rule({ id: 'b', categoryId: 'db', content: 'use migrations' }), rule({ id: 'c', categoryId: 'ui', description: 'Migration notes' })];
    expect(filterRules(rules, '', '').map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(filterRules(rules, 'db', '').map((r) => r.id)).toEqual(['b']);
    expect(filterRules(rules, '', 'MIGRAT').map((r) => r.id)).toEqual(['b', 'c']);
    expect(filterRules(rules, 'ui', '迁移').map((r) => r.id)).toEqual([]);
  });
});

describe('RulesPage', () => {
  it('creates a glob rule, edits it and deletes it', async () => {
    open();
    expect(screen.getByText('没有规则')).toBeTruthy();
    await click(screen.getByText('新建规则'));
    expect(dialog().getByText('新建规则')).toBeTruthy();
    const save = dialog().getByText('保存') as HTMLButtonElement;
    fireEvent.change(dialog().getByRole('textbox', { name: /名称/ }), { target: { value: ' PowerShell 规范 ' } });
    fireEvent.change(dialog().getByRole('textbox', { name: /规则正文/ }), { target: { value: '使用 4 空格缩进\n' } });
    expect(save.disabled).toBe(false);
    fireEvent.change(dialog().getByRole('combobox', { name: '触发模式（trigger）' }), { target: { value: 'glob' } });
    expect(save.disabled).toBe(true);
    const globs = dialog().getByPlaceholderText('例如：*.ps1, scripts/**/*.ps1');
    fireEvent.change(globs, { target: { value: ' *.ps1 ' } });
    expect(save.disabled).toBe(false);
    await click(save);
    const item = callsOf(fake, 'save_rule')[0]!.item as RuleItem;
    expect(item).toMatchObject({ name: 'PowerShell 规范', content: '使用 4 空格缩进\n', globs: '*.ps1', description: '', categoryId: null, trigger: 'glob', updatedAt: 0 });
    expect(item.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(screen.queryByRole('dialog')).toBeNull();
    const row = within(screen.getByTestId(`rule-${item.id}`));
    expect(row.getByText('未分类')).toBeTruthy();
    expect(row.getByText('glob')).toBeTruthy();
    expect(row.getByText('*.ps1')).toBeTruthy();

    await click(row.getByText('编辑'));
    expect(dialog().getByText('编辑规则')).toBeTruthy();
    fireEvent.change(dialog().getByRole('combobox', { name: '触发模式（trigger）' }), { target: { value: 'model_decision' } });
    expect(dialog().queryByPlaceholderText('例如：*.ps1, scripts/**/*.ps1')).toBeNull();
    expect(dialog().getByText('触发描述（description · model_decision 模式必填）')).toBeTruthy();
    expect((dialog().getByText('保存') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(dialog().getByPlaceholderText('简述何时加载本规则，例如：当修改数据库迁移或 schema 文件时阅读'), { target: { value: '改脚本时' } });
    await click(dialog().getByText('保存'));
    expect(callsOf(fake, 'save_rule')[1]!.item).toMatchObject({ id: item.id, trigger: 'model_decision', description: '改脚本时' });
    expect(screen.getByText('[改脚本时] 使用 4 空格缩进', { normalizer: (s) => s.trim() })).toBeTruthy();

    await click(within(screen.getByTestId(`rule-${item.id}`)).getByText('删除'));
    expect(document.querySelector('.confirm-message')!.textContent).toBe('确定删除规则「PowerShell 规范」？\n已注入到项目 .agents/rules/ 中的副本不会被删除。');
    await click(dialog().getByText('删除'));
    expect(callsOf(fake, 'delete_rule')).toEqual([{ id: item.id }]);
    expect(screen.getByText('没有规则')).toBeTruthy();
  });

  it('switching a glob rule to always_on hides the globs and allows saving', async () => {
    open();
    await click(screen.getByText('新建规则'));
    fireEvent.change(dialog().getByRole('textbox', { name: /名称/ }), { target: { value: 'x' } });
    fireEvent.change(dialog().getByRole('textbox', { name: /规则正文/ }), { target: { value: 'y' } });
    fireEvent.change(dialog().getByRole('combobox', { name: '触发模式（trigger）' }), { target: { value: 'glob' } });
    expect((dialog().getByText('保存') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(dialog().getByRole('combobox', { name: '触发模式（trigger）' }), { target: { value: 'always_on' } });
    expect(dialog().queryByText(/匹配路径通配符/)).toBeNull();
    expect((dialog().getByText('保存') as HTMLButtonElement).disabled).toBe(false);
  });

  it('adds, renames, moves and deletes categories', async () => {
    stored = testConfig({ ruleCategories: [] });
    open();
    await click(screen.getByText('管理分类'));
    expect(dialog().getByText('还没有分类')).toBeTruthy();
    const input = dialog().getByPlaceholderText('新分类名称');
    fireEvent.change(input, { target: { value: '  ' } });
    await click(dialog().getByText('添加'));
    expect(callsOf(fake, 'save_rule_category')).toHaveLength(0);
    fireEvent.change(input, { target: { value: ' 后端 ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    fireEvent.change(input, { target: { value: '前端' } });
    await click(dialog().getByText('添加'));
    const [first, second] = callsOf(fake, 'save_rule_category').map((a) => a!.category as RuleCategory);
    expect(first).toMatchObject({ name: '后端', order: 1 });
    expect(second).toMatchObject({ name: '前端', order: 2 });

    const rows = () => dialog().getAllByTestId(/^category-/);
    expect((within(rows()[0]).getByText('上移') as HTMLButtonElement).disabled).toBe(true);
    expect((within(rows()[1]).getByText('下移') as HTMLButtonElement).disabled).toBe(true);
    await click(within(rows()[1]).getByText('上移'));
    expect(callsOf(fake, 'save_rule_category').slice(2).map((a) => a!.category)).toEqual([
      { ...second, order: 1 },
      { ...first, order: 2 },
    ]);
    expect(rows().map((r) => (within(r).getByRole('textbox') as HTMLInputElement).value)).toEqual(['前端', '后端']);

    const name = within(rows()[0]).getByRole('textbox');
    fireEvent.change(name, { target: { value: 'Web 前端' } });
    await act(async () => fireEvent.blur(name));
    expect(callsOf(fake, 'save_rule_category')[4]!.category).toMatchObject({ id: second.id, name: 'Web 前端' });

    await click(within(rows()[1]).getByTitle('删除分类（其下条目归入未分类）'));
    expect(callsOf(fake, 'delete_rule_category')).toEqual([{ id: first.id }]);
    expect(rows()).toHaveLength(1);
    await click(dialog().getByText('完成'));
    expect(screen.getByRole('combobox', { name: '分类筛选' }).textContent).toBe('全部分类Web 前端');
  });
});
