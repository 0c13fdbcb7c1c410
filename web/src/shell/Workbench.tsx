// The terminal workbench of the shown page: panes with their headers, the
// dividers, and one terminal view per tab (every tab's view stays mounted,
// hidden while its tab is in no pane of the shown page).
import { Suspense, useEffect, useRef, useState, type CSSProperties, type MouseEvent as ReactMouseEvent } from 'react';
import { previewOpen } from '../api/commands';
import { errorText } from '../api/errors';
import type { TerminalLinkTarget } from '../api/types';
import { PreviewAddressPicker, previewCandidates } from '../terminal/PreviewAddressPicker';
import { recentLocalAddresses } from '../terminal/registry';
import { TerminalView } from '../terminal/TerminalView';
import { ConfirmDialog } from '../ui/Dialog';
import { Popover, type AnchorRect } from '../ui/Popover';
import { ModelPicker, SessionMenu, type MenuDialog } from '../components/SessionMenu';
import { ContinuationDialog, PromptOptimizerDialog, RenameTabDialog } from '../components/SessionDialogs';
import { QueuePanel } from '../components/QueuePanel';
import { EngineeringCapsule } from '../components/EngineeringPanel';
import { DecisionMenu, shellDecisionDeps } from './DecisionMenu';
import { ErrorBoundary } from './ErrorBoundary';
import { paneBoxes, type PaneBox } from '../model/geometry';
import { ENGINE_LABELS, permissionLabel } from '../model/launch';
import type { ShellModel } from '../model/model';
import { PAGES } from './pages';
import { contextText, isExternal, isRegular, statusText, type SessionTab } from '../model/tabs';
import * as wbx from '../model/workbench';

export interface WorkbenchViewProps {
  model: ShellModel;
  shown: boolean;
  dark: boolean;
  modShortcut: string;
  onResume: (tab: SessionTab) => void;
  onOpenFile: (tab: SessionTab, target: TerminalLinkTarget) => void;
}

const pct = (n: number) => `${n}%`;

/** A single pane holding a regular tab gets the large conversation header. */
export function largeHeaderTab(model: ShellModel): SessionTab | undefined {
  const page = model.workbench.pages[model.workbench.active];
  if (page.panes.length !== 1 || !page.panes[0]) return undefined;
  const tab = model.tab(page.panes[0]);
  return tab && !tab.continuation && !isExternal(tab) ? tab : undefined;
}

export function WorkbenchView({ model, shown, dark, modShortcut, onResume, onOpenFile }: WorkbenchViewProps) {
  const areaRef = useRef<HTMLDivElement>(null);
  const [picker, setPicker] = useState<{ tab: SessionTab; candidates: { url: string; remembered: boolean }[] } | null>(null);
  const page = model.workbench.pages[model.workbench.active];
  const boxes = paneBoxes(page);
  const large = largeHeaderTab(model);
  const headerHeight = wbx.paneHeaderHeight(page.panes.length, !!large);

  const boxStyle = (b: PaneBox): CSSProperties => ({
    position: 'absolute',
    top: pct(b.top),
    left: pct(b.left),
    width: pct(b.width),
    height: pct(b.height),
  });

  const terminalStyle = (tab: SessionTab): CSSProperties | null => {
    if (!shown || model.mode(tab) !== 'terminal') return null;
    const index = page.panes.indexOf(tab.id);
    if (index < 0) return null;
    const b = boxes[index];
    return {
      position: 'absolute',
      top: `calc(${pct(b.top)} + ${headerHeight}px)`,
      left: pct(b.left),
      width: pct(b.width),
      height: `calc(${pct(b.height)} - ${headerHeight}px)`,
    };
  };

  const openPreview = (tab: SessionTab) => {
    const remembered = model.config?.previewUrls?.[tab.projectPath];
    const candidates = previewCandidates(remembered, recentLocalAddresses(tab.id, 5));
    if (candidates.length > 1) {
      setPicker({ tab, candidates });
      return;
    }
    previewOpen(tab.id, tab.title, tab.projectPath, candidates[0]?.url ?? null).catch((err) =>
      window.alert(`预览窗口打开失败：${errorText(err)}`),
    );
  };

  const startDrag = (e: ReactMouseEvent, kind: 'row' | 'col', row: number, col = 0) => {
    e.preventDefault();
    const area = areaRef.current;
    if (!area) return;
    const rect = area.getBoundingClientRect();
    let last = kind === 'row' ? e.clientY : e.clientX;
    const move = (ev: MouseEvent) => {
      const now = kind === 'row' ? ev.clientY : ev.clientX;
      const size = kind === 'row' ? rect.height : rect.width;
      if (size <= 0) return;
      const delta = ((now - last) / size) * 100;
      last = now;
      model.updateWorkbench((wb) => (kind === 'row' ? wbx.dragRowDivider(wb, row, delta) : wbx.dragColDivider(wb, row, col, delta)));
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const Conversation = PAGES.conversation;

  return (
    <div className="workbench" ref={areaRef} style={shown ? undefined : { display: 'none' }} data-testid="workbench">
      {shown &&
        boxes.map((b) => {
          const tabId = page.panes[b.index];
          const tab = tabId ? model.tab(tabId) : undefined;
          const focused = page.focused === b.index;
          return (
            <div
              key={b.index}
              className={focused ? 'pane focused' : 'pane'}
              style={boxStyle(b)}
              data-testid="pane"
              onMouseDown={() => !focused && model.updateWorkbench((wb) => wbx.focusPane(wb, b.index))}
            >
              <PaneHeader
                model={model}
                index={b.index}
                tab={tab}
                large={!!large && large === tab}
                height={headerHeight}
                modShortcut={modShortcut}
                onResume={onResume}
                onPreview={openPreview}
              />
              {tab && model.mode(tab) === 'chat' && (
                <div className="pane-body">
                  <ErrorBoundary resetKey={tab.id}>
                    <Suspense fallback={<div className="page-loading">加载中…</div>}>
                      <Conversation
                        config={model.config!}
                        onConfigChange={(c) => model.setConfig(c)}
                        model={model}
                        tab={tab}
                        focused={focused}
                        onOpenMenu={(anchor) => model.requestPanePopup(tab.id, 'menu', anchor)}
                        onOpenModelPicker={(anchor) => model.requestPanePopup(tab.id, 'picker', anchor)}
                      />
                    </Suspense>
                  </ErrorBoundary>
                </div>
              )}
              {tab?.decision && tab.waitingKind === 'question' && (
                <DecisionMenu
                  key={tab.decision.id}
                  tab={tab}
                  decision={tab.decision}
                  deps={shellDecisionDeps(model, tab.id)}
                />
              )}
              {!tab && page.panes.length > 1 && (
                <p className="pane-empty-hint">空栏：在栏头下拉框中选择一个会话，或点击标签栏中的会话</p>
              )}
              {b.col > 0 && <div className="divider col" onMouseDown={(e) => startDrag(e, 'col', b.row, b.col - 1)} />}
              {b.row > 0 && b.col === 0 && <div className="divider row" onMouseDown={(e) => startDrag(e, 'row', b.row - 1)} />}
            </div>
          );
        })}
      {model.tabs.map((tab) => (
        <TerminalView
          key={`${tab.id}:${tab.remount}`}
          tab={tab}
          paneStyle={terminalStyle(tab)}
          focused={shown && page.panes[page.focused] === tab.id}
          dark={dark}
          replayOnly={tab.status === 'exited' && tab.ptyDead}
          liveGen={model.pendingSpawn.has(tab.id) || tab.ptyDead ? undefined : tab.ptyGen}
          startOnItsWay={model.startOnItsWay(tab.id)}
          ended={tab.status === 'exited' || tab.ptyDead}
          canApplicationWrite={(id, gen) => model.queue.canApplicationWrite(id, gen)}
          onFocusRequest={() => {
            const i = page.panes.indexOf(tab.id);
            if (i >= 0 && i !== page.focused) model.updateWorkbench((wb) => wbx.focusPane(wb, i));
          }}
          onOpenFile={(target) => onOpenFile(tab, target)}
          onPtySpawned={model.ptySpawned}
          onPtySpawnFailed={model.ptySpawnFailed}
          onPtySpawnSent={model.ptySpawnSent}
          onPtySpawnOutlived={model.ptySpawnOutlived}
        />
      ))}
      {picker && (
        <PreviewAddressPicker
          candidates={picker.candidates}
          onChoose={(url) => {
            const t = picker.tab;
            setPicker(null);
            previewOpen(t.id, t.title, t.projectPath, url).catch((err) => window.alert(`预览窗口打开失败：${errorText(err)}`));
          }}
          onClose={() => setPicker(null)}
        />
      )}
    </div>
  );
}

interface PaneHeaderProps {
  model: ShellModel;
  index: number;
  tab: SessionTab | undefined;
  large: boolean;
  height: number;
  modShortcut: string;
  onResume: (tab: SessionTab) => void;
  onPreview: (tab: SessionTab) => void;
}

const EXITED_HINT = '终端输出已保留。自动任务结果可在会话栏头的工程抽屉里查看。';

const anchorOf = (el: Element): AnchorRect => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, bottom: r.bottom };
};

/** The badge of an exited login tab, by the state of the switch. */
export function loginBadgeText(active: { stage?: string; loginProbing?: boolean } | null | undefined): string {
  if (active?.loginProbing) return '正在核验登录';
  if (active?.stage === 'completed') return '登录已完成';
  if (active?.stage === 'identity_unverified') return '身份未确认';
  if (active?.stage === 'identity_mismatch') return '账号不符';
  return '返回账号面板';
}

/** The confirmation of closing a live tab: title, message and button. */
export function closeQuestion(model: ShellModel, tab: SessionTab): { title: string; message: string; confirm: string } {
  const project = model.projectName(tab.projectPath);
  if (isRegular(tab) && model.queue.isSendPaused(tab))
    return {
      title: '结束会话进程',
      message: `账号切换期间需要先结束本机 agy 进程才能继续换登。\n将结束「${tab.title}」的进程并保留标签与输出；不会摘掉会话标签。`,
      confirm: '结束进程',
    };
  if (isExternal(tab) && tab.engine)
    return {
      title: '关闭终端标签',
      message: `终端「${tab.title}」（${project}）仍在运行，关闭将终止 ${ENGINE_LABELS[tab.engine]} 进程。\n外部终端不会写入 agy 历史会话列表。`,
      confirm: '关闭',
    };
  return {
    title: '关闭终端标签',
    message: `会话「${tab.title}」（${project}）仍在运行，关闭将终止 agy 进程。\n会话记录已保存，之后可以从历史会话恢复。`,
    confirm: '关闭',
  };
}

// The one confirmation before a live tab closes, whichever control asked.
export function CloseTabConfirm({ model }: { model: ShellModel }) {
  const asked = model.dialogs.closeTab;
  const tab = asked && model.tab(asked.tabId);
  if (!tab) return null;
  const q = closeQuestion(model, tab);
  return (
    <ConfirmDialog
      title={q.title}
      message={q.message}
      confirmText={q.confirm}
      danger
      onCancel={() => model.answerCloseTab(false)}
      onConfirm={() => model.answerCloseTab(true)}
    />
  );
}

function PaneHeader({ model, index, tab, large, height, modShortcut, onResume, onPreview }: PaneHeaderProps) {
  const [reviewing, setReviewing] = useState(false);
  const [menu, setMenu] = useState<AnchorRect | null>(null);
  const [picker, setPicker] = useState<AnchorRect | null>(null);
  const [split, setSplit] = useState<AnchorRect | null>(null);
  const [queueOpen, setQueueOpen] = useState(false);
  const [dialog, setDialog] = useState<MenuDialog | null>(null);
  const [feedback, setFeedback] = useState<{ projectPath: string; sessionId: string } | null>(null);
  const Review = PAGES.changeReview;
  const Feedback = PAGES.sessionFeedback;
  const request = model.paneRequest;
  useEffect(() => {
    if (!request || request.tabId !== tab?.id) return;
    model.paneRequest = null;
    if (request.kind === 'review') setReviewing(true);
    else if (request.kind === 'menu') setMenu(request.anchor);
    else setPicker(request.anchor);
  }, [request, tab?.id, model]);
  const page = model.workbench.pages[model.workbench.active];
  const several = page.panes.length > 1;
  const chooser = (!tab || several) && (
    <select
      className="select small"
      aria-label="选择会话"
      data-testid="pane-session-chooser"
      value={tab?.id ?? ''}
      onChange={(e) => e.target.value && model.updateWorkbench((wb) => wbx.showInPane(wb, e.target.value, index))}
    >
      <option value="">（选择会话）</option>
      {(model.config?.projects ?? []).map((p) => {
        const tabs = model.tabs.filter((t) => t.projectPath === p.path);
        if (tabs.length === 0) return null;
        return (
          <optgroup key={p.path} label={p.name || p.path}>
            {tabs.map((t) => (
              <option key={t.id} value={t.id}>
                {t.title}
              </option>
            ))}
          </optgroup>
        );
      })}
    </select>
  );

  if (!tab) {
    return (
      <div className="pane-header" style={{ height }}>
        <span className="pane-title">空栏</span>
        {chooser}
        <span className="spacer" />
        {several && (
          <button type="button" className="btn ghost small" title="关闭空栏" aria-label="关闭空栏" onClick={() => model.updateWorkbench((wb) => wbx.removePane(wb, index))}>
            ×
          </button>
        )}
      </div>
    );
  }

  const exited = tab.status === 'exited' || tab.ptyDead;
  const external = isExternal(tab);
  const queueLength = model.queue.queue(tab.id).length;
  const mode = model.mode(tab);
  const paused = isRegular(tab) && model.queue.isSendPaused(tab);
  const active = model.queue.snapshot?.active as { stage?: string; loginProbing?: boolean } | null | undefined;
  const ctx = contextText(tab.contextPct);
  const toggle = `${modShortcut}+Shift+T`;
  const dotClass = tab.unread ? 'unread' : tab.status;

  const closeAsked = () => model.requestCloseTab(tab.id);

  const modeSwitch = isRegular(tab) && (
    <span className="mode-switch" role="group">
      <button
        type="button"
        className={mode === 'chat' ? 'btn small on' : 'btn small'}
        data-testid="mode-chat"
        title={`结构化对话视图（${toggle} 切换）`}
        onClick={() => model.setMode(tab.id, 'chat')}
      >
        对话
      </button>
      <button
        type="button"
        className={mode === 'terminal' ? 'btn small on' : 'btn small'}
        data-testid="mode-terminal"
        title={`原始终端 PTY 视图（${toggle} 切换）`}
        onClick={() => model.setMode(tab.id, 'terminal')}
      >
        终端
      </button>
    </span>
  );

  const modelButton = !tab.continuation && mode === 'terminal' && (
    <button
      type="button"
      className="btn ghost small model-button pane-optional"
      title={`切换模型 · ${model.modelLabel(tab)}`}
      data-testid="model-button"
      onClick={(e) => setPicker(anchorOf(e.currentTarget))}
    >
      {model.modelLabel(tab)} ⌄
    </button>
  );

  // A tab's first hook gives it its session: until then the button's place is
  // kept, so that its coming moves none of the actions beside it.
  const feedbackButton = !tab.accountLogin && (
    <button
      type="button"
      className={`btn ghost small${several ? ' pane-optional' : ''}${tab.sessionId ? '' : ' kept-place'}`}
      title={tab.sessionId ? '记录本回合反馈' : undefined}
      data-testid={tab.sessionId ? 'open-feedback' : undefined}
      aria-hidden={tab.sessionId ? undefined : true}
      tabIndex={tab.sessionId ? undefined : -1}
      disabled={!tab.sessionId}
      onClick={() => setFeedback({ projectPath: tab.projectPath, sessionId: tab.sessionId })}
    >
      反馈
    </button>
  );

  const actions = tab.continuation ? (
    <>
      <button
        type="button"
        className="btn ghost small"
        disabled={!tab.continuation.source?.sessionId}
        onClick={() => {
          const src = tab.continuation?.source;
          if (src?.sessionId) model.openDialog('record', { projectPath: src.projectPath, sessionId: src.sessionId, title: src.title });
        }}
      >
        查看原会话
      </button>
      <button
        type="button"
        className="btn ghost small"
        title={`先在终端确认已登录 ${tab.continuation.account ?? ''}，再粘贴发送`}
        onClick={() => navigator.clipboard?.writeText(tab.continuation?.draft ?? '').catch(() => {})}
      >
        复制交接草稿
      </button>
    </>
  ) : external ? (
    <>
      {exited && (
        <button type="button" className="btn ghost small" onClick={() => model.restartInPlace(tab.id)}>
          重启终端
        </button>
      )}
      {feedbackButton}
    </>
  ) : (
    <>
      {paused && (
        <button type="button" className="badge warn" title="打开账号切换面板" onClick={() => model.account.openPanel(tab.projectPath, tab.id)}>
          {active?.stage === 'identity_unverified' ? '身份未确认' : '待发已暂停'}
        </button>
      )}
      {tab.accountLogin && exited && (
        <button
          type="button"
          className="badge"
          data-testid="login-badge"
          title="浏览器登录结束后查看核验结果与下一步"
          onClick={() => model.account.openPanel(tab.projectPath, tab.id)}
        >
          {loginBadgeText(active)}
        </button>
      )}
      {exited && tab.sessionId && (
        <button type="button" className="btn ghost small" onClick={() => onResume(tab)}>
          恢复会话
        </button>
      )}
      {feedbackButton}
      {isRegular(tab) && (
        <EngineeringCapsule
          tab={tab}
          active={model.drawerShows(tab.id, 'engineering')}
          alert={model.engineeringAlert(tab)}
          onOpen={() => model.drawerAction(tab.id, 'engineering')}
        />
      )}
      {!large && (
        <button
          type="button"
          className={model.drawerShows(tab.id, 'diff') ? 'btn ghost small on' : 'btn ghost small'}
          title="改动评审"
          data-testid="open-review"
          onClick={() => model.drawerAction(tab.id, 'diff')}
        >
          改动
        </button>
      )}
      <button type="button" className="btn ghost small pane-optional" title="网页预览" onClick={() => onPreview(tab)}>
        网页预览
      </button>
      <button
        type="button"
        className="btn ghost small"
        data-testid="open-queue"
        title={queueLength ? `待发队列（${queueLength} 条）` : '待发提示队列与定时发送'}
        onClick={() => setQueueOpen(true)}
      >
        {`队列 ${queueLength}`}
      </button>
      <button
        type="button"
        className="btn ghost small"
        title={several ? '分栏' : '添加分栏'}
        onClick={(e) => {
          if (model.workbench.pages[model.workbench.active].panes.length === 1) model.updateWorkbench((wb) => wbx.addPane(wb, model.paneCandidates()));
          else setSplit(anchorOf(e.currentTarget));
        }}
      >
        分栏
      </button>
      <button
        type="button"
        className={`btn ghost small${several ? ' pane-optional' : ''}${model.drawer.open ? ' on' : ''}`}
        data-testid="open-drawer"
        title={`右侧辅助抽屉：工程 / 委派 / 改动 / 队列 / 产物 / 记录（${modShortcut}+J）`}
        onClick={() => {
          if (page.panes[page.focused] !== tab.id) model.updateWorkbench((wb) => wbx.focusPane(wb, index));
          model.toggleDrawer();
        }}
      >
        辅助
      </button>
      <button type="button" className="btn ghost small" data-testid="session-menu-button" onClick={(e) => setMenu(anchorOf(e.currentTarget))}>
        更多 ⌄
      </button>
    </>
  );

  // With several panes the actions take the second row, beside the meta line, so that none is cut off.
  const actionBar = (
    <span className="pane-actions">
      {actions}
      {!large && modelButton}
      <button type="button" className="btn ghost small" data-testid="close-tab" onClick={closeAsked}>
        关闭
      </button>
    </span>
  );

  return (
    <div className={large ? 'pane-header large' : 'pane-header'} style={{ height }} data-testid="pane-header">
      <div className="pane-header-row">
        <span className="pane-title" title={tab.title}>
          {tab.title}
        </span>
        {!large && modeSwitch}
        <span className={`status-dot ${dotClass}`} aria-hidden="true" />
        <span className="pane-status" data-testid="pane-status" title={exited && several ? EXITED_HINT : undefined}>
          {statusText(tab)}
        </span>
        {exited && !several && <span className="pane-hint">{EXITED_HINT}</span>}
        {several && chooser}
        <span className="spacer" />
        {!several && actionBar}
      </div>
      {large ? (
        <div className="pane-header-row">
          {modeSwitch}
          <button
            type="button"
            className={model.drawerShows(tab.id, 'diff') ? 'section on' : 'section'}
            data-testid="open-review"
            onClick={() => model.drawerAction(tab.id, 'diff')}
          >
            改动
          </button>
          <button type="button" className="section" onClick={() => model.setSection(tab.projectPath, 'home')}>
            会话
          </button>
          <button type="button" className="section" onClick={() => model.setSection(tab.projectPath, 'rules')}>
            项目规则
          </button>
          <span className="spacer" />
          {mode === 'terminal' && tab.effort && <span className="pane-status">{tab.effort}</span>}
          {mode === 'terminal' && ctx && <span className="pane-status">{ctx}</span>}
          {modelButton}
        </div>
      ) : (
        several && (
          <div className="pane-meta-row">
            <div className="pane-meta">
              {external && tab.engine && <span className="badge">独立外部 CLI 终端 · {ENGINE_LABELS[tab.engine]}</span>}
              <span>{model.projectName(tab.projectPath)}</span>
              {tab.worktreeBranch && <span title={`Git Worktree 隔离目录：${tab.worktreePath ?? ''}`}>{`wt:${tab.worktreeBranch}`}</span>}
              {tab.addDirs && tab.addDirs.length > 0 && <span title={`附加目录：\n${tab.addDirs.join('\n')}`}>{`+${tab.addDirs.length} 目录`}</span>}
              {isRegular(tab) && <span>{permissionLabel(tab.args)}</span>}
              {tab.effort && <span>{tab.effort}</span>}
              {ctx && (
                <span className={tab.contextPct !== null && tab.contextPct >= 80 ? 'warn' : undefined} title="当前会话的上下文窗口占用，数据来自 agy CLI">
                  {ctx}
                </span>
              )}
              {tab.subagents.length > 0 && (
                <span title={`运行中子代理：${tab.subagents.map((s) => s.agentType || s.description || s.id).join('、')}`}>{`子代理x${tab.subagents.length}`}</span>
              )}
              {tab.bgTasks > 0 && <span title={`${tab.bgTasks} 个后台任务仍在运行`}>{`后台x${tab.bgTasks}`}</span>}
            </div>
            {actionBar}
          </div>
        )
      )}
      {reviewing && (
        <Suspense fallback={null}>
          <Review
            config={model.config!}
            onConfigChange={(c) => model.setConfig(c)}
           
            folder={tab.worktreePath ?? tab.projectPath}
            title={tab.title}
            mainRepoPath={tab.worktreePath ? tab.projectPath : null}
            worktreeBranch={tab.worktreeBranch ?? null}
            tabId={tab.id}
            sessionId={tab.sessionId ?? null}
            onSend={(text: string, sendMode: 'queue' | 'draft') => {
              model.sendReview({ id: tab.id, sessionId: tab.sessionId, projectPath: tab.projectPath, worktreePath: tab.worktreePath }, text, sendMode);
            }}
            onWorktreeCleaned={() => void model.closeTab(tab.id)}
            onClose={() => setReviewing(false)}
          />
        </Suspense>
      )}
      {menu && (
        <SessionMenu
          model={model}
          tab={tab}
          anchor={menu}
          onClose={() => setMenu(null)}
          onOpenReview={() => setReviewing(true)}
          onPickModel={(at) => setPicker(at)}
          onCloseTab={closeAsked}
          onDialog={setDialog}
        />
      )}
      {picker && <ModelPicker model={model} tab={tab} anchor={picker} onClose={() => setPicker(null)} />}
      {feedback && (
        <Suspense fallback={<div className="page-loading">正在加载反馈…</div>}>
          <Feedback
            config={model.config!}
            onConfigChange={(c) => model.setConfig(c)}
            projectPath={feedback.projectPath}
            sessionId={feedback.sessionId}
            onClose={() => setFeedback(null)}
            onSaved={() => {
              setFeedback(null);
              model.setView({ kind: 'reviews', project: feedback.projectPath });
            }}
          />
        </Suspense>
      )}
      {split && (
        <Popover anchor={split} label="分栏" minWidth={220} onClose={() => setSplit(null)}>
          <div className="menu">
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              title=" 会话后台运行"
              onClick={() => {
                setSplit(null);
                model.updateWorkbench((wb) => wbx.removePane(wb, index));
              }}
            >
              关闭分栏
            </button>
            <button
              type="button"
              role="menuitem"
              className="menu-item danger"
              title=" 终止 agy 进程"
              onClick={() => {
                setSplit(null);
                model.requestCloseTab(tab.id, true);
              }}
            >
              关闭分栏及终端
            </button>
          </div>
        </Popover>
      )}
      {dialog === 'rename' && <RenameTabDialog model={model} tab={tab} onClose={() => setDialog(null)} />}
      {dialog === 'optimize' && <PromptOptimizerDialog model={model} tab={tab} onClose={() => setDialog(null)} />}
      {dialog === 'continuation' && <ContinuationDialog model={model} tab={tab} onClose={() => setDialog(null)} />}
      {queueOpen && <QueuePanel model={model} tabId={tab.id} onClose={() => setQueueOpen(false)} />}
    </div>
  );
}
