// The left column of the main window: brand, new session, navigation, the
// projects with their tabs, the file tree, the usage panel and the footer.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import type { Config } from '../api/types';
import { openDialog } from '../bridge/framework';
import { isMacPlatform } from '../model/shortcuts';
import type { SessionTab } from '../model/tabs';
import { KEYS, readPixels, writePixels } from '../storage/local';
import { FileTree } from './FileTree';
import { UsagePanel } from './UsagePanel';
import { platformName } from '../ui/common';
import type { SidebarPanelsEntryProps } from './pageProps';

export const SIDEBAR_DEFAULT = 276;
export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 480;

/** The stored width, or the default when unset or outside 220..480. */
export function readSidebarWidth(): number {
  const px = readPixels(KEYS.sidebarWidth);
  return px !== null && px >= SIDEBAR_MIN && px <= SIDEBAR_MAX ? px : SIDEBAR_DEFAULT;
}

/** The folder chosen in the desktop's folder chooser ("选择项目目录"); null when cancelled. */
export async function chooseProjectFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, title: '选择项目目录' });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return path || null;
}

export const clampSidebarWidth = (px: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(px)));

type NavKind =
  | 'reviews'
  | 'evolution'
  | 'plugins'
  | 'tasks'
  | 'skills'
  | 'rules'
  | 'agents'
  | 'mcp'
  | 'guardrails'
  | 'artifacts'
  | 'search'
  | 'imagen'
  | 'sketch'
  | 'tunnels'
  | 'settings';

const MAIN_NAV: [NavKind, string][] = [
  ['reviews', '审核收件箱'],
  ['evolution', '自我进化'],
  ['plugins', '插件'],
  ['tasks', '自动化任务'],
];
const MORE_NAV: [NavKind, string][] = [
  ['skills', 'Skills'],
  ['rules', '规则库'],
  ['agents', 'Agents'],
  ['mcp', 'MCP'],
  ['guardrails', '权限规则'],
  ['artifacts', '产物中心'],
  ['search', '全文检索'],
  ['imagen', '文生图'],
  ['sketch', '原型工作台'],
  ['tunnels', '隧道'],
];
const RAIL_NAV: [NavKind, string][] = [
  ['skills', 'Skills'],
  ['rules', '规则库'],
  ['agents', 'Agents'],
  ['mcp', 'MCP'],
  ['guardrails', '权限与钩子'],
  ['plugins', '插件'],
  ['imagen', '文生图'],
  ['sketch', '原型工作台'],
  ['tunnels', '隧道管理'],
];

export interface SidebarProps {
  config: Config;
  view: { kind: string; path?: string };
  tabs: SessionTab[];
  activeTabId: string | null;
  collapsed: boolean;
  onCollapsedChange: (collapsed: boolean) => void;
  dark: boolean;
  onToggleTheme: () => void;
  attentionCount: number;
  onSelectProject: (path: string) => void;
  onAddProject: (path: string) => void;
  onRemoveProject: (path: string) => void;
  onNavigate: (kind: NavKind) => void;
  /** Opens the pending inbox ("待处理"). */
  onOpenInbox: () => void;
  onOpenPalette: () => void;
  onOpenAccountTerminal?: () => void;
  onQuickNewSession: (projectPath: string) => void;
  onSelectTab: (tabId: string) => void;
  /** Asks to close the tab; the shell confirms a live one. */
  onCloseTab: (tabId: string) => void;
  onInsertPath?: (text: string) => void;
  onPreviewFile: (projectPath: string, path: string) => void;
  previewActiveFile?: string | null;
  platform?: string;
  /** "退出": quits through the quit handshake. */
  onQuit?: () => void;
}

export const QUIT_TITLE = '退出程序（保存待发队列后结束全部会话）';

/** Needs attention: unread, waiting, or exited with a non-zero code. */
export const needsAttention = (t: SessionTab) => t.unread || t.status === 'attention' || (t.status === 'exited' && !!t.exitCode);

function dotClass(t: SessionTab): string | null {
  if (t.unread) return 'unread';
  if (t.status === 'exited' && t.exitCode) return 'failed';
  if (t.status === 'attention') return 'attention';
  if (t.status === 'working') return 'working';
  return null;
}

export function Sidebar(props: SidebarProps) {
  const { config, view, tabs, collapsed, platform } = props;
  const projects = config.projects;
  const mod = isMacPlatform(platform ?? platformName()) ? '⌘' : 'Ctrl';
  const relay = !!config.settings.mobileRelayEnabled;
  const [width, setWidth] = useState(readSidebarWidth);
  const [list, setList] = useState<'projects' | 'files'>('projects');
  const [moreOpen, setMoreOpen] = useState(false);
  const [folded, setFolded] = useState<Record<string, boolean>>({});
  const rootRef = useRef<HTMLDivElement>(null);
  const shownProject = view.kind === 'project' ? view.path ?? null : null;
  const treeProject = shownProject ?? projects[0]?.path ?? null;

  const changeWidth = (px: number) => {
    const w = clampSidebarWidth(px);
    setWidth(w);
    writePixels(KEYS.sidebarWidth, w);
  };

  const startDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    const left = rootRef.current?.getBoundingClientRect().left ?? 0;
    const move = (ev: MouseEvent) => changeWidth(ev.clientX - left);
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const addProject = async () => {
    try {
      const path = await chooseProjectFolder();
      if (path) props.onAddProject(path);
    } catch (err) {
      window.alert(String(err));
    }
  };

  const newSession = () => {
    const path = shownProject ?? projects[0]?.path;
    if (path) props.onQuickNewSession(path);
  };

  const inboxTitle = props.attentionCount > 0 ? `${props.attentionCount} 个待处理事项` : '待处理收件箱';
  const themeTitle = props.dark ? '切换到亮色主题' : '切换到暗色主题';

  if (collapsed) {
    return (
      <div className="sb-root collapsed" data-testid="sidebar" style={{ width: 48 }}>
        <nav className="sb-nav">
          <button type="button" className="sb-entry" title={`展开侧边栏 (${mod}+B)`} aria-label={`展开侧边栏 (${mod}+B)`} onClick={() => props.onCollapsedChange(false)}>
            »
          </button>
          <button type="button" className="sb-entry" title={`命令面板与快速跳转 (${mod}+K)`} aria-label={`命令面板与快速跳转 (${mod}+K)`} onClick={props.onOpenPalette}>
            ⌕
          </button>
          {(['projects', 'files'] as const).map((l) => (
            <button
              key={l}
              type="button"
              className="sb-entry"
              title={l === 'projects' ? '项目' : '文件'}
              aria-label={l === 'projects' ? '项目' : '文件'}
              onClick={() => {
                setList(l);
                props.onCollapsedChange(false);
              }}
            >
              {l === 'projects' ? '▤' : '▧'}
            </button>
          ))}
          <button type="button" className="sb-entry" title={inboxTitle} aria-label={inboxTitle} onClick={props.onOpenInbox}>
            ✉{props.attentionCount > 0 && <span className="pg-badge warn">{props.attentionCount}</span>}
          </button>
          {RAIL_NAV.filter(([k]) => k !== 'tunnels' || relay).map(([kind, label]) => (
            <button key={kind} type="button" className={view.kind === kind ? 'sb-entry on' : 'sb-entry'} title={label} aria-label={label} onClick={() => props.onNavigate(kind)}>
              {label.slice(0, 1)}
            </button>
          ))}
          <button type="button" className="sb-entry" title={themeTitle} aria-label={themeTitle} onClick={props.onToggleTheme}>
            ◐
          </button>
          <button type="button" className="sb-entry" title="设置" aria-label="设置" onClick={() => props.onNavigate('settings')}>
            ⚙
          </button>
          {props.onQuit && (
            <button type="button" className="sb-entry" title={QUIT_TITLE} aria-label={QUIT_TITLE} onClick={props.onQuit}>
              ⏻
            </button>
          )}
        </nav>
      </div>
    );
  }

  const moreKinds = MORE_NAV.map(([k]) => k);
  const moreMarked = moreOpen || (moreKinds as string[]).includes(view.kind);

  return (
    <div className="sb-root" ref={rootRef} data-testid="sidebar" style={{ width }}>
      <div className="brand-row" aria-label="Velindrox Code">
        <span className="brand-name">Velindrox</span>
        <span className="pg-badge accent">CODE</span>
        <span className="pg-spacer" />
        <button type="button" className="btn ghost small" title={inboxTitle} aria-label={inboxTitle} onClick={props.onOpenInbox}>
          ✉{props.attentionCount > 0 && <span className="pg-badge warn">{props.attentionCount}</span>}
        </button>
        <button type="button" className="btn ghost small" title={`折叠侧边栏 (${mod}+B)`} aria-label="折叠侧边栏" onClick={() => props.onCollapsedChange(true)}>
          «
        </button>
      </div>
      <div className="sb-nav">
        <button
          type="button"
          className="btn primary"
          disabled={projects.length === 0}
          title={projects.length === 0 ? '请先添加项目目录' : `新建会话 (${mod}+N)`}
          onClick={newSession}
        >
          新会话
        </button>
      </div>
      <nav className="sb-nav" aria-label="导航">
        {MAIN_NAV.map(([kind, label]) => (
          <button key={kind} type="button" className={view.kind === kind ? 'sb-entry on' : 'sb-entry'} onClick={() => props.onNavigate(kind)}>
            {label}
          </button>
        ))}
        <button type="button" className={moreMarked ? 'sb-entry on' : 'sb-entry'} aria-expanded={moreOpen} onClick={() => setMoreOpen((v) => !v)}>
          更多
        </button>
      </nav>
      {moreOpen && (
        <div className="sb-more" role="group" aria-label="更多">
          {MORE_NAV.filter(([k]) => k !== 'tunnels' || relay).map(([kind, label]) => (
            <button key={kind} type="button" className={view.kind === kind ? 'sb-entry on' : 'sb-entry'} onClick={() => props.onNavigate(kind)}>
              {label}
            </button>
          ))}
        </div>
      )}
      <div className="pg-toolbar" style={{ padding: '0 8px', margin: '4px 0' }}>
        <span className="pg-twoway" role="tablist">
          <button type="button" role="tab" aria-selected={list === 'projects'} className={list === 'projects' ? 'pg-seg on' : 'pg-seg'} onClick={() => setList('projects')}>
            工作区
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={list === 'files'}
            title="浏览当前项目文件树并点击预览文件"
            className={list === 'files' ? 'pg-seg on' : 'pg-seg'}
            onClick={() => setList('files')}
          >
            文件
          </button>
        </span>
        <span className="pg-spacer" />
        <button type="button" className="btn ghost small" title={`快速搜索 (${mod}+K)`} aria-label={`快速搜索 (${mod}+K)`} onClick={props.onOpenPalette}>
          ⌕
        </button>
        <button type="button" className="btn ghost small" title="添加项目目录" aria-label="添加项目目录" onClick={() => void addProject()}>
          +
        </button>
      </div>
      {list === 'projects' ? (
        <div className="sb-projects" data-testid="sidebar-projects">
          {projects.length === 0 && <p className="pg-note">点击上方 + 添加项目目录</p>}
          {projects.map((p) => {
            const mine = tabs.filter((t) => t.projectPath === p.path);
            const isShown = shownProject === p.path;
            const open = mine.length > 0 ? !folded[p.path] : isShown;
            const live = mine.filter((t) => t.status !== 'exited').length;
            const attention = mine.some(needsAttention);
            return (
              <div key={p.path} data-testid={`project-${p.path}`}>
                <div className="sb-project">
                  <button
                    type="button"
                    className={isShown ? 'sb-entry on' : 'sb-entry'}
                    style={{ flex: 1 }}
                    title={mine.length > 0 ? `${p.path}（点击展开/收起会话）` : p.path}
                    onClick={() => {
                      if (isShown && mine.length > 0) setFolded((f) => ({ ...f, [p.path]: !f[p.path] }));
                      else {
                        setFolded((f) => ({ ...f, [p.path]: false }));
                        props.onSelectProject(p.path);
                      }
                    }}
                  >
                    <span aria-hidden="true">{open ? '▾' : '▸'}</span> {p.name || p.path}
                    {attention ? <span className="sb-dot attention" aria-label="需要处理" /> : !open && live > 0 ? <span className="pg-badge">{live}</span> : null}
                  </button>
                  <button type="button" className="btn ghost small" title="在此项目新建会话" aria-label="在此项目新建会话" onClick={() => props.onQuickNewSession(p.path)}>
                    +
                  </button>
                  <button type="button" className="btn ghost small" title="移除项目（不删除目录与会话记录）" aria-label="移除项目（不删除目录与会话记录）" onClick={() => props.onRemoveProject(p.path)}>
                    ×
                  </button>
                </div>
                {open &&
                  mine.map((t) => {
                    const dot = dotClass(t);
                    const exited = t.status === 'exited';
                    const hint = t.worktreeBranch ? `${t.title} · wt:${t.worktreeBranch}` : t.title;
                    return (
                      <div
                        key={t.id}
                        className={t.id === props.activeTabId ? 'sb-tab active' : 'sb-tab'}
                        role="button"
                        tabIndex={0}
                        title={hint}
                        onClick={() => props.onSelectTab(t.id)}
                        onKeyDown={(e) => {
                          if (e.key === 'Enter' || e.key === ' ') {
                            e.preventDefault();
                            props.onSelectTab(t.id);
                          }
                        }}
                      >
                        {dot && <span className={`sb-dot ${dot}`} />}
                        <span className="ft-name">{t.title}</span>
                        {t.status === 'working' && <span className="pg-note">运行中</span>}
                        {exited && <span className="pg-note">{t.exitCode ? '异常' : '已退出'}</span>}
                        {t.worktreePath && t.status === 'idle' && <span className="pg-badge">wt</span>}
                        <button
                          type="button"
                          className="btn ghost small"
                          title="关闭此会话标签"
                          aria-label="关闭此会话标签"
                          onClick={(e) => {
                            e.stopPropagation();
                            props.onCloseTab(t.id);
                          }}
                        >
                          ×
                        </button>
                      </div>
                    );
                  })}
              </div>
            );
          })}
        </div>
      ) : treeProject ? (
        <FileTree
          projectPath={treeProject}
          activeFile={props.previewActiveFile}
          projects={projects}
          onSelectProject={props.onSelectProject}
          onInsertPath={props.onInsertPath}
          onPreviewFile={(path) => props.onPreviewFile(treeProject, path)}
        />
      ) : (
        <p className="pg-note" style={{ padding: 8 }}>
          请先点击右上角 + 添加项目目录
        </p>
      )}
      <UsagePanel hasProjects={projects.length > 0} onOpenAccountTerminal={props.onOpenAccountTerminal} />
      <div className="sb-footer">
        <button type="button" className="sb-entry" style={{ flex: 1 }} title="查看 Antigravity 与网关设置" onClick={() => props.onNavigate('settings')}>
          <span className="pg-badge accent">A</span> {config.settings.tarvik?.enabled ? 'agy · Tarvik' : 'Antigravity'}
          {config.settings.mobileEnabled && <span className="pg-badge">移动</span>}
        </button>
        <button type="button" className="btn ghost small" title="系统设置" aria-label="系统设置" onClick={() => props.onNavigate('settings')}>
          ⚙
        </button>
        <button type="button" className="btn ghost small" title="一键切换亮色或暗色主题" aria-label="一键切换亮色或暗色主题" onClick={props.onToggleTheme}>
          ◐
        </button>
        {props.onQuit && (
          <button type="button" className="btn ghost small" title={QUIT_TITLE} aria-label={QUIT_TITLE} data-testid="quit" onClick={props.onQuit}>
            退出
          </button>
        )}
      </div>
      <div
        className="sb-handle"
        role="separator"
        aria-orientation="vertical"
        title="拖动调整侧栏宽度（双击恢复默认）"
        onMouseDown={startDrag}
        onDoubleClick={() => changeWidth(SIDEBAR_DEFAULT)}
      />
    </div>
  );
}

/** The sidebar's panels on their own: the file tree of a project and the usage panel. */
export function SidebarPanels({
  config,
  projectPath,
  activeFile,
  onSelectProject,
  onInsertPath,
  onPreviewFile,
  onOpenAccountTerminal,
}: {
  config: Config;
  projectPath: string | null;
  activeFile?: string | null;
  onSelectProject?: (path: string) => void;
  onInsertPath?: (text: string) => void;
  onPreviewFile: (projectPath: string, path: string) => void;
  onOpenAccountTerminal?: () => void;
}) {
  const [chosen, setChosen] = useState<string | null>(projectPath);
  useEffect(() => setChosen(projectPath), [projectPath]);
  const project = chosen ?? config.projects[0]?.path ?? null;
  return (
    <div className="sb-root" data-testid="sidebar-panels">
      {project ? (
        <FileTree
          projectPath={project}
          activeFile={activeFile}
          projects={config.projects}
          onSelectProject={(p) => {
            setChosen(p);
            onSelectProject?.(p);
          }}
          onInsertPath={onInsertPath}
          onPreviewFile={(path) => onPreviewFile(project, path)}
        />
      ) : (
        <p className="pg-note">请先点击右上角 + 添加项目目录</p>
      )}
      <UsagePanel hasProjects={config.projects.length > 0} onOpenAccountTerminal={onOpenAccountTerminal} />
    </div>
  );
}

/** The sidebar's panels as the shell shows them; `onPreviewFile` and `onInsertPath` come from the shell. */
export function SidebarPanelsEntry(props: SidebarPanelsEntryProps) {
  return (
    <SidebarPanels
      config={props.config}
      projectPath={props.projectPath ?? null}
      activeFile={props.activeFile ?? null}
      onInsertPath={props.onInsertPath}
      onPreviewFile={props.onPreviewFile ?? (() => {})}
      onOpenAccountTerminal={props.onOpenAccountTerminal}
    />
  );
}

export default Sidebar;
