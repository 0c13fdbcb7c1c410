// The root view of the main window: configuration, projects and their
// sections, the session tabs in the workbench, the program's events routed
// to the tabs, the notice rows and the dialogs.
import { Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { updateSettings } from '../api/commands';
import { errorText } from '../api/errors';
import {
  onAppQuitting,
  onDeliveryChanged,
  onDeliveryProposal,
  onDesignPicked,
  onMobileInbound,
  onOpenProject,
  onPtyData,
  onPtyExit,
  onSessionStatus,
} from '../api/events';
import { ListenerScope } from '../api/listeners';
import { listen } from '../bridge';
import { requestQuit } from '../bridge/framework';
import { DeliveryPanel } from '../components/DeliveryPanel';
import { DraftEditor } from '../components/DraftEditor';
import { ElementPickDialog } from '../components/ElementPickDialog';
import { Welcome } from '../components/ProjectHome';
import { chooseProjectFolder, Sidebar } from '../components/Sidebar';
import { ConfirmDialog, Dialog, isComposingKey } from '../ui/Dialog';
import { readSidebarCollapsed, writeSidebarCollapsed } from '../storage/local';
import { useTheme } from '../theme/useTheme';
import { refitTerminal, focusTerminal } from '../terminal/registry';
import './shell.css';
import { ErrorBoundary } from './ErrorBoundary';
import { NewSessionDialog, ResumeSessionDialog } from './NewSessionDialog';
import { ShellModel } from '../model/model';
import { TEXT as QUEUE_TEXT } from '../model/sendQueue';
import { dropPreviewDraft } from '../model/previewDrafts';
import { VIEW_LABELS } from '../model/views';
import { PAGES, type PageKey } from './pages';
import { isMacPlatform, windowChord } from '../model/shortcuts';
import { isExternal, isRegular, type SessionTab } from '../model/tabs';
import { paletteCommands, RecordDialogs } from './RecordDialogs';
import { useModel } from '../model/useModel';
import { useInboxSummary, type BackgroundItem } from '../model/inbox';
import { PendingDialog } from './PendingDialog';
import { shellDecisionDeps } from './DecisionMenu';
import { CloseTabConfirm, largeHeaderTab, WorkbenchView } from './Workbench';
import { RenameTabDialog } from '../components/SessionDialogs';
import { Popover, type AnchorRect } from '../ui/Popover';
import * as wbx from '../model/workbench';

export const APP_TITLE = 'Velindrox Code';
/** The framework event carrying the paths of files dropped on the window. */
export const FILE_DROP_EVENT = 'file-drop';

export function dropPaths(payload: unknown): string[] {
  const list = Array.isArray(payload) ? payload : (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

export function AppShell({ model: given }: { model?: ShellModel }) {
  const modelRef = useRef<ShellModel>();
  if (!modelRef.current) modelRef.current = given ?? new ShellModel();
  const model = modelRef.current;

  useEffect(() => {
    const scope = new ListenerScope();
    const add = (p: Promise<() => void>) => scope.add(p).catch((err) => console.warn('event registration failed', err));
    void add(onPtyExit(model.handlePtyExit));
    void add(onSessionStatus(model.handleSessionStatus));
    void add(onPtyData(model.handlePtyData));
    void add(onOpenProject((req) => void model.openProjectRequest(req)));
    void add(onAppQuitting((n) => void model.queue.handleQuitting(n)));
    void add(onMobileInbound((p) => void model.phone.handle(p)));
    void add(onDeliveryChanged(model.handleDeliveryChanged));
    void add(onDeliveryProposal(model.handleDeliveryProposal));
    void add(onDesignPicked(model.handleDesignPicked));
    void add(listen(FILE_DROP_EVENT, (payload) => model.dropFiles(dropPaths(payload))));
    // The switch state: listen first, then read it.
    const stopAccount = model.account.watch();
    void model.start();
    model.queue.start();
    return () => {
      scope.close();
      stopAccount();
      model.queue.stop();
    };
  }, [model]);

  // The window's last resort: "重试" renders the frame again on the same
  // model, so the tabs come back on their running sessions.
  return (
    <ErrorBoundary>
      <ShellFrame model={model} />
    </ErrorBoundary>
  );
}

function ShellFrame({ model }: { model: ShellModel }) {
  useModel(model);
  const [collapsed, setCollapsed] = useState(() => readSidebarCollapsed() ?? false);
  const collapsedRef = useRef(collapsed);
  collapsedRef.current = collapsed;
  const changeCollapsed = (next: boolean) => {
    writeSidebarCollapsed(next);
    setCollapsed(next);
  };
  const [removing, setRemoving] = useState<string | null>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [confirm, setConfirm] = useState<{ message: string; onYes: () => void } | null>(null);
  const [inboxOpen, setInboxOpen] = useState(false);
  const inbox = useInboxSummary((model.config?.projects ?? []).map((p) => p.path), inboxOpen);
  useEffect(() => model.setBackgroundActive(inbox.active), [model, inbox.active]);

  const theme = useTheme(model.config ? String(model.config.settings.theme) : null, true);
  model.dark = theme === 'dark';
  const platform = typeof navigator !== 'undefined' ? navigator.platform ?? '' : '';
  const mac = isMacPlatform(platform);
  const modShortcut = mac ? '⌘' : 'Ctrl';

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isComposingKey(e)) return;
      const target = e.target instanceof Element ? e.target : null;
      const inTerminal = !!target?.closest('.terminal-host');
      const chord = windowChord(e, mac, inTerminal);
      if (!chord) return;
      const handled = () => {
        e.preventDefault();
        e.stopPropagation();
      };
      if (chord === 'palette') {
        handled();
        setPaletteOpen((v) => !v);
      } else if (chord === 'sidebar') {
        handled();
        changeCollapsed(!collapsedRef.current);
      } else if (chord === 'newSession') {
        handled();
        openNewSession();
      } else if (chord === 'toggleMode') {
        const tab = model.focusedTab();
        if (!tab || !isRegular(tab)) return;
        handled();
        const next = model.mode(tab) === 'chat' ? 'terminal' : 'chat';
        model.setMode(tab.id, next);
        if (next === 'terminal')
          requestAnimationFrame(() => {
            refitTerminal(tab.id);
            focusTerminal(tab.id);
          });
      } else if (chord === 'drawer') {
        const tab = drawerTab();
        if (!tab) return;
        handled();
        model.toggleDrawer();
      } else if (chord === 'splitPane') {
        if (model.view.kind !== 'project' || model.section(model.view.path) !== 'term') return;
        handled();
        model.updateWorkbench((wb) => {
          const page = wb.pages[wb.active];
          return page.panes.length === 1 ? wbx.addPane(wb, model.paneCandidates()) : wbx.removePane(wb, page.focused);
        });
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const projects = model.config?.projects ?? [];
  const shownProject = model.view.kind === 'project' ? model.view.path : null;

  /** The focused tab of the shown workbench when the drawer may show for it. */
  function drawerTab(): SessionTab | undefined {
    if (model.view.kind !== 'project' || model.section(model.view.path) !== 'term') return undefined;
    const tab = model.focusedTab();
    return tab && !isExternal(tab) ? tab : undefined;
  }

  function openNewSession(projectPath?: string, fixedWorktree?: { path: string; branch: string }) {
    const path = projectPath ?? shownProject ?? projects[0]?.path;
    if (!path) return;
    if (shownProject !== path) model.selectProject(path);
    model.dialogs = { ...model.dialogs, newSession: { projectPath: path, fixedWorktree } };
    model.changed();
  }

  const closeDialogs = (key: 'newSession' | 'resume') => {
    const { [key]: _gone, ...rest } = model.dialogs;
    model.dialogs = rest;
    model.changed();
  };

  const toggleTheme = async () => {
    if (!model.config) return;
    try {
      model.setConfig(await updateSettings({ ...model.config.settings, theme: theme === 'dark' ? 'light' : 'dark' }));
    } catch (err) {
      window.alert(errorText(err));
    }
  };

  const addProject = async () => {
    try {
      const path = await chooseProjectFolder();
      if (path) await model.addProjectFolder(path);
    } catch (err) {
      window.alert(errorText(err));
    }
  };

  if (!model.config && !model.configError) return <div className="app-shell" />;

  const large = model.view.kind === 'project' && model.section(model.view.path) === 'term' ? largeHeaderTab(model) : undefined;
  const inTerm = model.view.kind === 'project' && model.section(model.view.path) === 'term';
  const pendingTabs = model.tabs.filter((t) => t.status === 'attention' || (t.status === 'exited' && !!t.exitCode));
  const inboxError = [inbox.error, model.awakeError].filter(Boolean).join(' ');
  const attention = pendingTabs.length + inbox.items.length + (inboxError ? 1 : 0);
  const openItem = (item: BackgroundItem) => {
    setInboxOpen(false);
    if (item.source === 'schedule') model.setView({ kind: 'tasks', runId: item.id });
    else model.openDialog('autoTask', { projectPath: item.project, sourcePath: item.project, ...(item.source === 'proposal' ? { proposalId: item.id } : { reportId: item.id }) });
    inbox.markRead(item);
    if (item.worktree) model.acknowledgeWorktree(item.worktree);
  };
  const focusedTab = inTerm ? model.focusedTab() : undefined;

  // Another view renders afresh after a view that failed.
  const viewKey = model.view.kind === 'project' ? `project:${model.section(model.view.path)}:${model.view.path}` : model.view.kind;
  let content: ReactNode = null;
  if (model.configError) {
    content = (
      <p className="shell-status error" role="status">
        {`读取配置失败：${model.configError}`}
      </p>
    );
  } else if (model.view.kind === 'project') {
    const path = model.view.path;
    const section = model.section(path);
    if (section === 'home' && model.config) {
      const History = PAGES.sessionHistory;
      content = (
        <History
          config={model.config}
          onConfigChange={(c) => model.setConfig(c)}
          model={model}
          projectPath={path}
          onNewSession={() => openNewSession(path)}
          onLaunchInWorktree={(wt) => openNewSession(path, wt)}
        />
      );
    } else if (section !== 'term' && model.config) {
      const key: PageKey = section === 'rules' ? 'projectRules' : 'filePreview';
      const Page = PAGES[key];
      const preview =
        key === 'filePreview'
          ? {
              file: model.previewFiles[path] ?? null,
              dark: model.dark,
              onDirtyChange: (dirty: boolean) => {
                model.previewDirty = { ...model.previewDirty, [path]: dirty };
              },
            }
          : {};
      content = (
        <Page config={model.config} onConfigChange={(c) => model.setConfig(c)} projectPath={path} view={model.view} {...preview} />
      );
    }
  } else if (model.config && model.view.kind === 'search' && projects.length === 0) {
    content = <Welcome onAddProject={() => void addProject()} />;
  } else if (model.config && (model.view.kind === 'search' || model.view.kind === 'artifacts')) {
    const Page = PAGES[model.view.kind];
    content = <Page config={model.config} onConfigChange={(c) => model.setConfig(c)} model={model} />;
  } else if (model.config && model.view.kind !== 'sketch') {
    const Page = PAGES[model.view.kind as Exclude<typeof model.view.kind, 'project' | 'search' | 'artifacts' | 'sketch'>];
    const view = model.view;
    const back = view.kind === 'settings' && view.returnTo ? { onReturn: () => model.setView({ kind: view.returnTo! } as never) } : {};
    const openReport = (projectPath: string, reportId: string) => model.openDialog('autoTask', { projectPath, sourcePath: projectPath, reportId });
    const delivery = view.kind === 'tasks' ? { onDelivery: openReport } : {};
    const imagen = view.kind === 'imagen' ? { onOpenSettings: () => model.setView({ kind: 'settings', focusSection: 'imagen', returnTo: 'imagen' }) } : {};
    const navigate = view.kind === 'tunnels' ? { onNavigate: (kind: 'settings') => model.setView({ kind } as never) } : {};
    const reviews =
      view.kind === 'reviews'
        ? {
            onOpenSession: (projectPath: string, sessionId: string) =>
              model.openDialog('record', { projectPath, sessionId, title: sessionId, dialogTitle: '审核来源会话' }),
            onOpenTask: openReport,
          }
        : {};
    content = <Page config={model.config} onConfigChange={(c) => model.setConfig(c)} view={model.view} {...back} {...delivery} {...reviews} {...navigate} {...imagen} />;
  }

  const queueStates = [...model.queue.saveState.values()];
  const showQueueRow = !!model.queue.notice || queueStates.length > 0;

  return (
    <div className="app-shell">
      {model.config ? (
        <Sidebar
          config={model.config}
          view={model.view}
          tabs={model.tabs}
          activeTabId={focusedTab?.id ?? null}
          collapsed={collapsed}
          onCollapsedChange={changeCollapsed}
          dark={model.dark}
          onToggleTheme={() => void toggleTheme()}
          attentionCount={attention}
          onSelectProject={(path) => model.selectProject(path)}
          onAddProject={(path) => model.addProjectFolder(path).catch((err) => window.alert(errorText(err)))}
          onRemoveProject={(path) => setRemoving(path)}
          onNavigate={(kind) => model.setView({ kind } as never)}
          onOpenInbox={() => setInboxOpen(true)}
          onOpenPalette={() => setPaletteOpen(true)}
          onOpenAccountTerminal={projects.length > 0 ? () => model.account.openFromQuota() : undefined}
          onQuickNewSession={(path) => openNewSession(path)}
          onSelectTab={(id) => model.jumpToTab(id)}
          onCloseTab={(id) => model.requestCloseTab(id)}
          onInsertPath={focusedTab ? (text) => model.insertPath(text) : undefined}
          onPreviewFile={(project, file) => model.openFilePreview(project, file)}
          previewActiveFile={model.view.kind === 'project' ? (model.previewFiles[model.view.path]?.path ?? null) : null}
          onQuit={() => requestQuit().catch((err) => window.alert(errorText(err)))}
        />
      ) : (
        <aside className="sidebar" />
      )}
      <main className="shell-main">
        {model.notice && (
          <div className="notice-layer">
            <div className="notice-bar" role="status" data-testid="notice-bar">
              {model.notice}
            </div>
          </div>
        )}
        {showQueueRow && (
          <div className="queue-row" data-testid="queue-row">
            {model.queue.notice && <span>{model.queue.notice}</span>}
            {queueStates.includes('saving') && <span className="badge">待发队列保存中</span>}
            {queueStates.includes('unsaved') && <span className="badge warn">待发队列未保存，已暂停发送</span>}
            {queueStates.includes('unprotected') && <span className="error">待发队列未确认落盘，本地备用保存不可用。</span>}
            {queueStates.some((s) => s !== 'saving') && !model.queue.quitting && (
              <button type="button" className="btn small" disabled={model.account.busy} onClick={() => model.account.retryQueueSaves()}>
                重试保存待发队列
              </button>
            )}
          </div>
        )}
        {!large && (
          <TopBar
            model={model}
            mac={mac}
            onNewSession={() => openNewSession()}
            onPalette={() => setPaletteOpen(true)}
            onClosePreview={(path) => {
              const done = () => {
                // Discarded: kept edits of the file go, and so does its mark.
                const file = model.previewFiles[path];
                if (file) dropPreviewDraft(file.path);
                model.previewDirty = { ...model.previewDirty, [path]: false };
                model.setSection(path, wbx.anyTabShown(model.workbench) ? 'term' : 'home');
              };
              if (model.previewDirty[path]) setConfirm({ message: '预览文件有未保存的修改，放弃并关闭？', onYes: done });
              else done();
            }}
          />
        )}
        <div className="shell-content">
          {content && (
            <ErrorBoundary resetKey={viewKey}>
              <Suspense fallback={<div className="page-loading">加载中…</div>}>{content}</Suspense>
            </ErrorBoundary>
          )}
          {/* The prototype workbenches stay mounted, hidden, once the view was shown. */}
          {model.sketchOpened && model.config && (
            <ErrorBoundary>
              <Suspense fallback={model.view.kind === 'sketch' ? <div className="page-loading">加载中…</div> : null}>
                {(() => {
                  const Sketch = PAGES.sketch;
                  return <Sketch config={model.config} onConfigChange={(c) => model.setConfig(c)} model={model} shown={model.view.kind === 'sketch'} />;
                })()}
              </Suspense>
            </ErrorBoundary>
          )}
          {/* The drawer stands beside the panes, which narrow to make room for it. */}
          <div className="workbench-row" style={inTerm ? undefined : { display: 'none' }}>
            <WorkbenchView
              model={model}
              shown={inTerm}
              dark={model.dark}
              modShortcut={modShortcut}
              onResume={(tab: SessionTab) => model.setResume(tab)}
              onOpenFile={(tab, target) => {
                if (model.view.kind === 'project' && model.view.path === tab.projectPath) model.openFilePreview(tab.projectPath, target.path, target.readOnly, { startLine: target.startLine, endLine: target.endLine });
              }}
            />
            {inTerm && model.drawer.open && drawerTab() && (
              <ErrorBoundary resetKey={drawerTab()!.id}>
                <Suspense fallback={null}>
                  {(() => {
                    const Drawer = PAGES.sessionDrawer;
                    const tab = drawerTab()!;
                    return <Drawer key={tab.id} config={model.config!} onConfigChange={(c) => model.setConfig(c)} model={model} tab={tab} />;
                  })()}
                </Suspense>
              </ErrorBoundary>
            )}
          </div>
        </div>
      </main>
      {model.dialogs.newSession && (
        <NewSessionDialog
          projectPath={model.dialogs.newSession.projectPath}
          projects={projects}
          fixedWorktree={model.dialogs.newSession.fixedWorktree}
          lockAgy={model.dialogs.newSession.lockAgy}
          onClose={() => closeDialogs('newSession')}
          onLaunch={async (options) => {
            const d = model.dialogs.newSession!;
            if (d.fill && !model.config?.projects.some((p) => p.path === d.projectPath)) throw new Error('项目已移除');
            const before = new Set(model.tabs.map((t) => t.id));
            await model.startNewSession(d.projectPath, options, d.fixedWorktree);
            closeDialogs('newSession');
            const added = model.tabs.find((t) => !before.has(t.id));
            if (d.fill && added) model.fillDraft(added.id, d.fill.prompt, d.fill.file);
          }}
        />
      )}
      {model.dialogs.resume && (
        <ResumeSessionDialog
          title={model.dialogs.resume.title}
          onClose={() => closeDialogs('resume')}
          onResume={(mode, sandbox) => {
            const r = model.dialogs.resume!;
            closeDialogs('resume');
            model.resumeSession(r.projectPath, r.sessionId, r.title, mode, sandbox);
          }}
        />
      )}
      {model.account.panel && model.config && (
        <Suspense fallback={null}>
          {(() => {
            const Panel = PAGES.accountPanel;
            return <Panel config={model.config} onConfigChange={(c) => model.setConfig(c)} model={model} />;
          })()}
        </Suspense>
      )}
      {paletteOpen && model.config && (
        <Dialog title="命令面板与快速跳转" width={640} onClose={() => setPaletteOpen(false)}>
          <Suspense fallback={<div className="page-loading">加载中…</div>}>
            {(() => {
              const Palette = PAGES.commandPalette;
              return (
                <Palette
                  config={model.config}
                  onConfigChange={(c) => model.setConfig(c)}
                  model={model}
                  commands={paletteCommands({
                    model,
                    mac,
                    dark: theme === 'dark',
                    collapsed,
                    drawerTab: drawerTab(),
                    onNewSession: () => openNewSession(),
                    onToggleTheme: () => void toggleTheme(),
                    onToggleSidebar: () => changeCollapsed(!collapsedRef.current),
                    onOpenInbox: () => setInboxOpen(true),
                  })}
                  onClose={() => setPaletteOpen(false)}
                />
              );
            })()}
          </Suspense>
        </Dialog>
      )}
      <RecordDialogs model={model} onNewSessionFilled={(projectPath, fill) => {
        model.dialogs = { ...model.dialogs, newSession: { projectPath, lockAgy: true, fill } };
        model.changed();
      }} />
      {inboxOpen && (
        <PendingDialog
          tabs={pendingTabs}
          items={inbox.items}
          error={inboxError}
          projectName={(p) => model.projectName(p)}
          onOpen={openItem}
          onJump={(tab) => {
            setInboxOpen(false);
            model.jumpToTab(tab.id);
            if (tab.worktreePath) model.acknowledgeWorktree(tab.worktreePath);
          }}
          decisionDeps={(tab) => shellDecisionDeps(model, tab.id)}
          onClose={() => setInboxOpen(false)}
        />
      )}
      {model.dialogs.autoTask && (() => {
        const d = model.dialogs.autoTask;
        const close = () => model.closeDialog('autoTask');
        return (
          <Dialog
            title="自动任务"
            width={720}
            onClose={close}
            footer={
              <button type="button" className="btn" onClick={close}>
                关闭
              </button>
            }
          >
            <DeliveryPanel
              key={JSON.stringify(d)}
              projectPath={d.projectPath}
              sourcePath={d.sourcePath}
              handoff={d.handoff}
              sourceSession={d.tabId ? () => model.tab(d.tabId!)?.sessionId : undefined}
              initialReportId={d.reportId}
              initialProposalId={d.proposalId}
              initialGroups={d.groups}
            />
          </Dialog>
        );
      })()}
      <CloseTabConfirm model={model} />
      {model.designPick && (() => {
        const pick = model.designPick;
        return (
          <ElementPickDialog
            key={pick.id}
            pick={pick}
            targetTitle={model.tab(pick.targetTabId)?.title}
            onSend={(text) => model.sendDesignPick(pick, text)}
            onFill={(text) => model.fillDesignPick(pick, text)}
            onClose={() => model.closeDesignPick()}
          />
        );
      })()}
      {model.dialogs.draftEditor && <DraftEditor key={model.dialogs.draftEditor.tabId} model={model} tabId={model.dialogs.draftEditor.tabId} />}
      {removing && (
        <ConfirmDialog
          title="移除项目"
          message={`将「${removing}」从项目列表移除。\n保留目录和会话记录。将关闭该项目终端，清理本机产物索引、快照、计划和运行记录。移除最后一个关联工作树时清除共享项目记忆。`}
          confirmText="移除"
          danger
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            const path = removing;
            setRemoving(null);
            model.removeProjectFolder(path).catch((err) => window.alert(errorText(err)));
          }}
        />
      )}
      {model.queue.filesQuestion && (
        <ConfirmDialog
          title="确认"
          message={QUEUE_TEXT.quitUnsavedFiles}
          onCancel={() => void model.queue.answerFilesQuestion(false)}
          onConfirm={() => void model.queue.answerFilesQuestion(true)}
        />
      )}
      {confirm && (
        <ConfirmDialog
          title="确认"
          message={confirm.message}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            setConfirm(null);
            c.onYes();
          }}
        />
      )}
    </div>
  );
}

interface TopBarProps {
  model: ShellModel;
  mac: boolean;
  onNewSession: () => void;
  onPalette: () => void;
  onClosePreview: (path: string) => void;
}

function TopBar({ model, mac, onNewSession, onPalette, onClosePreview }: TopBarProps) {
  const view = model.view;
  if (view.kind !== 'project') {
    const live = model.tabs.filter((t) => !t.ptyDead && t.status !== 'exited');
    return (
      <header className="top-bar drag-region" data-testid="top-bar">
        <span className="top-title">{view.kind === 'search' && !model.config?.projects.length ? '开始使用' : VIEW_LABELS[view.kind]}</span>
        <span className="tab-pills" role="tablist" data-testid="tab-bar">
          {live.map((t) => {
            const label = `${model.projectName(t.projectPath)} · ${t.title}`;
            return (
              <button key={t.id} type="button" role="tab" aria-selected={false} className="pill" title={`跳回会话：${label}`} onClick={() => model.jumpToTab(t.id)}>
                {label}
              </button>
            );
          })}
        </span>
        <span className="spacer" />
        <button type="button" className="btn ghost small" onClick={onPalette}>
          命令面板 <span className="kbd">{mac ? '⌘ K' : 'Ctrl K'}</span>
        </button>
      </header>
    );
  }
  const path = view.path;
  const section = model.section(path);
  const mine = model.tabs.filter((t) => t.projectPath === path);
  const wb = model.workbench;
  const page = wb.pages[wb.active];
  const preview = model.previewFiles[path];
  const focusedId = page.panes[page.focused];
  const clickTab = (t: SessionTab) => model.jumpToTab(t.id);
  const [pillMenu, setPillMenu] = useState<{ tab: SessionTab; anchor: AnchorRect } | null>(null);
  const [renaming, setRenaming] = useState<SessionTab | null>(null);
  return (
    <header className="top-bar drag-region" data-testid="top-bar">
      <span className="top-title">{model.projectName(path)}</span>
      <span className="top-sep">/</span>
      <button type="button" className={section === 'home' ? 'section on' : 'section'} onClick={() => model.setSection(path, 'home')}>
        会话
      </button>
      <button type="button" className={section === 'rules' ? 'section on' : 'section'} onClick={() => model.setSection(path, 'rules')}>
        项目规则
      </button>
      <button
        type="button"
        className={section === 'term' ? 'section on' : 'section'}
        data-testid="section-term"
        onClick={() => (mine.length === 0 && !wbx.anyTabShown(wb) ? onNewSession() : model.setSection(path, 'term'))}
      >
        工作台 {mine.length}
      </button>
      {preview && (
        <span className={section === 'preview' ? 'section top-file on' : 'section top-file'}>
          <button type="button" className="link" onClick={() => model.setSection(path, 'preview')}>
            {`${model.previewDirty[path] ? '* ' : ''}${preview.path.split(/[\\/]/).pop()}`}
          </button>
          <button type="button" className="link" title="关闭文件预览" aria-label="关闭文件预览" onClick={() => onClosePreview(path)}>
            ×
          </button>
        </span>
      )}
      {mine.length > 1 && (
        <span className="tab-pills" role="tablist" data-testid="tab-bar">
          {mine.map((t) => {
            const onActive = page.panes.includes(t.id);
            return (
              <button
                key={t.id}
                type="button"
                role="tab"
                aria-selected={focusedId === t.id}
                className={focusedId === t.id ? 'pill on' : 'pill'}
                data-tab-id={t.id}
                onClick={() => clickTab(t)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setPillMenu({ tab: t, anchor: { left: e.clientX, top: e.clientY, bottom: e.clientY } });
                }}
              >
                <span className={`status-dot ${t.unread && !onActive ? 'unread' : t.status}`} aria-hidden="true" />
                <span className="pill-label">{t.title}</span>
              </button>
            );
          })}
        </span>
      )}
      <span className="spacer" />
      {section === 'term' && wb.pages.length > 1 && (
        <span className="page-buttons">
          {wb.pages.map((_, i) => (
            <button
              key={i}
              type="button"
              className={i === wb.active ? 'btn small on' : 'btn small'}
              title={`切换到第 ${i + 1} 页`}
              onClick={() => model.updateWorkbench((w) => wbx.switchPage(w, i))}
            >
              {i + 1}
            </button>
          ))}
          <button type="button" className="btn small" title="关闭当前分页（页内会话保持后台运行）" onClick={() => model.updateWorkbench((w) => wbx.closePage(w, w.active))}>
            页
          </button>
        </span>
      )}
      {section === 'term' && (
        <button type="button" className="btn ghost small" title="新建分页" onClick={() => model.updateWorkbench(wbx.newPage)}>
          ＋页
        </button>
      )}
      {section === 'term' && page.panes.length > 2 && (
        <>
          <button type="button" className="btn small" title="宫格排布（自动网格）" onClick={() => model.updateWorkbench((w) => wbx.setLayout(w, 'grid'))}>
            宫格
          </button>
          <button type="button" className="btn small" title="并行排布（全部并排成一行）" onClick={() => model.updateWorkbench((w) => wbx.setLayout(w, 'columns'))}>
            并行
          </button>
        </>
      )}
      <button type="button" className="btn primary small" title="在当前项目新建会话" data-testid="new-session" onClick={onNewSession}>
        新建会话
      </button>
      {pillMenu && (
        <Popover anchor={pillMenu.anchor} label="标签" minWidth={180} onClose={() => setPillMenu(null)}>
          <div className="menu">
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              disabled={!pillMenu.tab.sessionId}
              title={pillMenu.tab.sessionId ? undefined : '发送首条消息分配会话 ID 后即可重命名'}
              onClick={() => {
                setRenaming(pillMenu.tab);
                setPillMenu(null);
              }}
            >
              重命名
            </button>
            <button
              type="button"
              role="menuitem"
              className="menu-item"
              title=" 运行中将终止进程"
              onClick={() => {
                const t = pillMenu.tab;
                setPillMenu(null);
                model.requestCloseTab(t.id);
              }}
            >
              关闭标签
            </button>
          </div>
        </Popover>
      )}
      {renaming && <RenameTabDialog model={model} tab={renaming} onClose={() => setRenaming(null)} />}
    </header>
  );
}
