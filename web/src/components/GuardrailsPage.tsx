// The permissions and hooks page: the coding tool's permission rules (deny,
// ask, allow) and its lifecycle hooks in the global and project hooks.json.
import { useEffect, useRef, useState } from 'react';
import {
  hooksDelete,
  hooksList,
  hooksSave,
  hooksSetEnabled,
  permissionsGet,
  permissionsSave,
  revealInExplorer,
  type PermissionLists,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { ProjectEntry } from '../api/types';
import { ConfirmDialog, Dialog, isConfirmingEnter, SaveCancelFooter } from '../ui/Dialog';
import {
  Badge,
  ChangedWhileEditing,
  ErrorLine,
  ProjectSelect,
  Switch,
  TwoWay,
  revealTitle,
  useMounted,
  useStoredItemGuard,
  type Scope,
} from '../ui/common';
import type { GuardrailsPageEntryProps } from './pageProps';

export type Bucket = 'deny' | 'ask' | 'allow';
const BUCKETS: Bucket[] = ['deny', 'ask', 'allow'];

export const BUCKET_LABELS: Record<Bucket, string> = { deny: 'Deny（禁止）', ask: 'Ask（询问）', allow: 'Allow（放行）' };
const BUCKET_NAMES: Record<Bucket, string> = { deny: 'Deny', ask: 'Ask', allow: 'Allow' };
const BUCKET_HEADS: Record<Bucket, [string, string]> = {
  deny: ['Deny（最高优先）', '命中后立即拦截，禁止执行'],
  ask: ['Ask（中等优先）', '命中后暂停并弹出人工确认'],
  allow: ['Allow（自动放行）', '命中后跳过确认直接执行'],
};

export const RULE_ACTIONS: [string, string, string][] = [
  ['command', 'command（命令前缀或 regex:）', 'git status 或 regex:npm run (build|test)'],
  ['read_file', 'read_file（读文件/目录）', '/path/to/dir 或 *'],
  ['write_file', 'write_file（写文件/目录）', '.env 或 /tmp/output'],
  ['read_url', 'read_url（读取网页域名）', 'example.com 或 *'],
  ['execute_url', 'execute_url（浏览器操作域名）', 'localhost'],
  ['mcp', 'mcp（MCP 工具）', 'kovra-index/* 或 server/tool'],
  ['unsandboxed', 'unsandboxed（沙箱外命令）', 'docker'],
];

export const RULE_TEMPLATES: [string, Bucket, string][] = [
  ['禁止写入 .env', 'deny', 'write_file(.env)'],
  ['禁止 rm -rf', 'deny', 'command(rm -rf)'],
  ['git push 需确认', 'ask', 'command(git push)'],
  ['放行 git status', 'allow', 'command(git status)'],
  ['放行 kovra-index/*', 'allow', 'mcp(kovra-index/*)'],
];

export const HOOK_EVENTS = ['SessionStart', 'PreToolUse', 'PostToolUse', 'PreInvocation', 'PostInvocation', 'Stop'];
const TOOL_EVENTS = new Set(['PreToolUse', 'PostToolUse']);

/** `action(target)` split in two; any other text is action `raw` with the whole text. */
export function parseRule(text: string): { action: string; target: string } {
  const open = text.indexOf('(');
  if (open > 0 && text.endsWith(')')) return { action: text.slice(0, open), target: text.slice(open + 1, -1) };
  return { action: 'raw', target: text };
}

/** The hook definition of the quick form, pretty-printed. */
export function buildHookJson(event: string, matcher: string, command: string, timeout: number): string {
  const entry = { type: 'command', command: command.trim() || './scripts/hook.sh', timeout };
  const value = TOOL_EVENTS.has(event) ? [{ matcher: matcher.trim() || '*', hooks: [entry] }] : [entry];
  return JSON.stringify({ enabled: true, [event]: value }, null, 2);
}

/** Seconds from 1 to 300; unreadable input gives 10. */
export function readTimeout(text: string): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n)) return 10;
  return Math.min(300, Math.max(1, Math.round(n)));
}

interface GuardrailsPageProps {
  projects: ProjectEntry[];
  currentProject?: string | null;
}

export function GuardrailsPage({ projects, currentProject }: GuardrailsPageProps) {
  const [tab, setTab] = useState<'permissions' | 'hooks'>('permissions');
  const [refresh, setRefresh] = useState(0);
  return (
    <div className="pg-page" data-testid="guardrails-page">
      <div className="pg-wide">
        <h1 className="pg-title">权限与钩子</h1>
        <p className="pg-lead">可视化管理 Antigravity CLI 细粒度工具权限规则（优先级 Deny &gt; Ask &gt; Allow）与生命周期 Hooks。</p>
        <div className="pg-toolbar">
          <TwoWay
            label="权限与钩子"
            value={tab}
            options={[
              ['permissions', '权限规则（Permissions）'],
              ['hooks', '钩子（Hooks）'],
            ]}
            onChange={setTab}
          />
          <span className="pg-spacer" />
          <button type="button" className="btn small" onClick={() => setRefresh((n) => n + 1)}>
            刷新
          </button>
        </div>
        {tab === 'permissions' ? (
          <PermissionsTab refresh={refresh} />
        ) : (
          <HooksTab projects={projects} currentProject={currentProject ?? null} refresh={refresh} />
        )}
      </div>
    </div>
  );
}

const listsOf = (reply: Partial<PermissionLists>): PermissionLists => ({
  deny: reply.deny ?? [],
  ask: reply.ask ?? [],
  allow: reply.allow ?? [],
});
const sameLists = (a: PermissionLists, b: PermissionLists) =>
  BUCKETS.every((k) => a[k].length === b[k].length && a[k].every((r, i) => r === b[k][i]));

/** Where `held[index]` is in `current`: the same copy of that text when it is
 *  repeated, else its last copy; -1 when it is gone. */
function locate(held: string[], index: number, current: string[]): number {
  const rule = held[index];
  let copy = 0;
  for (let i = 0; i < index; i++) if (held[i] === rule) copy++;
  let last = -1;
  for (let i = 0; i < current.length; i++) {
    if (current[i] !== rule) continue;
    if (copy-- === 0) return i;
    last = i;
  }
  return last;
}

function PermissionsTab({ refresh }: { refresh: number }) {
  const mounted = useMounted();
  const [lists, setLists] = useState<PermissionLists>({ deny: [], ask: [], allow: [] });
  const [path, setPath] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [bucket, setBucket] = useState<Bucket>('allow');
  const [action, setAction] = useState('command');
  const [target, setTarget] = useState('');
  const [editing, setEditing] = useState<{ bucket: Bucket; index: number; text: string } | null>(null);
  // A save writes all three lists, so nothing is saved until they are read.
  const [loaded, setLoaded] = useState(false);
  const locked = busy || !loaded;

  useEffect(() => {
    let live = true;
    setError('');
    setLoaded(false);
    permissionsGet().then(
      (reply) => {
        if (!live) return;
        setLists(listsOf(reply));
        setPath(reply.path ?? '');
        setLoaded(true);
      },
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [refresh]);

  // Each change is applied to the lists as they are now in the file, read
  // again first: rules written meanwhile (the tool's "always allow", a hand
  // edit) stay. A change that alters nothing saves nothing.
  const store = async (change: (current: PermissionLists) => PermissionLists): Promise<boolean> => {
    if (!loaded) return false;
    setBusy(true);
    setError('');
    try {
      const current = await permissionsGet();
      const base = listsOf(current);
      const next = change(base);
      const reply = sameLists(base, next) ? current : await permissionsSave(next);
      if (!mounted.current) return true;
      setLists(listsOf(reply));
      if (reply.path) setPath(reply.path);
      return true;
    } catch (err) {
      if (mounted.current) setError(errorText(err));
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const add = async () => {
    const t = target.trim();
    if (!t) {
      setError('请填写规则目标（例如 git status 或 .env）');
      return;
    }
    const rule = `${action}(${t})`;
    const b = bucket;
    if (await store((cur) => ({ ...cur, [b]: [...cur[b], rule] }))) setTarget('');
  };
  const addTemplate = (b: Bucket, rule: string) => {
    if (lists[b].includes(rule)) return;
    void store((cur) => (cur[b].includes(rule) ? cur : { ...cur, [b]: [...cur[b], rule] }));
  };
  const move = (from: Bucket, index: number, to: Bucket) => {
    const held = lists[from];
    const rule = held[index];
    void store((cur) => {
      const at = locate(held, index, cur[from]);
      const next = { ...cur, [from]: cur[from].filter((_, i) => i !== at) };
      if (!next[to].includes(rule)) next[to] = [...next[to], rule];
      return next;
    });
  };
  const remove = (b: Bucket, index: number) => {
    const held = lists[b];
    void store((cur) => {
      const at = locate(held, index, cur[b]);
      return { ...cur, [b]: cur[b].filter((_, i) => i !== at) };
    });
  };
  const saveEdit = async () => {
    if (!editing) return;
    const text = editing.text.trim();
    if (!text) return;
    const { bucket: b, index } = editing;
    const held = lists[b];
    const changed = await store((cur) => {
      const list = [...cur[b]];
      const at = locate(held, index, list);
      if (at < 0) list.push(text);
      else list[at] = text;
      return { ...cur, [b]: list };
    });
    if (changed) setEditing(null);
  };

  const placeholder = RULE_ACTIONS.find(([a]) => a === action)?.[2] ?? '';

  return (
    <div data-testid="permissions-tab">
      <ErrorLine text={editing ? '' : error} reserved />
      {path && (
        <div className="pg-toolbar">
          <span className="pg-mono pg-note">{path}</span>
          <button type="button" className="btn small" onClick={() => revealInExplorer(path).catch((err) => setError(errorText(err)))}>
            打开位置
          </button>
        </div>
      )}
      <section className="pg-group">
        <div className="pg-group-head">添加规则</div>
        <div className="pg-row">
          <select className="select" aria-label="规则类别" value={bucket} disabled={locked} onChange={(e) => setBucket(e.target.value as Bucket)}>
            {BUCKETS.map((b) => (
              <option key={b} value={b}>
                {BUCKET_LABELS[b]}
              </option>
            ))}
          </select>
          <select className="select" aria-label="规则动作" value={action} disabled={locked} onChange={(e) => setAction(e.target.value)}>
            {RULE_ACTIONS.map(([a, label]) => (
              <option key={a} value={a}>
                {label}
              </option>
            ))}
          </select>
          <input
            className="input"
            aria-label="规则目标"
            style={{ flex: 1 }}
            placeholder={placeholder}
            value={target}
            disabled={locked}
            onChange={(e) => setTarget(e.target.value)}
            onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void add()}
          />
          <button type="button" className="btn small primary" disabled={locked} onClick={() => void add()}>
            添加
          </button>
        </div>
        <div className="pg-row">
          <span className="pg-note">常用模板：</span>
          {RULE_TEMPLATES.map(([label, b, rule]) => (
            <button key={label} type="button" className="btn small" disabled={locked} onClick={() => addTemplate(b, rule)}>
              {`+ ${label}`}
            </button>
          ))}
        </div>
      </section>
      {BUCKETS.map((b) => (
        <section key={b} className="pg-group" data-testid={`bucket-${b}`}>
          <div className="pg-group-head">
            <Badge tone={b === 'deny' ? 'danger' : b === 'allow' ? 'accent' : 'warn'}>{BUCKET_HEADS[b][0]}</Badge>
            <span className="pg-note">{BUCKET_HEADS[b][1]}</span>
            <span className="pg-spacer" />
            <span className="pg-note">{`${lists[b].length} 条`}</span>
          </div>
          {lists[b].length === 0 && <p className="pg-empty">暂无规则</p>}
          {lists[b].map((rule, i) => {
            const { action: a, target: t } = parseRule(rule);
            return (
              <div key={`${i}:${rule}`} className="pg-item">
                <Badge>{a}</Badge>
                <span className="pg-item-main pg-mono">{t}</span>
                <div className="pg-item-actions">
                  {BUCKETS.filter((o) => o !== b).map((o) => (
                    <button key={o} type="button" className="btn small" title={`移至 ${BUCKET_NAMES[o].toUpperCase()}`} disabled={locked} onClick={() => move(b, i, o)}>
                      {`移至 ${BUCKET_NAMES[o]}`}
                    </button>
                  ))}
                  <button type="button" className="btn small" title="编辑规则" disabled={locked} onClick={() => setEditing({ bucket: b, index: i, text: rule })}>
                    编辑
                  </button>
                  <button type="button" className="btn small danger" title="删除规则" disabled={locked} onClick={() => remove(b, i)}>
                    删除
                  </button>
                </div>
              </div>
            );
          })}
        </section>
      ))}
      {editing && (
        <Dialog
          title="编辑权限规则"
          width={480}
          onClose={() => setEditing(null)}
          footer={<SaveCancelFooter onCancel={() => setEditing(null)} onSave={() => void saveEdit()} disabled={locked || !editing.text.trim()} />}
        >
          <label className="pg-field">
            <span>规则表达式（格式 action(target)）</span>
            <input
              className="input pg-mono"
              value={editing.text}
              onChange={(e) => setEditing({ ...editing, text: e.target.value })}
              onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void saveEdit()}
            />
          </label>
          <ErrorLine text={error} reserved lines={2} />
        </Dialog>
      )}
    </div>
  );
}

const HOOK_CHANGED = '该 Hook 在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。';

interface Hook {
  scope: Scope;
  name: string;
  enabled: boolean;
  readonly: boolean;
  events: string[];
  rawJson: string;
}

interface HooksReply {
  globalPath: string | null;
  projectPath: string | null;
  global: Hook[];
  project: Hook[];
}

interface HookEditing {
  scope: Scope;
  isNew: boolean;
  name: string;
  mode: 'form' | 'raw';
  event: string;
  matcher: string;
  command: string;
  timeout: string;
  raw: string;
}

function HooksTab({ projects, currentProject, refresh }: { projects: ProjectEntry[]; currentProject: string | null; refresh: number }) {
  const mounted = useMounted();
  const fallback = () => (currentProject && projects.some((p) => p.path === currentProject) ? currentProject : projects[0]?.path ?? null);
  const [project, setProject] = useState<string | null>(fallback);
  const [data, setData] = useState<HooksReply | null>(null);
  const [error, setError] = useState('');
  const [switching, setSwitching] = useState(false);
  const [viewing, setViewing] = useState<Hook | null>(null);
  const [deleting, setDeleting] = useState<Hook | null>(null);
  const [editing, setEditing] = useState<HookEditing | null>(null);
  const request = useRef(0);
  const guard = useStoredItemGuard<Hook>((hook) => hook.rawJson);

  // The project falls back to the current or first one when it disappears.
  useEffect(() => {
    if (!project || !projects.some((p) => p.path === project)) setProject(fallback());
  }, [projects.map((p) => p.path).join('\n'), currentProject]);

  const load = async () => {
    const n = ++request.current;
    try {
      const reply = (await hooksList(project)) as HooksReply;
      if (mounted.current && n === request.current) setData(reply);
    } catch (err) {
      if (mounted.current && n === request.current) setError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
  }, [project, refresh]);

  const projectFor = (scope: Scope) => (scope === 'project' ? project : null);

  const toggle = async (hook: Hook) => {
    setSwitching(true);
    setError('');
    try {
      await hooksSetEnabled(hook.scope, projectFor(hook.scope), hook.name, !hook.enabled);
    } catch (err) {
      setError(errorText(err));
    }
    if (!mounted.current) return;
    setSwitching(false);
    await load();
  };

  const remove = async (hook: Hook) => {
    setDeleting(null);
    setError('');
    try {
      await hooksDelete(hook.scope, projectFor(hook.scope), hook.name);
    } catch (err) {
      setError(errorText(err));
    }
    await load();
  };

  const save = async () => {
    if (!editing) return;
    setError('');
    const json = editing.mode === 'form' ? buildHookJson(editing.event, editing.matcher, editing.command, readTimeout(editing.timeout)) : editing.raw;
    try {
      const written = await guard.save(() => hooksSave(editing.scope, projectFor(editing.scope), editing.name.trim(), json, editing.isNew));
      if (!mounted.current) return;
      if (written) setEditing(null);
      await load();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };

  const edit = (hook: Hook | null, next: HookEditing) => {
    const dir = projectFor(next.scope);
    const read = async () => {
      const reply = (await hooksList(dir)) as HooksReply;
      return (next.scope === 'global' ? reply?.global : reply?.project)?.find((h) => h.name === next.name) ?? null;
    };
    guard.open(hook, hook ? read : undefined);
    setEditing(next);
  };

  const reload = async () => {
    setError('');
    try {
      const hook = await guard.reload();
      if (hook && mounted.current) setEditing((e) => e && { ...e, mode: 'raw', raw: hook.rawJson });
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };

  const newHook = (scope: Scope): HookEditing => ({
    scope,
    isNew: true,
    name: '',
    mode: 'form',
    event: 'PostToolUse',
    matcher: 'write_file',
    command: './scripts/lint.sh',
    timeout: '10',
    raw: '',
  });

  const section = (scope: Scope) => {
    const list = (scope === 'global' ? data?.global : data?.project) ?? [];
    const file = scope === 'global' ? data?.globalPath : data?.projectPath;
    const noProject = scope === 'project' && !project;
    return (
      <section className="pg-group" data-testid={`hooks-${scope}`}>
        <div className="pg-group-head">
          <div className="pg-row-text">
            <div>{scope === 'global' ? '全局 Hooks' : '项目级 Hooks'}</div>
            <div className="pg-note pg-mono">{file || (scope === 'project' && !project ? '未选择项目' : '')}</div>
          </div>
          {file && (
            <button type="button" className="btn small" title={revealTitle('文件')} onClick={() => revealInExplorer(file).catch((err) => setError(errorText(err)))}>
              定位
            </button>
          )}
          {scope === 'project' && <ProjectSelect projects={projects} value={project} onChange={setProject} />}
          <button type="button" className="btn small primary" disabled={noProject} onClick={() => edit(null, newHook(scope))}>
            新建 Hook
          </button>
        </div>
        {list.length === 0 && <p className="pg-empty">暂无配置的 Hook</p>}
        {list.map((hook) => (
          <div key={hook.name} className="pg-item" data-testid={`hook-${scope}-${hook.name}`}>
            <Switch
              on={hook.enabled}
              disabled={hook.readonly || switching}
              title={hook.readonly ? 'KOVRA 内置探针请在设置页启停' : hook.enabled ? '点击禁用' : '点击启用'}
              onToggle={() => void toggle(hook)}
            />
            <div className="pg-item-main">
              <div className="pg-item-title">
                <strong>{hook.name}</strong>
                {hook.readonly && <Badge tone="accent">KOVRA 内置状态探针（只读）</Badge>}
                {!hook.enabled && <Badge>已停用</Badge>}
              </div>
              <div className="pg-item-title">
                {hook.events.length === 0 ? (
                  <span className="pg-note">未挂载事件</span>
                ) : (
                  hook.events.map((e) => <Badge key={e}>{e}</Badge>)
                )}
              </div>
            </div>
            <div className="pg-item-actions">
              {hook.readonly ? (
                <button type="button" className="btn small" onClick={() => setViewing(hook)}>
                  查看 JSON
                </button>
              ) : (
                <>
                  <button
                    type="button"
                    className="btn small"
                    onClick={() => edit(hook, { ...newHook(hook.scope), isNew: false, name: hook.name, mode: 'raw', raw: hook.rawJson })}
                  >
                    编辑
                  </button>
                  <button type="button" className="btn small danger" onClick={() => setDeleting(hook)}>
                    删除
                  </button>
                </>
              )}
            </div>
          </div>
        ))}
      </section>
    );
  };

  const e = editing;
  return (
    <div data-testid="hooks-tab">
      <ErrorLine text={editing ? '' : error} reserved />
      {section('global')}
      {section('project')}

      {viewing && (
        <Dialog
          title={`只读查看 · ${viewing.name}`}
          width={580}
          onClose={() => setViewing(null)}
          footer={
            <button type="button" className="btn" onClick={() => setViewing(null)}>
              关闭
            </button>
          }
        >
          <p className="pg-note">此条目由 KOVRA 自动维护，用于实时同步会话状态与待审批提醒，请勿手动编辑。</p>
          <pre className="pg-pre pg-mono">{viewing.rawJson}</pre>
        </Dialog>
      )}

      {deleting && (
        <ConfirmDialog
          title="删除 Hook"
          message={`确认从 ${deleting.scope === 'global' ? '全局' : '项目级'} hooks.json 中移除「${deleting.name}」吗？`}
          confirmText="删除"
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}

      {e && (
        <Dialog
          title={`${e.isNew ? '新建' : '编辑'} ${e.scope === 'global' ? '全局' : '项目级'} Hook`}
          width={600}
          onClose={() => setEditing(null)}
          footer={<SaveCancelFooter onCancel={() => setEditing(null)} onSave={() => void save()} disabled={!e.name.trim()} />}
        >
          <div className="pg-form">
            <label className="pg-field">
              <span>Hook 名称（不可使用保留键 kovra-hook）</span>
              <input className="input" placeholder="例如 post-write-linter" value={e.name} disabled={!e.isNew} onChange={(ev) => setEditing({ ...e, name: ev.target.value })} />
            </label>
            {e.isNew && (
              <TwoWay
                label="Hook 编辑方式"
                value={e.mode}
                options={[
                  ['form', '快速表单'],
                  ['raw', '原始 JSON'],
                ]}
                onChange={(mode) =>
                  setEditing({
                    ...e,
                    mode,
                    raw: mode === 'raw' && e.mode === 'form' ? buildHookJson(e.event, e.matcher, e.command, readTimeout(e.timeout)) : e.raw,
                  })
                }
              />
            )}
            {e.mode === 'form' ? (
              <>
                <label className="pg-field">
                  <span>触发事件</span>
                  <select className="select" value={e.event} onChange={(ev) => setEditing({ ...e, event: ev.target.value })}>
                    {HOOK_EVENTS.map((name) => (
                      <option key={name} value={name}>
                        {name}
                      </option>
                    ))}
                  </select>
                </label>
                <label className="pg-field">
                  <span>超时（秒）</span>
                  <input className="input" type="number" min={1} max={300} value={e.timeout} onChange={(ev) => setEditing({ ...e, timeout: ev.target.value })} />
                </label>
                {TOOL_EVENTS.has(e.event) && (
                  <label className="pg-field">
                    <span>工具匹配正则（matcher）</span>
                    <input
                      className="input"
                      placeholder="例如 write_file|edit_file 或 run_command"
                      value={e.matcher}
                      onChange={(ev) => setEditing({ ...e, matcher: ev.target.value })}
                    />
                  </label>
                )}
                <label className="pg-field">
                  <span>执行命令</span>
                  <input className="input" placeholder="例如 ./scripts/lint.sh" value={e.command} onChange={(ev) => setEditing({ ...e, command: ev.target.value })} />
                </label>
              </>
            ) : (
              <label className="pg-field">
                <span>Hook 定义 JSON</span>
                <textarea className="input pg-mono" rows={12} value={e.raw} onChange={(ev) => setEditing({ ...e, raw: ev.target.value })} />
              </label>
            )}
            {guard.changed && <ChangedWhileEditing text={HOOK_CHANGED} onReload={() => void reload()} />}
            <ErrorLine text={error} reserved lines={2} />
          </div>
        </Dialog>
      )}
    </div>
  );
}

export function GuardrailsPageEntry(props: GuardrailsPageEntryProps) {
  const current = props.currentProject ?? props.projectPath;
  return <GuardrailsPage projects={props.config.projects} currentProject={current ?? null} />;
}

export default GuardrailsPage;
