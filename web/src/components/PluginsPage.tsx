// The plugins page: the coding tool's plugins through `agy plugin`, switched,
// installed, uninstalled and imported from other tools; one action at a time.
import { useEffect, useState } from 'react';
import { pluginsImport, pluginsInstall, pluginsList, pluginsSetEnabled, pluginsUninstall } from '../api/commands';
import { errorText } from '../api/errors';
import { ConfirmDialog, Dialog, isConfirmingEnter } from '../ui/Dialog';
import { Badge, MessageSlot, Switch, pickFolder, useMounted } from '../ui/common';
import type { PageProps } from './pageProps';

export interface Plugin {
  name: string;
  version: string;
  source: string;
  description: string;
  enabled: boolean;
  skills: unknown[];
  agents: unknown[];
  rules: unknown[];
  mcpServers: unknown[];
  hooks: unknown[];
}

const COMPONENTS: [keyof Plugin, string][] = [
  ['skills', 'Skills'],
  ['agents', 'Agents'],
  ['rules', 'Rules'],
  ['mcpServers', 'MCP'],
  ['hooks', 'Hooks'],
];

/** The accent badges of a plugin: one per non-empty component list. */
export function componentBadges(p: Plugin): string[] {
  return COMPONENTS.flatMap(([key, label]) => {
    const list = p[key];
    return Array.isArray(list) && list.length > 0 ? [`${label} ${list.length}`] : [];
  });
}

type Message = { ok: boolean; text: string } | null;

export function PluginsPage() {
  const mounted = useMounted();
  const [plugins, setPlugins] = useState<Plugin[]>([]);
  const [raw, setRaw] = useState('');
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [acting, setActing] = useState<string | null>(null);
  const [message, setMessage] = useState<Message>(null);
  const [uninstalling, setUninstalling] = useState<Plugin | null>(null);
  const [installOpen, setInstallOpen] = useState(false);
  const [spec, setSpec] = useState('');
  const [importOpen, setImportOpen] = useState(false);
  const [source, setSource] = useState('claude');

  const load = async () => {
    setLoading(true);
    setLoadError('');
    try {
      const reply = (await pluginsList()) as { plugins?: Plugin[]; rawOutput?: string };
      if (!mounted.current) return;
      setPlugins(Array.isArray(reply?.plugins) ? reply.plugins : []);
      setRaw(reply?.rawOutput ?? '');
    } catch (err) {
      if (!mounted.current) return;
      setLoadError(errorText(err));
      setPlugins([]);
      setRaw('');
    } finally {
      if (mounted.current) setLoading(false);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  /** Runs one action; the message is its reply or `fallback` when empty, or its failure. */
  const run = async (what: string, action: () => Promise<string>, fallback: string): Promise<boolean> => {
    if (acting) return false;
    setActing(what);
    let ok = false;
    try {
      const reply = await action();
      if (!mounted.current) return true;
      ok = true;
      setMessage({ ok: true, text: (typeof reply === 'string' && reply.trim()) || fallback });
    } catch (err) {
      if (mounted.current) setMessage({ ok: false, text: errorText(err) });
    }
    if (!mounted.current) return ok;
    setActing(null);
    await load();
    return ok;
  };

  const toggle = (p: Plugin) =>
    void run('toggle', () => pluginsSetEnabled(p.name, !p.enabled), `${p.enabled ? '已停用' : '已启用'}插件「${p.name}」`);

  const install = async () => {
    const text = spec.trim();
    if (!text || acting) return;
    const ok = await run('install', () => pluginsInstall(text), '插件安装成功');
    if (!mounted.current) return;
    // The message line under the dialog carries the result either way.
    setInstallOpen(false);
    if (ok) setSpec('');
  };

  const chooseDir = async () => {
    try {
      const dir = await pickFolder('选择本地插件目录');
      if (dir && mounted.current) setSpec(dir);
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    }
  };

  const busy = acting !== null;

  return (
    <div className="pg-page" data-testid="plugins-page">
      <div className="pg-wide">
        <h1 className="pg-title">插件管理（agy plugin）</h1>
        <p className="pg-lead">
          统一查看与启停 Antigravity 插件（涵盖捆绑的 Skills、Agents、Rules、MCP 与 Hooks），支持市场名、GitHub 链接、本地目录安装及跨工具导入。
        </p>
        <div className="pg-toolbar">
          <button type="button" className="btn small primary" disabled={busy} onClick={() => setInstallOpen(true)}>
            安装插件
          </button>
          <button type="button" className="btn small" disabled={busy} onClick={() => setImportOpen(true)}>
            从 Claude / Gemini 导入
          </button>
          <button type="button" className="btn small" disabled={loading || busy} onClick={() => void load()}>
            刷新
          </button>
          <span className="pg-note">{`${plugins.length} 个插件`}</span>
        </div>
        <MessageSlot result={message} lines={2} className="pg-message" testId="plugins-message" />
        <MessageSlot
          text={loadError ? `读取插件清单失败：${loadError}` : loading ? '正在执行 agy plugin list --json…' : ''}
          tone={loadError ? 'danger' : undefined}
          className="pg-note"
        />
        <section className="pg-group">
          {!loading && plugins.length === 0 && !raw && <p className="pg-empty">尚未安装任何插件</p>}
          {plugins.map((p) => (
            <div key={p.name} className="pg-item" data-testid={`plugin-${p.name}`}>
              <Switch on={p.enabled} title={p.enabled ? '点击禁用插件' : '点击启用插件'} disabled={busy} onToggle={() => toggle(p)} />
              <div className="pg-item-main">
                <div className="pg-item-title">
                  <strong>{p.name}</strong>
                  {p.version && <span className="pg-note">{`v${p.version}`}</span>}
                  {p.source && <span className="pg-note">{p.source}</span>}
                  {componentBadges(p).map((b) => (
                    <Badge key={b} tone="accent">
                      {b}
                    </Badge>
                  ))}
                </div>
                <div className="pg-item-sub">{p.description}</div>
              </div>
              <button type="button" className="btn small danger" title="卸载插件" disabled={busy} onClick={() => setUninstalling(p)}>
                卸载
              </button>
            </div>
          ))}
        </section>
        {raw && (
          <section className="pg-group">
            <div className="pg-group-head">CLI 原始输出（非标准 JSON 格式时自动回退展示）：</div>
            <pre className="pg-pre pg-mono pg-row">{raw}</pre>
          </section>
        )}
      </div>

      {uninstalling && (
        <ConfirmDialog
          title="卸载插件"
          message={`确认卸载插件「${uninstalling.name}」吗？其捆绑的 Skills、Hooks 与 MCP 配置将不再加载。`}
          confirmText={acting === 'uninstall' ? '卸载中…' : '卸载'}
          danger
          onCancel={() => setUninstalling(null)}
          onConfirm={() => {
            const p = uninstalling;
            setUninstalling(null);
            void run('uninstall', () => pluginsUninstall(p.name), `已卸载插件「${p.name}」`);
          }}
        />
      )}

      {installOpen && (
        <Dialog
          title="安装插件"
          width={520}
          onClose={() => acting !== 'install' && setInstallOpen(false)}
          footer={
            <>
              <button type="button" className="btn" disabled={acting === 'install'} onClick={() => setInstallOpen(false)}>
                取消
              </button>
              <button type="button" className="btn primary" disabled={busy || !spec.trim()} onClick={() => void install()}>
                {acting === 'install' ? '安装中…' : '安装'}
              </button>
            </>
          }
        >
          <div className="pg-form">
            <p className="pg-note">
              支持官方市场插件名（如 name 或 name@antigravity-plugins-official）、合作市场插件名（name@antigravity-plugins-partners）、GitHub 仓库 URL 或本地插件目录。
            </p>
            <div className="pg-toolbar">
              <input
                className="input"
                aria-label="插件"
                placeholder="例如 chrome-devtools-plugin 或 https://github.com/owner/repo"
                value={spec}
                disabled={acting === 'install'}
                onChange={(e) => setSpec(e.target.value)}
                onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void install()}
              />
              <button type="button" className="btn small" disabled={busy} onClick={() => void chooseDir()}>
                选本地目录…
              </button>
            </div>
          </div>
        </Dialog>
      )}

      {importOpen && (
        <Dialog
          title="从其他工具导入插件/扩展"
          width={460}
          onClose={() => acting !== 'import' && setImportOpen(false)}
          footer={
            <>
              <button type="button" className="btn" disabled={acting === 'import'} onClick={() => setImportOpen(false)}>
                取消
              </button>
              <button
                type="button"
                className="btn primary"
                disabled={busy}
                onClick={async () => {
                  await run('import', () => pluginsImport(source), '插件导入完成');
                  if (mounted.current) setImportOpen(false);
                }}
              >
                {acting === 'import' ? '导入中…' : '开始导入'}
              </button>
            </>
          }
        >
          <div className="pg-form">
            <p className="pg-note">调用 agy plugin import 将现有扩展配置迁移到 Antigravity。</p>
            <label className="pg-field">
              <span>导入来源</span>
              <select className="select" value={source} onChange={(e) => setSource(e.target.value)}>
                <option value="claude">Claude Code（~/.claude/plugins/）</option>
                <option value="gemini">Gemini CLI（~/.gemini/extensions/）</option>
                <option value="">自动检测全部来源</option>
              </select>
            </label>
          </div>
        </Dialog>
      )}
    </div>
  );
}

export const PluginsPageEntry = (_props: PageProps) => <PluginsPage />;

export default PluginsPage;
