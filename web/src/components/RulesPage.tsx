// The rule library page: reusable rules and their categories, stored in the
// configuration; every save replies with the new Config.
import { useState } from 'react';
import { deleteRule, deleteRuleCategory, saveRule, saveRuleCategory } from '../api/commands';
import type { Config, RuleCategory, RuleItem } from '../api/types';
import { Dialog, isConfirmingEnter, SaveCancelFooter } from '../ui/Dialog';
import { Badge, ErrorLine, attempt, randomId, useConfirmDelete } from '../ui/common';
import type { PageProps } from './pageProps';

export const TRIGGERS: [string, string][] = [
  ['always_on', '始终生效 (always_on)'],
  ['model_decision', '按需触发 (model_decision)'],
  ['glob', '文件匹配 (glob)'],
  ['manual', '手动引用 (manual)'],
];

export const triggerOf = (rule: { trigger?: string | null }) => rule.trigger || 'always_on';

export function newRule(): RuleItem {
  return { id: randomId(), name: '', content: '', categoryId: null, globs: '', description: '', updatedAt: 0, trigger: 'always_on' };
}

/** Whether the editor may save: name and content, plus the description or globs the trigger needs. */
export function ruleSavable(rule: RuleItem): boolean {
  if (!rule.name.trim() || !rule.content.trim()) return false;
  const trigger = triggerOf(rule);
  if (trigger === 'model_decision' && !rule.description.trim()) return false;
  if (trigger === 'glob' && !rule.globs.trim()) return false;
  return true;
}

/** The library filtered by category ("" for all) and search text. */
export function filterRules(rules: RuleItem[], categoryId: string, query: string): RuleItem[] {
  const q = query.trim().toLowerCase();
  return rules.filter((r) => {
    if (categoryId && r.categoryId !== categoryId) return false;
    if (!q) return true;
    return [r.name, r.content, r.description].some((t) => (t ?? '').toLowerCase().includes(q));
  });
}

const sortedCategories = (cats: RuleCategory[]) => [...cats].sort((a, b) => a.order - b.order);

export function RulesPage({ config, onConfigChange }: { config: Config; onConfigChange: (config: Config) => void }) {
  const rules = config.rules ?? [];
  const categories = sortedCategories(config.ruleCategories ?? []);
  const [category, setCategory] = useState('');
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<RuleItem | null>(null);
  const [managing, setManaging] = useState(false);
  const [error, setError] = useState('');

  const catName = (id: string | null) => categories.find((c) => c.id === id)?.name ?? '未分类';

  const save = async () => {
    if (!editing) return;
    await attempt(setError, async () => {
      const next = await saveRule({
        ...editing,
        name: editing.name.trim(),
        description: editing.description.trim(),
        globs: editing.globs.trim(),
        categoryId: editing.categoryId || null,
      });
      onConfigChange(next);
      setEditing(null);
    });
  };

  const [askDelete, deleteDialog] = useConfirmDelete<RuleItem>({
    title: '删除规则',
    message: (rule) => `确定删除规则「${rule.name}」？\n已注入到项目 .agents/rules/ 中的副本不会被删除。`,
    onConfirm: (rule) => void attempt(setError, async () => onConfigChange(await deleteRule(rule.id))),
  });

  const shown = filterRules(rules, category, query);
  const isNew = editing ? !rules.some((r) => r.id === editing.id) : false;
  const trigger = editing ? triggerOf(editing) : 'always_on';

  return (
    <div className="pg-page" data-testid="rules-page">
      <div className="pg-wide">
        <h1 className="pg-title">规则库</h1>
        <p className="pg-lead">
          可复用的 Antigravity 规则模板。在项目的「项目规则」页注入后，会自动生成带 YAML frontmatter 的<code>.agents/rules/*.md</code>
          文件，按触发策略对新会话生效。
        </p>
        <ErrorLine text={editing || managing ? '' : error} reserved />
        <div className="pg-toolbar">
          <button type="button" className="btn small primary" onClick={() => setEditing(newRule())}>
            新建规则
          </button>
          <select className="select" aria-label="分类筛选" value={category} onChange={(e) => setCategory(e.target.value)}>
            <option value="">全部分类</option>
            {categories.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
          <input className="input" placeholder="搜索名称、描述或内容" value={query} onChange={(e) => setQuery(e.target.value)} />
          <button type="button" className="btn small" onClick={() => setManaging(true)}>
            管理分类
          </button>
        </div>
        <section className="pg-group">
          {shown.length === 0 && <p className="pg-empty">没有规则</p>}
          {shown.map((r) => (
            <div key={r.id} className="pg-item" data-testid={`rule-${r.id}`}>
              <div className="pg-item-main">
                <div className="pg-item-title">
                  <strong>{r.name}</strong>
                  <Badge>{catName(r.categoryId)}</Badge>
                  <Badge tone="accent">{triggerOf(r)}</Badge>
                  {triggerOf(r) === 'glob' && <span className="pg-mono pg-note">{r.globs}</span>}
                </div>
                <div className="pg-item-sub pg-pre">
                  {r.description ? `[${r.description}] ` : ''}
                  {r.content}
                </div>
              </div>
              <div className="pg-item-actions">
                <button type="button" className="btn small" onClick={() => setEditing({ ...r, trigger: triggerOf(r) })}>
                  编辑
                </button>
                <button type="button" className="btn small danger" onClick={() => askDelete(r)}>
                  删除
                </button>
              </div>
            </div>
          ))}
        </section>
      </div>

      {editing && (
        <Dialog
          title={isNew ? '新建规则' : '编辑规则'}
          width={580}
          onClose={() => setEditing(null)}
          footer={<SaveCancelFooter onCancel={() => setEditing(null)} onSave={() => void save()} disabled={!ruleSavable(editing)} />}
        >
          <div className="pg-form">
            <label className="pg-field">
              <span>名称（注入时转为 .agents/rules/ 下的文件名）</span>
              <input className="input" value={editing.name} onChange={(e) => setEditing({ ...editing, name: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>触发模式（trigger）</span>
              <select className="select" value={trigger} onChange={(e) => setEditing({ ...editing, trigger: e.target.value })}>
                {TRIGGERS.map(([v, label]) => (
                  <option key={v} value={v}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <label className="pg-field">
              <span>分类</span>
              <select className="select" value={editing.categoryId ?? ''} onChange={(e) => setEditing({ ...editing, categoryId: e.target.value || null })}>
                <option value="">未分类</option>
                {categories.map((c) => (
                  <option key={c.id} value={c.id}>
                    {c.name}
                  </option>
                ))}
              </select>
            </label>
            <label className="pg-field">
              <span>{`触发描述（description${trigger === 'model_decision' ? ' · model_decision 模式必填' : ' · 可选'}）`}</span>
              <input
                className="input"
                placeholder="简述何时加载本规则，例如：当修改数据库迁移或 schema 文件时阅读"
                value={editing.description}
                onChange={(e) => setEditing({ ...editing, description: e.target.value })}
              />
            </label>
            {trigger === 'glob' && (
              <label className="pg-field">
                <span>匹配路径通配符（globs · 多个以英文逗号分隔，必填）</span>
                <input
                  className="input"
                  placeholder="例如：*.ps1, scripts/**/*.ps1"
                  value={editing.globs}
                  onChange={(e) => setEditing({ ...editing, globs: e.target.value })}
                />
              </label>
            )}
            <label className="pg-field">
              <span>规则正文（Markdown，注入时自动生成 frontmatter）</span>
              <textarea className="input" rows={10} value={editing.content} onChange={(e) => setEditing({ ...editing, content: e.target.value })} />
            </label>
            <ErrorLine text={error} reserved lines={2} />
          </div>
        </Dialog>
      )}

      {deleteDialog}

      {managing && <CategoryDialog categories={categories} onConfigChange={onConfigChange} onClose={() => setManaging(false)} />}
    </div>
  );
}

function CategoryDialog({
  categories,
  onConfigChange,
  onClose,
}: {
  categories: RuleCategory[];
  onConfigChange: (config: Config) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [error, setError] = useState('');

  const run = (step: () => Promise<Config | void>) =>
    attempt(setError, async () => {
      const next = await step();
      if (next) onConfigChange(next);
    });

  const add = () => {
    const n = name.trim();
    if (!n) return;
    const order = categories.length === 0 ? 1 : Math.max(...categories.map((c) => c.order)) + 1;
    setName('');
    void run(() => saveRuleCategory({ id: randomId(), name: n, order }));
  };

  const rename = (c: RuleCategory) => {
    const draft = drafts[c.id];
    if (draft === undefined) return;
    const n = draft.trim();
    setDrafts(({ [c.id]: _gone, ...rest }) => rest);
    if (n && n !== c.name) void run(() => saveRuleCategory({ ...c, name: n }));
  };

  const move = (index: number, delta: -1 | 1) => {
    const a = categories[index];
    const b = categories[index + delta];
    if (!a || !b) return;
    void run(async () => {
      const first = await saveRuleCategory({ ...a, order: b.order });
      try {
        return await saveRuleCategory({ ...b, order: a.order });
      } catch (err) {
        // The first swap was stored: show it with the failure.
        onConfigChange(first);
        throw err;
      }
    });
  };

  return (
    <Dialog
      title="管理规则分类"
      width={480}
      onClose={onClose}
      footer={
        <button type="button" className="btn primary" onClick={onClose}>
          完成
        </button>
      }
    >
      <div className="pg-form">
        <div className="pg-toolbar">
          <input
            className="input"
            placeholder="新分类名称"
            aria-label="新分类名称"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && add()}
          />
          <button type="button" className="btn small" onClick={add}>
            添加
          </button>
        </div>
        {categories.length === 0 && <p className="pg-empty">还没有分类</p>}
        {categories.map((c, i) => (
          <div key={c.id} className="pg-toolbar" data-testid={`category-${c.id}`}>
            <input
              className="input"
              aria-label={`分类名称 ${c.name}`}
              value={drafts[c.id] ?? c.name}
              onChange={(e) => setDrafts({ ...drafts, [c.id]: e.target.value })}
              onBlur={() => rename(c)}
            />
            <button type="button" className="btn small" disabled={i === 0} onClick={() => move(i, -1)}>
              上移
            </button>
            <button type="button" className="btn small" disabled={i === categories.length - 1} onClick={() => move(i, 1)}>
              下移
            </button>
            <button
              type="button"
              className="btn small danger"
              title="删除分类（其下条目归入未分类）"
              onClick={() => void run(() => deleteRuleCategory(c.id))}
            >
              删除
            </button>
          </div>
        ))}
        <ErrorLine text={error} reserved lines={2} />
      </div>
    </Dialog>
  );
}

export const RulesPageEntry = (props: PageProps) => <RulesPage config={props.config} onConfigChange={props.onConfigChange} />;

export default RulesPage;
