// The agents page: the coding tool's built-in subagents, global and project
// agent definitions with their models, and the project's expert presets.
import { useEffect, useRef, useState } from 'react';
import {
  type AgentDefinition,
  agentsBuiltinList,
  agentsDelete,
  agentsList,
  agentsSave,
  agentsSetModel,
  expertsDelete,
  expertsList,
  expertsSave,
  expertsValidate,
  getConfig,
  listModels,
  revealInExplorer,
  type ExpertPreset,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { ModelChoice, ProjectEntry } from '../api/types';
import { Dialog, isComposingKey, SaveCancelFooter } from '../ui/Dialog';
import {
  Badge,
  ChangedWhileEditing,
  ErrorLine,
  attempt,
  useConfirmDelete,
  useLatestLoad,
  useMounted,
  useSaving,
  useStoredItemGuard,
  type Scope,
} from '../ui/common';
import type { PageProps } from './pageProps';

export interface Agent extends AgentDefinition {
  scope: Scope;
  path: string;
}

interface BuiltinAgent {
  name: string;
  description: string;
  defaultModel: string;
}

export const MODEL_TIERS: [string, string][] = [
  ['flash', 'flash（轻量快速档）'],
  ['pro', 'pro（深度推理档）'],
  ['flash_lite', 'flash_lite（极速高频档）'],
];

export const AGENT_TOOLS: [string, string][] = [
  ['read_file', '读取文件'],
  ['write_file', '新建/覆盖文件'],
  ['edit_file', '局部编辑文件'],
  ['run_command', '执行终端命令'],
  ['manage_task', '管理后台命令'],
  ['search_web', '联网搜索'],
  ['invoke_subagent', '派生子代理'],
  ['send_message', '代理间发消息'],
  ['ask_question', '向用户提问'],
  ['call_mcp_tool', '调用 MCP 工具'],
];

export type Permission = 'standard' | 'strict' | 'plan' | 'readonly';
export const PERMISSIONS: [Permission, string][] = [
  ['standard', '继承本机权限'],
  ['strict', '每次工具调用均需审批'],
  ['plan', '计划模式（允许写入）'],
  ['readonly', '严格只读（当前 CLI 不支持）'],
];

export const EXPERT_TEMPLATES: [string, string, Permission, string][] = [
  ['开发', '按需求实现最小改动，保留现有行为并运行相关测试。', 'standard', '列出修改、验证结果与残余风险。'],
  ['测试', '根据需求设计正常、边界和异常用例，并记录复现步骤。', 'strict', '逐项给出输入、预期、实际结果与结论。'],
  ['只读评审', '审查现有实现，定位回归风险并说明依据。', 'readonly', '按严重程度列出问题、位置、影响和建议。'],
];

/** Names trimmed, blanks dropped, repeats dropped (first kept). */
export function cleanList(items: string[]): string[] {
  const out: string[] = [];
  for (const raw of items) {
    const item = raw.trim();
    if (item && !out.includes(item)) out.push(item);
  }
  return out;
}

/** A comma-separated field (ASCII or full-width commas) as a clean list. */
export const splitNames = (text: string) => cleanList(text.split(/[,，]/));

/** Whether the agent editor may save. */
export function agentSavable(a: { name: string; description: string; subagent: boolean; mainAgent: boolean; limitTools: boolean; tools: string[] }): boolean {
  if (!a.name.trim() || !a.description.trim()) return false;
  if (!a.subagent && !a.mainAgent) return false;
  if (a.limitTools && a.tools.length === 0) return false;
  return true;
}

// A trimmed model id never starts with a space.
const MANUAL = ' manual';

/** The model select of rows and the editor; the last entry asks for an id. */
export function ModelPicker({
  value,
  models,
  custom,
  onChange,
  label = '模型指派',
  disabled,
}: {
  value: string;
  models: ModelChoice[];
  custom: string[];
  onChange: (model: string) => void;
  label?: string;
  disabled?: boolean;
}) {
  const [typing, setTyping] = useState<string | null>(null);
  const known = new Set(['', ...MODEL_TIERS.map(([id]) => id), ...models.map((m) => m.id)]);
  const extra = cleanList([...custom, value]).filter((id) => !known.has(id));

  if (typing !== null) {
    const confirm = () => {
      const id = typing.trim();
      if (!id) return;
      setTyping(null);
      onChange(id);
    };
    return (
      <span className="pg-toolbar" style={{ margin: 0 }}>
        <input
          className="input"
          aria-label={label}
          placeholder="输入模型 ID"
          autoFocus
          value={typing}
          onChange={(e) => setTyping(e.target.value)}
          onKeyDown={(e) => {
            if (isComposingKey(e.nativeEvent)) return;
            if (e.key === 'Enter') confirm();
            else if (e.key === 'Escape') {
              e.stopPropagation();
              setTyping(null);
            }
          }}
        />
        <button type="button" className="btn small" disabled={!typing.trim()} onClick={confirm}>
          确定
        </button>
        <button type="button" className="btn small" onClick={() => setTyping(null)}>
          取消
        </button>
      </span>
    );
  }
  return (
    <select
      className="select"
      aria-label={label}
      value={value}
      disabled={disabled}
      onChange={(e) => (e.target.value === MANUAL ? setTyping('') : onChange(e.target.value))}
    >
      <option value="">inherit（继承主会话模型）</option>
      {MODEL_TIERS.map(([id, text]) => (
        <option key={id} value={id}>
          {text}
        </option>
      ))}
      {models.map((m) => (
        <option key={m.id} value={m.id}>
          {`${m.displayName} (${m.id})`}
        </option>
      ))}
      {extra.map((id) => (
        <option key={id} value={id}>
          {id}
        </option>
      ))}
      <option value={MANUAL}>手动输入模型 ID…</option>
    </select>
  );
}

interface AgentEditing {
  scope: Scope;
  existingPath: string | null;
  name: string;
  description: string;
  model: string;
  subagent: boolean;
  mainAgent: boolean;
  limitTools: boolean;
  tools: string[];
  prompt: string;
}

const AGENT_CHANGED = '该代理在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。';

const editorOf = (a: Agent): AgentEditing => ({
  scope: a.scope,
  existingPath: a.path,
  name: a.name,
  description: a.description,
  model: a.model,
  subagent: a.subagent,
  mainAgent: a.mainAgent,
  limitTools: a.tools.length > 0,
  tools: a.tools,
  prompt: a.prompt,
});

export function AgentsPage() {
  const mounted = useMounted();
  const [projects, setProjects] = useState<ProjectEntry[]>([]);
  const [project, setProject] = useState<string | null>(null);
  const [agents, setAgents] = useState<Agent[]>([]);
  const [builtin, setBuiltin] = useState<BuiltinAgent[]>([]);
  const [models, setModels] = useState<ModelChoice[]>([]);
  const [custom, setCustom] = useState<string[]>([]);
  const [error, setError] = useState('');
  const [savedBadge, setSavedBadge] = useState<string | null>(null);
  const [editing, setEditing] = useState<AgentEditing | null>(null);
  const [editError, setEditError] = useState('');
  const [saving, runSave] = useSaving(setEditError);
  const badgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useLatestLoad(setError);
  const guard = useStoredItemGuard<Agent>((a) => JSON.stringify([a.name, a.description, a.model, a.mainAgent, a.subagent, a.tools, a.prompt]));

  useEffect(() => () => {
    if (badgeTimer.current) clearTimeout(badgeTimer.current);
  }, []);

  const loadAgents = (path: string | null) => latest(() => agentsList(path), (list) => setAgents(Array.isArray(list) ? (list as Agent[]) : []));

  useEffect(() => {
    void (async () => {
      let first: string | null = null;
      try {
        const config = await getConfig();
        if (!mounted.current) return;
        setProjects(config.projects ?? []);
        first = config.projects?.[0]?.path ?? null;
        setProject(first);
      } catch (err) {
        if (mounted.current) setError(errorText(err));
      }
      await Promise.all([
        loadAgents(first),
        agentsBuiltinList().then(
          (list) => mounted.current && setBuiltin(Array.isArray(list) ? (list as BuiltinAgent[]) : []),
          (err) => mounted.current && setError(errorText(err)),
        ),
      ]);
      try {
        const list = await listModels();
        if (mounted.current) setModels(Array.isArray(list) ? list : []);
      } catch {
        // no model list: the tiers and manual ids remain
      }
    })();
  }, []);

  const remember = (model: string) => {
    if (model) setCustom((c) => (c.includes(model) ? c : [...c, model]));
  };

  const setModel = async (agent: Agent, model: string) => {
    remember(model);
    setError('');
    try {
      await agentsSetModel(agent.path, model);
      if (!mounted.current) return;
      setAgents((list) => list.map((a) => (a.path === agent.path ? { ...a, model } : a)));
      setSavedBadge(agent.path);
      if (badgeTimer.current) clearTimeout(badgeTimer.current);
      badgeTimer.current = setTimeout(() => setSavedBadge(null), 1500);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };

  const edit = (agent: Agent | null, next: AgentEditing) => {
    setEditError('');
    const dir = project;
    const read = async () => ((await agentsList(dir)) as Agent[]).find((a) => a.path === agent?.path) ?? null;
    guard.open(agent, agent ? read : undefined);
    setEditing(next);
  };

  const reload = () =>
    runSave(guard.reload, (f) => {
      if (f) setEditing(editorOf(f));
    });

  const save = async () => {
    if (!editing) return;
    let written = false;
    await runSave(
      async () => {
        written = await guard.save(() =>
          agentsSave(editing.scope, editing.scope === 'project' ? project : null, editing.existingPath, {
          name: editing.name.trim(),
          description: editing.description.trim(),
          model: editing.model,
          mainAgent: editing.mainAgent,
          subagent: editing.subagent,
            tools: editing.limitTools ? editing.tools : [],
            prompt: editing.prompt,
          }),
        );
      },
      async () => {
        if (written) setEditing(null);
        await loadAgents(project);
      },
    );
  };

  const [askDelete, deleteDialog] = useConfirmDelete<Agent>({
    title: '删除代理',
    message: (agent) => `确定删除自定义代理「${agent.name}」？\n${agent.path}`,
    onConfirm: async (agent) => {
      await attempt(setError, () => agentsDelete(agent.path));
      await loadAgents(project);
    },
  });

  const globalNames = new Set(agents.filter((a) => a.scope === 'global').map((a) => a.name));
  const projectNames = new Set(agents.filter((a) => a.scope === 'project').map((a) => a.name));

  const newAgent = (scope: Scope): AgentEditing => ({
    scope,
    existingPath: null,
    name: '',
    description: '',
    model: '',
    subagent: true,
    mainAgent: false,
    limitTools: false,
    tools: ['read_file', 'search_web'],
    prompt: '',
  });

  const row = (a: Agent) => (
    <div key={a.path} className="pg-item" data-testid={`agent-${a.scope}-${a.name}`}>
      <div className="pg-item-main">
        <div className="pg-item-title">
          <span className="pg-mono">{a.name}</span>
          {a.mainAgent && (
            <Badge tone="accent" title="可通过 agy --agent 或 /agents 切换为主会话代理">
              mainAgent
            </Badge>
          )}
          {a.subagent && (
            <Badge tone="accent" title="可作为子代理被 invoke_subagent 调用">
              subagent
            </Badge>
          )}
          {a.tools.length > 0 && <Badge>{`限定 ${a.tools.length} 项工具`}</Badge>}
          {a.scope === 'project' && globalNames.has(a.name) && <Badge tone="warn">覆盖全局同名</Badge>}
          {a.scope === 'global' && projectNames.has(a.name) && <Badge tone="warn">被项目级覆盖</Badge>}
          {savedBadge === a.path && <Badge tone="ok">已保存</Badge>}
        </div>
        <div className="pg-item-sub">
          {a.description || '（无描述）'} <span className="pg-mono pg-note">{a.path}</span>
        </div>
      </div>
      <div className="pg-item-actions">
        <ModelPicker value={a.model} models={models} custom={custom} label={`${a.name} 模型`} onChange={(m) => void setModel(a, m)} />
        <button type="button" className="btn small" title="打开文件位置" onClick={() => revealInExplorer(a.path).catch((err) => setError(errorText(err)))}>
          打开
        </button>
        <button
          type="button"
          className="btn small"
          title="编辑代理配置与提示词"
          onClick={() => edit(a, editorOf(a))}
        >
          编辑
        </button>
        <button type="button" className="btn small danger" title="删除定义文件" onClick={() => askDelete(a)}>
          删除
        </button>
      </div>
    </div>
  );

  const section = (scope: Scope) => {
    const list = agents.filter((a) => a.scope === scope);
    return (
      <section className="pg-group" data-testid={`agents-${scope}`}>
        <div className="pg-group-head">
          <span className="pg-row-text">{scope === 'global' ? '全局自定义代理（~/.gemini/config/agents）' : '项目自定义代理（.agents/agents）'}</span>
          <button
            type="button"
            className="btn small primary"
            disabled={scope === 'project' && !project}
            onClick={() => edit(null, newAgent(scope))}
          >
            新建
          </button>
        </div>
        {list.length === 0 && <p className="pg-empty">{scope === 'global' ? '暂无全局自定义代理' : '该项目暂无自定义代理'}</p>}
        {list.map(row)}
      </section>
    );
  };

  const ed = editing;
  return (
    <div className="pg-page" data-testid="agents-page">
      <div className="pg-wide">
        <h1 className="pg-title">Agents 代理管理</h1>
        <p className="pg-lead">
          管理 Antigravity 自定义主代理（<code>agy --agent</code> / <code>/agents</code>）与子代理（<code>invoke_subagent</code>），配置模型档位与工具白名单。
        </p>
        <ErrorLine text={ed ? '' : error} reserved />
        {projects.length > 0 && (
          <div className="pg-toolbar">
            <span>当前查看项目：</span>
            <select
              className="select"
              aria-label="当前查看项目"
              value={project ?? ''}
              onChange={(e) => {
                setProject(e.target.value);
                void loadAgents(e.target.value);
              }}
            >
              {projects.map((p) => (
                <option key={p.path} value={p.path}>
                  {`${p.name} (${p.path})`}
                </option>
              ))}
            </select>
          </div>
        )}
        {project && <ExpertSection key={project} projectPath={project} models={models} />}
        <section className="pg-group" data-testid="agents-builtin">
          <div className="pg-group-head">官方内置子代理（只读，无需配置文件）</div>
          {builtin.map((b) => (
            <div key={b.name} className="pg-item">
              <div className="pg-item-main">
                <div className="pg-item-title">
                  <span className="pg-mono">{b.name}</span>
                  <Badge>{`内置 · 默认 ${b.defaultModel}`}</Badge>
                </div>
                <div className="pg-item-sub">{b.description}</div>
              </div>
            </div>
          ))}
        </section>
        {section('global')}
        {section('project')}
      </div>

      {ed && (
        <Dialog
          title={ed.existingPath ? `编辑代理：${ed.name}` : `新建${ed.scope === 'global' ? '全局' : '项目'}代理`}
          width={580}
          onClose={() => !saving && setEditing(null)}
          footer={<SaveCancelFooter onCancel={() => setEditing(null)} onSave={() => void save()} disabled={!agentSavable(ed)} busy={saving} saveText={saving ? '保存中…' : '保存'} />}
        >
          <div className="pg-form">
            <label className="pg-field">
              <span>名称（kebab-case，勿使用内置名 research / browser / self）</span>
              <input className="input" placeholder="例如 security-auditor" value={ed.name} disabled={!!ed.existingPath} onChange={(e) => setEditing({ ...ed, name: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>职责描述（主代理据此决定何时委派任务）</span>
              <input
                className="input"
                placeholder="例如：审查代码变更中的权限绕过、注入风险与敏感凭据泄露"
                value={ed.description}
                onChange={(e) => setEditing({ ...ed, description: e.target.value })}
              />
            </label>
            <label className="pg-check">
              <input type="checkbox" checked={ed.subagent} onChange={(e) => setEditing({ ...ed, subagent: e.target.checked })} />
              可作为子代理调用（subagent）
            </label>
            <label className="pg-check">
              <input type="checkbox" checked={ed.mainAgent} onChange={(e) => setEditing({ ...ed, mainAgent: e.target.checked })} />
              可作为主会话启动（mainAgent）
            </label>
            <div className="pg-field">
              <span>模型指派</span>
              <ModelPicker
                value={ed.model}
                models={models}
                custom={custom}
                onChange={(m) => {
                  remember(m);
                  setEditing({ ...ed, model: m });
                }}
              />
            </div>
            <label className="pg-check">
              <input type="checkbox" checked={ed.limitTools} onChange={(e) => setEditing({ ...ed, limitTools: e.target.checked })} />
              限制可用工具范围（不勾选则继承全部工具）
            </label>
            {ed.limitTools && (
              <div className="pg-tools">
                {AGENT_TOOLS.map(([id, text]) => (
                  <label key={id} className="pg-check">
                    <input
                      type="checkbox"
                      aria-label={id}
                      checked={ed.tools.includes(id)}
                      onChange={(e) =>
                        setEditing({
                          ...ed,
                          tools: e.target.checked ? AGENT_TOOLS.map(([t]) => t).filter((t) => t === id || ed.tools.includes(t)) : ed.tools.filter((t) => t !== id),
                        })
                      }
                    />
                    <span className="pg-mono">{id}</span>
                    <span className="pg-note">{text}</span>
                  </label>
                ))}
              </div>
            )}
            <label className="pg-field">
              <span>系统提示词（System Prompt）</span>
              <textarea className="input" rows={8} placeholder="留空则生成默认角色说明模板" value={ed.prompt} onChange={(e) => setEditing({ ...ed, prompt: e.target.value })} />
            </label>
            {guard.changed && <ChangedWhileEditing text={AGENT_CHANGED} disabled={saving} onReload={() => void reload()} />}
            <ErrorLine text={editError} reserved lines={2} />
          </div>
        </Dialog>
      )}

      {deleteDialog}
    </div>
  );
}

interface ExpertEditing {
  base: Partial<ExpertPreset>;
  id: string;
  revision: string;
  name: string;
  workingDir: string;
  model: string;
  permission: string;
  prompt: string;
  skills: string;
  mcp: string;
  output: string;
}

/** The preset the editor sends, lists cleaned. */
export function expertFromEditor(e: ExpertEditing): ExpertPreset {
  return {
    ...e.base,
    id: e.id,
    revision: e.revision,
    name: e.name,
    workingDir: e.workingDir,
    model: e.model,
    permission: e.permission,
    prompt: e.prompt,
    skills: splitNames(e.skills),
    mcp: splitNames(e.mcp),
    output: e.output,
  };
}

function ExpertSection({ projectPath, models }: { projectPath: string; models: ModelChoice[] }) {
  const mounted = useMounted();
  const [experts, setExperts] = useState<ExpertPreset[]>([]);
  const [loadError, setLoadError] = useState('');
  const [editing, setEditing] = useState<ExpertEditing | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);

  const load = async () => {
    try {
      const list = await expertsList(projectPath);
      if (!mounted.current) return;
      setExperts(Array.isArray(list) ? list : []);
      setLoadError('');
    } catch (err) {
      if (mounted.current) setLoadError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
  }, [projectPath]);

  const open = (e: ExpertEditing) => {
    setStatus(null);
    setEditing(e);
  };
  const fromTemplate = ([, prompt, permission, output]: (typeof EXPERT_TEMPLATES)[number]) =>
    open({ base: {}, id: '', revision: '', name: '', workingDir: '.', model: '', permission, prompt, skills: '', mcp: '', output });
  const fromPreset = (p: ExpertPreset) =>
    open({
      base: p,
      id: p.id,
      revision: String(p.revision ?? ''),
      name: p.name,
      workingDir: p.workingDir,
      model: p.model ?? '',
      permission: p.permission,
      prompt: p.prompt ?? '',
      skills: (p.skills ?? []).join(', '),
      mcp: (p.mcp ?? []).join(', '),
      output: p.output ?? '',
    });

  const validate = async () => {
    if (!editing) return;
    setBusy(true);
    setStatus(null);
    try {
      const reply = (await expertsValidate(projectPath, expertFromEditor(editing))) as Partial<ExpertPreset> | null;
      if (mounted.current) setStatus({ ok: true, text: `配置检查通过，工作目录为 ${reply?.workingDir ?? editing.workingDir}` });
    } catch (err) {
      if (mounted.current) setStatus({ ok: false, text: errorText(err) });
    }
    if (mounted.current) setBusy(false);
  };
  const save = async () => {
    if (!editing) return;
    setBusy(true);
    setStatus(null);
    try {
      await expertsSave(projectPath, expertFromEditor(editing));
      if (!mounted.current) return;
      setBusy(false);
      setEditing(null);
      await load();
    } catch (err) {
      if (!mounted.current) return;
      setStatus({ ok: false, text: errorText(err) });
      setBusy(false);
    }
  };
  const [askDelete, deleteDialog] = useConfirmDelete<ExpertPreset>({
    title: '删除专家',
    message: (p) => `删除「${p.name}」后，引用它的任务将无法启动。`,
    onConfirm: async (p) => {
      try {
        await expertsDelete(projectPath, p.id, String(p.revision ?? ''));
      } catch (err) {
        if (mounted.current) setLoadError(errorText(err));
      }
      await load();
    },
  });

  const ed = editing;
  const listed = new Set(models.map((m) => m.id));
  return (
    <section className="pg-group" data-testid="experts">
      <div className="pg-group-head">
        <span className="pg-row-text">项目专家预设</span>
        {EXPERT_TEMPLATES.map((t) => (
          <button key={t[0]} type="button" className="btn small" onClick={() => fromTemplate(t)}>
            {`从${t[0]}模板新建`}
          </button>
        ))}
      </div>
      {loadError && !ed && (
        <p className="pg-error" role="alert">
          {loadError}
        </p>
      )}
      {experts.map((p) => (
        <div key={p.id} className="pg-item" data-testid={`expert-${p.id}`}>
          <div className="pg-item-main">
            <strong>{p.name}</strong>
            <div className="pg-item-sub">{`${p.workingDir} / ${p.model || '默认模型'} / ${p.permission}`}</div>
          </div>
          <div className="pg-item-actions">
            <button type="button" className="btn small" onClick={() => fromPreset(p)}>
              编辑
            </button>
            <button type="button" className="btn small danger" onClick={() => askDelete(p)}>
              删除
            </button>
          </div>
        </div>
      ))}

      {ed && (
        <Dialog
          title={ed.id ? '编辑专家' : '新建专家'}
          width={560}
          onClose={() => !busy && setEditing(null)}
          footer={
            <>
              <button type="button" className="btn" disabled={busy} onClick={() => setEditing(null)}>
                取消
              </button>
              <button type="button" className="btn" disabled={busy} onClick={() => void validate()}>
                验证配置
              </button>
              <button type="button" className="btn primary" disabled={busy} onClick={() => void save()}>
                验证并保存
              </button>
            </>
          }
        >
          <fieldset className="pg-form" disabled={busy} style={{ border: 'none', padding: 0, margin: 0 }}>
            <label className="pg-field">
              <span>名称</span>
              <input className="input" value={ed.name} onChange={(e) => setEditing({ ...ed, name: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>工作目录（相对项目根目录）</span>
              <input className="input" value={ed.workingDir} onChange={(e) => setEditing({ ...ed, workingDir: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>模型</span>
              <select className="select" value={ed.model} onChange={(e) => setEditing({ ...ed, model: e.target.value })}>
                <option value="">跟随本机默认模型</option>
                {ed.model && !listed.has(ed.model) && <option value={ed.model}>{`${ed.model}（待验证）`}</option>}
                {models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.displayName}
                  </option>
                ))}
              </select>
            </label>
            <label className="pg-field">
              <span>会话权限</span>
              <select className="select" value={ed.permission} onChange={(e) => setEditing({ ...ed, permission: e.target.value })}>
                {PERMISSIONS.map(([v, text]) => (
                  <option key={v} value={v}>
                    {text}
                  </option>
                ))}
              </select>
            </label>
            {ed.permission === 'readonly' && (
              <p className="pg-error" role="alert">
                当前 CLI 无法保证只读，禁止保存或运行此配置。
              </p>
            )}
            <label className="pg-field">
              <span>角色提示（启动时自动发送，请勿填写密钥）</span>
              <textarea className="input" rows={3} value={ed.prompt} onChange={(e) => setEditing({ ...ed, prompt: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>技能（名称用逗号分隔）</span>
              <input className="input" value={ed.skills} onChange={(e) => setEditing({ ...ed, skills: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>MCP 服务（名称用逗号分隔）</span>
              <input className="input" value={ed.mcp} onChange={(e) => setEditing({ ...ed, mcp: e.target.value })} />
            </label>
            <p className="pg-note">检查工作目录和全局配置中已启用的依赖，并在提示中要求使用。其他工具仍由会话权限控制。</p>
            <label className="pg-field">
              <span>输出格式</span>
              <textarea className="input" rows={2} value={ed.output} onChange={(e) => setEditing({ ...ed, output: e.target.value })} />
            </label>
            {status && (
              <p className={status.ok ? 'pg-ok' : 'pg-error'} role="status" data-testid="expert-status">
                {status.text}
              </p>
            )}
          </fieldset>
        </Dialog>
      )}

      {deleteDialog}
    </section>
  );
}

export const AgentsPageEntry = (_props: PageProps) => <AgentsPage />;

export default AgentsPage;
