// The menus of a pane: the session menu ("更多 ⌄") and the model picker.
import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { ModelChoice } from '../api/types';
import type { ShellModel } from '../model/model';
import type { SessionTab } from '../model/tabs';
import * as wbx from '../model/workbench';
import { terminalSelection } from '../terminal/registry';
import { Popover, type AnchorRect } from '../ui/Popover';

const SLASH_COMMANDS: [string, string][] = [
  ['模型选择面板 (/model)…', '/model'],
  ['推理力度调节 (/effort)…', '/effort'],
  ['代理与子代理面板 (/agents)…', '/agents'],
  ['后台任务日志 (/tasks)…', '/tasks'],
  ['制品评审面板 (/artifact)…', '/artifact'],
  ['需求访谈 (/grill-me)', '/grill-me'],
  ['压缩对话上下文 (/compact)', '/compact'],
  ['查看账号配额 (/usage)', '/usage'],
];

interface Entry {
  label: string;
  run?: () => void;
  /** Why a disabled entry (one without `run`) cannot run yet. */
  hint?: string;
}

/** A dialog the session menu opens for its tab. */
export type MenuDialog = 'rename' | 'optimize' | 'continuation';

export interface SessionMenuProps {
  model: ShellModel;
  tab: SessionTab;
  anchor: AnchorRect;
  onClose: () => void;
  onOpenReview: () => void;
  onPickModel: (anchor: AnchorRect) => void;
  onCloseTab: () => void;
  onDialog: (dialog: MenuDialog) => void;
}

export function SessionMenu({ model, tab, anchor, onClose, onOpenReview, onPickModel, onCloseTab, onDialog }: SessionMenuProps) {
  useEffect(() => {
    void model.loadModels();
  }, [model]);
  const active = model.queue.snapshot?.active as { loginTabId?: string | null } | null | undefined;
  const loginOfSwitch = !!tab.accountLogin && active?.loginTabId === tab.id;
  const panel = () => model.account.openPanel(tab.projectPath, tab.id);
  const entries: (Entry | 'rule' | string)[] = [];
  if (tab.sessionId && !tab.continuation && !tab.accountLogin) entries.push({ label: '本机换登后恢复会话…', run: panel });
  if (loginOfSwitch) entries.push({ label: '返回账号切换面板', run: panel });
  if (tab.sessionId && !tab.continuation) entries.push({ label: '在 SSH 环境接续…', run: () => onDialog('continuation') });
  const autoTask = (viewTasks: boolean) =>
    model.openDialog('autoTask', {
      projectPath: tab.projectPath,
      sourcePath: tab.worktreePath || tab.projectPath,
      tabId: tab.id,
      handoff: { selectedText: viewTasks ? '' : terminalSelection(tab.id), viewTasks, sessionId: tab.sessionId, title: tab.title },
    });
  const groups = () =>
    model.openDialog('autoTask', { projectPath: tab.projectPath, sourcePath: tab.worktreePath || tab.projectPath, tabId: tab.id, groups: true });
  entries.push(
    { label: '从此会话创建自动任务…', run: () => autoTask(false) },
    { label: '并行任务组…', run: groups },
  );
  if (tab.sessionId) entries.push({ label: '查看此会话的自动任务', run: () => autoTask(true) });
  entries.push(
    { label: '阶段 6 实现委派面板', run: () => model.openDrawerOn(tab.id, 'delegation') },
    { label: '会话产物面板', run: () => model.openDrawerOn(tab.id, 'artifacts') },
    { label: '只读会话记录面板', run: () => model.openDrawerOn(tab.id, 'record') },
    { label: '大窗查看改动评审…', run: onOpenReview },
    { label: '新建终端工作分页', run: () => model.updateWorkbench(wbx.newPage) },
    tab.sessionId ? { label: '重命名此会话…', run: () => onDialog('rename') } : { label: '重命名此会话…', hint: '发送首条消息分配会话 ID 后即可重命名' },
    { label: '关闭此会话', run: onCloseTab },
    'rule',
    'Antigravity 快捷命令',
    { label: '优化提示词…', run: () => onDialog('optimize') },
    { label: '搜索并切换模型…', run: () => onPickModel(anchor) },
    { label: '编辑草稿…', run: () => model.openDraftEditor(tab.id) },
    { label: '十一阶段开发 (/coding auto)', run: () => model.appendDraft(tab.id, '/coding auto') },
    ...SLASH_COMMANDS.map(([label, command]) => ({ label, run: () => void model.term.sendToTerminal(tab.id, command, true) })),
  );

  return (
    <Popover anchor={anchor} label="辅助视图与分页" minWidth={248} onClose={onClose}>
      <div className="menu" data-testid="session-menu">
        {entries.map((e, i) =>
          e === 'rule' ? (
            <hr key={i} className="menu-rule" />
          ) : typeof e === 'string' ? (
            <div key={i} className="menu-heading">
              {e}
            </div>
          ) : (
            <button
              key={i}
              type="button"
              role="menuitem"
              className="menu-item"
              disabled={!e.run}
              title={e.run ? undefined : e.hint}
              onClick={() => {
                const run = e.run;
                if (!run) return;
                onClose();
                run();
              }}
            >
              {e.label}
            </button>
          ),
        )}
      </div>
    </Popover>
  );
}

const TIER = /\s*\((low|medium|high|xhigh|fast|pro)\)\s*$/i;

/** The display name without a trailing tier in parentheses, and the tier. */
export function splitTier(name: string): { name: string; tier: string | null } {
  const m = TIER.exec(name);
  return m ? { name: name.slice(0, m.index), tier: m[1] } : { name, tier: null };
}

/** The provider of a gateway model: the id's part before "/" after "tarvik/", unless it is `auto`. */
export function providerOf(id: string): string | null {
  const rest = id.replace(/^tarvik\//, '');
  const slash = rest.indexOf('/');
  if (slash <= 0) return null;
  const provider = rest.slice(0, slash);
  return provider === 'auto' ? null : provider;
}

const routeOf = (m: ModelChoice) => (m.group === 'tarvik' || m.id.startsWith('tarvik/') ? 'tarvik' : 'native');
const ROUTE_LABELS = { native: 'Antigravity 直连', tarvik: 'Tarvik 网关' } as const;

export interface ModelPickerProps {
  model: ShellModel;
  tab: SessionTab;
  anchor: AnchorRect;
  onClose: () => void;
}

export function ModelPicker({ model, tab, anchor, onClose }: ModelPickerProps) {
  const [query, setQuery] = useState('');
  const [route, setRoute] = useState<'all' | 'native' | 'tarvik'>('all');
  const [mark, setMark] = useState(-1);
  useEffect(() => {
    void model.loadModels();
  }, [model]);
  const nativeOnly = !!tab.accountLogin || !!tab.localAccountResume;
  const current = model.tabRoute(tab);
  const all = (model.models ?? []).filter((m) => !nativeOnly || routeOf(m) === 'native');
  const hasGateway = all.some((m) => routeOf(m) === 'tarvik');
  const q = query.trim().toLowerCase();
  const shown = all.filter((m) => (route === 'all' || routeOf(m) === route) && `${m.displayName} ${m.id}`.toLowerCase().includes(q));
  const groups = (current === 'tarvik' ? (['tarvik', 'native'] as const) : (['native', 'tarvik'] as const))
    .map((r) => ({ route: r, items: shown.filter((m) => routeOf(m) === r) }))
    .filter((g) => g.items.length > 0);
  const flat = groups.flatMap((g) => g.items);
  const pick = (m: ModelChoice) => {
    onClose();
    void model.switchModelRoute(tab.id, m);
  };
  const onKey = (e: ReactKeyboardEvent) => {
    if (flat.length === 0) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setMark((i) => (i + 1) % flat.length);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setMark((i) => (i <= 0 ? flat.length - 1 : i - 1));
    } else if (e.key === 'Enter' && mark >= 0) {
      e.preventDefault();
      pick(flat[mark]);
    }
  };

  let body;
  if (!model.models && !model.modelsError) body = <p className="pg-note">加载模型列表中…</p>;
  else if (!model.models)
    body = (
      <p className="pg-error" title={model.modelsError}>
        列表读取失败，点击下方使用 /model
      </p>
    );
  else if (nativeOnly && all.length === 0) body = <p className="pg-note">未读取到直连模型，可使用下方 /model</p>;
  else if (flat.length === 0) body = <p className="pg-note">未找到匹配的模型</p>;
  else
    body = groups.map((g) => (
      <div key={g.route} className="menu-group">
        <div className="menu-heading">
          {ROUTE_LABELS[g.route]} · {g.route === current ? '当前通道' : '切通道 · 将重建会话'}
        </div>
        {g.items.map((m) => {
          const { name, tier } = splitTier(m.displayName || m.id);
          const provider = g.route === 'tarvik' ? providerOf(m.id) : null;
          const index = flat.indexOf(m);
          return (
            <button
              key={m.id}
              type="button"
              role="menuitem"
              className={index === mark ? 'menu-item marked' : 'menu-item'}
              title={m.id}
              onClick={() => pick(m)}
            >
              {name}
              {tier && <span className="pg-badge">{tier}</span>}
              {provider && <span className="pg-note">{provider}</span>}
              {m.id === tab.model && <span aria-label="当前模型"> ✓</span>}
            </button>
          );
        })}
      </div>
    ));

  return (
    <Popover anchor={anchor} label="模型列表" width={Math.min(352, window.innerWidth - 24)} height={412} onClose={onClose}>
      <div className="menu model-picker" data-testid="model-picker" onKeyDown={onKey}>
        <div className="pg-toolbar">
          <input
            className="input small"
            autoFocus
            value={query}
            placeholder="搜索模型名称或 ID…"
            onChange={(e) => {
              setQuery(e.target.value);
              setMark(-1);
            }}
          />
          {query && (
            <button type="button" className="link" aria-label="清空" onClick={() => setQuery('')}>
              ×
            </button>
          )}
          <span className="kbd">ESC</span>
        </div>
        {hasGateway && !nativeOnly && (
          <div className="pg-twoway" role="tablist">
            {(['all', 'native', 'tarvik'] as const).map((r) => (
              <button key={r} type="button" role="tab" aria-selected={route === r} className={route === r ? 'pg-seg on' : 'pg-seg'} onClick={() => setRoute(r)}>
                {r === 'all' ? `全部 ${all.length}` : `${ROUTE_LABELS[r]} ${all.filter((m) => routeOf(m) === r).length}`}
              </button>
            ))}
          </div>
        )}
        <div className="menu-scroll">{body}</div>
        <div className="menu-footer pg-note">
          当前：{current === 'tarvik' ? 'Tarvik 网关' : 'Antigravity 直连'}
          <span className="pg-spacer" />
          <button
            type="button"
            className="btn ghost small"
            title="终端切换"
            onClick={() => {
              onClose();
              void model.term.sendToTerminal(tab.id, '/model', true);
            }}
          >
            /model
          </button>
        </div>
      </div>
    </Popover>
  );
}
