// The MCP servers page: entries of the global and the project MCP
// configuration, switched, edited as JSON and deleted.
import { useEffect, useState } from 'react';
import { mcpDelete, mcpList, mcpSave, mcpSetDisabled } from '../api/commands';
import type { Config } from '../api/types';
import { Dialog, SaveCancelFooter } from '../ui/Dialog';
import {
  Badge,
  ChangedWhileEditing,
  ErrorLine,
  ProjectSelect,
  Switch,
  attempt,
  useConfirmDelete,
  useLatestLoad,
  useMounted,
  useStoredItemGuard,
  type Scope,
} from '../ui/common';
import { projectSubPath } from './SkillsPage';
import type { PageProps } from './pageProps';

type Server = Record<string, unknown>;
type Lists = { global: Record<string, Server>; project: Record<string, Server> };

export const MCP_TEMPLATE = JSON.stringify({ command: 'npx', args: ['-y', '@some/mcp-server'], env: {}, timeoutSeconds: 60 }, null, 2);

/** "http · url" for a remote server, else "stdio · command args". */
export function serverSummary(server: Server): string {
  if (typeof server.serverUrl === 'string') return `http · ${server.serverUrl}`;
  if (typeof server.url === 'string') return `http · ${server.url}`;
  const args = Array.isArray(server.args) ? server.args.map(String).join(' ') : '';
  const command = typeof server.command === 'string' ? server.command : '';
  return `stdio · ${`${command} ${args}`.trim()}`;
}

const MCP_CHANGED = '该 MCP 服务器在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。';

export const serverDisabled = (server: Server) => server.disabled === true;

interface Editing {
  scope: Scope;
  isNew: boolean;
  name: string;
  json: string;
}

export function McpPage({ config }: { config: Config }) {
  const projects = config.projects;
  const mounted = useMounted();
  const [project, setProject] = useState<string | null>(projects[0]?.path ?? null);
  const [lists, setLists] = useState<Lists | null>(null);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<Editing | null>(null);
  const latest = useLatestLoad(setError);
  const guard = useStoredItemGuard<Server>((server) => JSON.stringify(server));

  const load = () => latest(() => mcpList(project), (reply) => setLists({ global: reply?.global ?? {}, project: reply?.project ?? {} } as Lists));
  useEffect(() => {
    void load();
  }, [project]);

  const projectFor = (scope: Scope) => (scope === 'project' ? project : null);

  const toggle = async (scope: Scope, name: string, server: Server) => {
    // On while enabled: the click disables an enabled server.
    await attempt(setError, () => mcpSetDisabled(scope, projectFor(scope), name, !serverDisabled(server)));
    await load();
  };

  const edit = (server: Server | null, next: Editing) => {
    const dir = projectFor(next.scope);
    const read = async () => ((await mcpList(dir))?.[next.scope]?.[next.name] as Server | undefined) ?? null;
    guard.open(server, server ? read : undefined);
    setEditing(next);
  };

  const save = async () => {
    if (!editing) return;
    await attempt(setError, async () => {
      const written = await guard.save(() => mcpSave(editing.scope, projectFor(editing.scope), editing.name.trim(), editing.json, editing.isNew));
      if (!mounted.current) return;
      if (written) setEditing(null);
      await load();
    });
  };

  const reload = () =>
    attempt(setError, async () => {
      const server = await guard.reload();
      if (server && mounted.current) setEditing((e) => e && { ...e, json: JSON.stringify(server, null, 2) });
    });

  const [askDelete, deleteDialog] = useConfirmDelete<{ scope: Scope; name: string }>({
    title: '删除 MCP 服务器',
    message: (d) => `确定从${d.scope === 'global' ? '全局' : '项目'}配置中删除「${d.name}」？`,
    onConfirm: async ({ scope, name }) => {
      await attempt(setError, () => mcpDelete(scope, projectFor(scope), name));
      await load();
    },
  });

  const section = (scope: Scope) => {
    const entries = Object.entries(lists?.[scope] ?? {});
    return (
      <section className="pg-group" data-testid={`mcp-${scope}`}>
        <div className="pg-group-head">
          <div className="pg-row-text">
            <div>{scope === 'global' ? '全局配置' : '项目配置'}</div>
            <div className="pg-note">
              {scope === 'global'
                ? '~/.gemini/config/mcp_config.json · 所有项目可用'
                : `${project ? projectSubPath(project, '.agents', 'mcp_config.json') : `（无项目）${'/.agents/mcp_config.json'}`} · 可随仓库提交共享`}
            </div>
          </div>
          {scope === 'project' && <ProjectSelect projects={projects} value={project} onChange={setProject} />}
          <button
            type="button"
            className="btn small primary"
            disabled={scope === 'project' && !project}
            onClick={() => edit(null, { scope, isNew: true, name: '', json: MCP_TEMPLATE })}
          >
            添加
          </button>
        </div>
        {entries.length === 0 && <p className="pg-empty">没有配置的服务器</p>}
        {entries.map(([name, server]) => {
          const disabled = serverDisabled(server);
          return (
            <div key={name} className="pg-item" data-testid={`mcp-${scope}-${name}`}>
              <Switch on={!disabled} title={disabled ? '已停用（disabled: true）' : '已启用（点击停用）'} onToggle={() => void toggle(scope, name, server)} />
              <div className="pg-item-main">
                <div className="pg-item-title">
                  <strong>{name}</strong>
                  {disabled && <Badge>已停用</Badge>}
                </div>
                <div className="pg-item-sub pg-mono">{serverSummary(server)}</div>
              </div>
              <div className="pg-item-actions">
                <button
                  type="button"
                  className="btn small"
                  title="编辑 JSON"
                  onClick={() => edit(server, { scope, isNew: false, name, json: JSON.stringify(server, null, 2) })}
                >
                  编辑
                </button>
                <button type="button" className="btn small danger" title="删除" onClick={() => askDelete({ scope, name })}>
                  删除
                </button>
              </div>
            </div>
          );
        })}
      </section>
    );
  };

  return (
    <div className="pg-page" data-testid="mcp-page">
      <div className="pg-wide">
        <h1 className="pg-title">MCP 服务器</h1>
        <p className="pg-lead">管理 Antigravity CLI 的 MCP 服务器配置，支持 stdio 与远程 Streamable HTTP（serverUrl）。改动对新开的会话生效。</p>
        <ErrorLine text={error} reserved />
        {lists && section('global')}
        {lists && section('project')}
      </div>

      {editing && (
        <Dialog
          title={editing.isNew ? '添加 MCP 服务器' : `编辑：${editing.name}`}
          width={560}
          onClose={() => setEditing(null)}
          footer={<SaveCancelFooter onCancel={() => setEditing(null)} onSave={() => void save()} disabled={!editing.name.trim()} />}
        >
          <div className="pg-form">
            <label className="pg-field">
              <span>名称</span>
              <input className="input" value={editing.name} disabled={!editing.isNew} onChange={(e) => setEditing({ ...editing, name: e.target.value })} />
            </label>
            <label className="pg-field">
              <span>服务器配置（JSON：stdio 用 command/args/env/cwd，远程用 serverUrl/headers，可选 timeoutSeconds）</span>
              <textarea className="input pg-mono" rows={14} value={editing.json} onChange={(e) => setEditing({ ...editing, json: e.target.value })} />
            </label>
            {guard.changed && <ChangedWhileEditing text={MCP_CHANGED} onReload={() => void reload()} />}
            <ErrorLine text={error} reserved lines={2} />
          </div>
        </Dialog>
      )}

      {deleteDialog}
    </div>
  );
}

export const McpPageEntry = (props: PageProps) => <McpPage config={props.config} />;

export default McpPage;
