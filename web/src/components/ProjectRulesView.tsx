// The project's rules: the rule files injected into .agents/rules, injection
// from the library, and the editor of the project's AGENTS.md.
import { useEffect, useRef, useState } from 'react';
import {
  injectRule,
  listInjectedRules,
  readAgentsmd,
  readInjectedRule,
  removeInjectedRule,
  ruleSlug,
  setRuleEnabled,
  writeAgentsmd,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { Config, RuleItem } from '../api/types';
import { formatShortcut } from '../model/shortcuts';
import { Dialog } from '../ui/Dialog';
import { Badge, ErrorLine, Markdown, MessageSlot, Switch, TwoWay, attempt, platformName, useConfirmDelete, useMounted, useNotice, useSaving } from '../ui/common';
import { triggerOf } from './RulesPage';
import type { PageProps } from './pageProps';

export const NOTICE_MS = 3600;
const AGENTS_CHANGED =
  'AGENTS.md 在你编辑期间已被外部修改（可能是 Antigravity 正在修改该文件），草稿未保存。点「还原」查看最新内容，或再次保存以草稿覆盖。';

export interface InjectedRule {
  slug: string;
  enabled: boolean;
  trigger: string;
  globs: string;
  description: string;
}

/** Lines separated by line feeds; an empty text has none. */
export const lineCount = (text: string) => (text === '' ? 0 : text.split('\n').length);

export const injectedRulePath = (rule: InjectedRule) =>
  rule.enabled ? `.agents/rules/${rule.slug}.md` : `.agents/rules/.disabled/${rule.slug}.md`;

type FileText = { state: 'loading' } | { state: 'ok'; text: string } | { state: 'failed' };

export function ProjectRulesView({ projectPath, config }: { projectPath: string; config: Config }) {
  const mounted = useMounted();
  const [rules, setRules] = useState<InjectedRule[]>([]);
  const [saved, setSaved] = useState('');
  const [draft, setDraft] = useState('');
  const [mode, setMode] = useState<'edit' | 'preview'>('edit');
  const [notice, showNotice] = useNotice(NOTICE_MS);
  const [error, setError] = useState('');
  const [saving, runSave] = useSaving(setError);
  const [open, setOpen] = useState<string | null>(null);
  const [texts, setTexts] = useState<Record<string, FileText>>({});
  const [injecting, setInjecting] = useState(false);
  const textsRef = useRef(texts);
  textsRef.current = texts;

  const loadRules = async () => {
    try {
      const list = (await listInjectedRules(projectPath)) as InjectedRule[];
      if (mounted.current) setRules(Array.isArray(list) ? list : []);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };
  const loadAll = async () => {
    setError('');
    const agents = readAgentsmd(projectPath).then(
      (text) => {
        if (!mounted.current) return;
        setSaved(text);
        setDraft(text);
      },
      (err) => mounted.current && setError(errorText(err)),
    );
    await Promise.all([loadRules(), agents]);
  };
  useEffect(() => {
    void loadAll();
  }, [projectPath]);

  const toggle = (rule: InjectedRule) =>
    attempt(setError, async () => {
      await setRuleEnabled(projectPath, rule.slug, !rule.enabled);
      await loadRules();
      showNotice('规则启停已切换，对新开的会话生效');
    });

  const [askRemove, removeDialog] = useConfirmDelete<InjectedRule>({
    title: '移除项目规则',
    message: (rule) => `将删除项目内的规则文件 ${rule.slug}.md。\n全局规则库中的模板不受影响。`,
    confirmText: '移除',
    onConfirm: async (rule) => {
      await attempt(setError, () => removeInjectedRule(projectPath, rule.slug));
      await loadRules();
    },
  });

  const view = async (slug: string) => {
    if (open === slug) {
      setOpen(null);
      return;
    }
    setOpen(slug);
    if (textsRef.current[slug]) return;
    setTexts((t) => ({ ...t, [slug]: { state: 'loading' } }));
    try {
      const text = await readInjectedRule(projectPath, slug);
      if (mounted.current) setTexts((t) => ({ ...t, [slug]: { state: 'ok', text } }));
    } catch {
      if (mounted.current) setTexts((t) => ({ ...t, [slug]: { state: 'failed' } }));
    }
  };

  const dirty = draft !== saved;
  // The file is read again first: text the tool or a hand edit wrote since it
  // was loaded is not overwritten unseen. It becomes the saved copy ("还原"
  // shows it) and a second save writes the draft over it.
  const saveAgents = async () => {
    if (!dirty || saving) return;
    const content = draft;
    const base = saved;
    let outside: string | null = null;
    await runSave(
      async () => {
        const current = await readAgentsmd(projectPath);
        if (current !== base && current !== content) outside = current;
        else if (current !== content) await writeAgentsmd(projectPath, content);
      },
      () => {
        if (outside !== null) {
          setSaved(outside);
          setError(AGENTS_CHANGED);
          return;
        }
        setSaved(content);
        showNotice('AGENTS.md 已保存，对新开的会话生效');
      },
    );
  };

  const platform = platformName();
  const mac = /mac/i.test(platform);
  const enabledCount = rules.filter((r) => r.enabled).length;
  const tooltip = `${projectPath.replace(/\\/g, '/')}/AGENTS.md 与 .agents/rules/*.md`;

  return (
    <div className="pg-page" data-testid="project-rules">
      <div className="pg-wide">
        <div className="pg-toolbar">
          <div className="pg-row-text">
            <h1 className="pg-title">项目规则</h1>
            <p className="pg-lead" title={tooltip}>
              管理当前项目的细粒度规则（.agents/rules/）与根级 AGENTS.md
            </p>
          </div>
          <button type="button" className="btn small" title="刷新规则与 AGENTS.md" onClick={() => void loadAll()}>
            刷新
          </button>
          <button type="button" className="btn small primary" onClick={() => setInjecting(true)}>
            从规则库注入
          </button>
        </div>
        <MessageSlot text={error || notice} tone={error ? 'danger' : 'ok'} className="pg-message" />

        <section className="pg-group">
          <div className="pg-group-head">
            <span>细粒度规则</span>
            <span className="pg-note">{`${rules.length} 条 · ${enabledCount} 条已启用`}</span>
          </div>
          {rules.length === 0 && <p className="pg-empty">尚未注入细粒度规则，点击右上角「从规则库注入」可按需启用。</p>}
          {rules.map((r) => {
            const text = texts[r.slug];
            return (
              <div key={r.slug} data-testid={`injected-${r.slug}`}>
                <div className="pg-item">
                  <Switch
                    on={r.enabled}
                    title={r.enabled ? '已启用（位于 .agents/rules/）' : '已停用（移入 .agents/rules/.disabled/）'}
                    onToggle={() => void toggle(r)}
                  />
                  <div className="pg-item-main">
                    <div className="pg-item-title">
                      <span className="pg-mono">{r.slug}</span>
                      <Badge tone="accent">{r.trigger || 'always_on'}</Badge>
                      {r.globs && <span className="pg-mono pg-note">{r.globs}</span>}
                    </div>
                    <div className="pg-item-sub">
                      {r.description ? `${r.description} · ` : ''}
                      {injectedRulePath(r)}
                    </div>
                  </div>
                  <div className="pg-item-actions">
                    <button type="button" className="btn small" onClick={() => void view(r.slug)}>
                      {open === r.slug ? '收起' : '查看'}
                    </button>
                    <button type="button" className="btn small danger" title="彻底移除规则文件" aria-label={`移除规则 ${r.slug}`} onClick={() => askRemove(r)}>
                      移除
                    </button>
                  </div>
                </div>
                {open === r.slug && (
                  <pre className="pg-pre pg-mono pg-row" data-testid="injected-text">
                    {!text || text.state === 'loading'
                      ? '正在读取…'
                      : text.state === 'failed'
                        ? '（无法读取规则文件）'
                        : text.text === ''
                          ? '（规则内容为空）'
                          : text.text}
                  </pre>
                )}
              </div>
            );
          })}
        </section>

        <section className="pg-group" data-testid="agentsmd">
          <div className="pg-group-head">
            <span>AGENTS.md</span>
            <Badge tone={dirty ? 'warn' : 'ok'}>{dirty ? '未保存' : '已同步'}</Badge>
            <span className="pg-note">{`${lineCount(draft)} 行 · ${draft.length} 字`}</span>
            <span className="pg-spacer" />
            <TwoWay
              label="AGENTS.md 视图"
              value={mode}
              options={[
                ['edit', '编辑'],
                ['preview', '预览'],
              ]}
              onChange={setMode}
            />
            {dirty && (
              <button type="button" className="btn small" onClick={() => setDraft(saved)}>
                还原
              </button>
            )}
            <button
              type="button"
              className="btn small primary"
              title={`保存 AGENTS.md（${formatShortcut('Mod+S', platform)}）`}
              disabled={!dirty || saving}
              onClick={() => void saveAgents()}
            >
              {saving ? '保存中…' : '保存'}
            </button>
          </div>
          <div className="pg-row">
            {mode === 'edit' ? (
              <textarea
                className="input"
                aria-label="AGENTS.md"
                style={{ width: '100%', minHeight: 280, fontFamily: 'var(--font-mono)' }}
                placeholder="输入项目根级规范（无 frontmatter，会话启动时始终加载）…"
                value={draft}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
                  if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 's') {
                    e.preventDefault();
                    void saveAgents();
                  }
                }}
              />
            ) : (
              <div style={{ width: '100%' }} data-testid="agentsmd-preview">
                {draft === '' ? <p className="pg-note">（AGENTS.md 当前为空）</p> : <Markdown text={draft} />}
              </div>
            )}
          </div>
        </section>
      </div>

      {removeDialog}

      {injecting && (
        <InjectDialog
          projectPath={projectPath}
          config={config}
          injected={rules}
          onClose={() => setInjecting(false)}
          onInjected={async () => {
            setInjecting(false);
            setTexts({});
            await loadRules();
            showNotice('已写入 .agents/rules/，对新开的会话生效');
          }}
        />
      )}
    </div>
  );
}

interface InjectRow {
  rule: RuleItem;
  slug: string | null;
  injected: boolean;
  changed: boolean;
}

function InjectDialog({
  projectPath,
  config,
  injected,
  onClose,
  onInjected,
}: {
  projectPath: string;
  config: Config;
  injected: InjectedRule[];
  onClose: () => void;
  onInjected: () => void;
}) {
  const mounted = useMounted();
  const library = config.rules ?? [];
  const [rows, setRows] = useState<InjectRow[]>(() => library.map((rule) => ({ rule, slug: null, injected: false, changed: false })));
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void (async () => {
      const slugs = new Set(injected.map((r) => r.slug));
      const out: InjectRow[] = [];
      // One after another, as the slugs come from the native side.
      for (const rule of library) {
        let slug: string | null = null;
        try {
          slug = await ruleSlug(rule.name);
        } catch {
          slug = null;
        }
        const isIn = slug !== null && slugs.has(slug);
        let changed = false;
        if (isIn && slug !== null) {
          try {
            const text = await readInjectedRule(projectPath, slug);
            changed = text.trim() !== rule.content.trim();
          } catch {
            changed = false;
          }
        }
        out.push({ rule, slug, injected: isIn, changed });
        if (!live) return;
      }
      if (live && mounted.current) setRows(out);
    })();
    return () => {
      live = false;
    };
  }, []);

  const categoryName = (id: string | null) => (config.ruleCategories ?? []).find((c) => c.id === id)?.name ?? '未分类';

  const inject = async (rule: RuleItem) => {
    setBusy(true);
    setError('');
    try {
      await injectRule(projectPath, rule.id);
      onInjected();
    } catch (err) {
      if (mounted.current) {
        setError(errorText(err));
        setBusy(false);
      }
    }
  };

  return (
    <Dialog
      title="从规则库注入"
      width={560}
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          关闭
        </button>
      }
    >
      <ErrorLine text={error} reserved lines={2} />
      {library.length === 0 && <p className="pg-empty">规则库为空，先到「规则库」页创建规则</p>}
      {rows.map(({ rule, injected: isIn, changed }) => (
        <div key={rule.id} className="pg-item" data-testid={`inject-${rule.id}`}>
          <div className="pg-item-main">
            <div className="pg-item-title">
              <strong>{rule.name}</strong>
              <Badge>{categoryName(rule.categoryId)}</Badge>
              <Badge tone="accent">{triggerOf(rule)}</Badge>
              {isIn && <Badge tone={changed ? 'warn' : 'ok'}>{changed ? '已注入·内容有更新' : '已注入'}</Badge>}
            </div>
            <div className="pg-item-sub pg-pre">{rule.content}</div>
          </div>
          <button type="button" className="btn small primary" disabled={busy} onClick={() => void inject(rule)}>
            {isIn ? '重新注入' : '注入'}
          </button>
        </div>
      ))}
    </Dialog>
  );
}

export function ProjectRulesEntry(props: PageProps) {
  if (!props.projectPath) return null;
  return <ProjectRulesView key={props.projectPath} projectPath={props.projectPath} config={props.config} />;
}

export default ProjectRulesView;
