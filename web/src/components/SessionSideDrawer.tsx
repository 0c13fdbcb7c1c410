// The resizable panel at the right of the workbench for the focused tab:
// its engineering panel, delegation, changes, send queue, artifacts and
// conversation record.
import { useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import type { ShellModel } from '../model/model';
import { clampDrawer, DRAWER_PAGES, drawerWidthOf, type DrawerPage } from '../model/records';
import type { SessionTab } from '../model/tabs';
import { KEYS, readPixels, writePixels } from '../storage/local';
import { AgyDelegationDialog } from './AgyDelegationDialog';
import { ArtifactsDialog } from './ArtifactsDialog';
import { ChangeReview } from './ChangeReview';
import { EngineeringPanel } from './EngineeringPanel';
import { QueueList } from './QueuePanel';
import { SessionRecordDialog } from './SessionRecordDialog';
import type { SessionDrawerEntryProps } from './pageProps';

export const readDrawerWidth = () => drawerWidthOf(readPixels(KEYS.drawerWidth));

export interface SessionSideDrawerProps {
  model: ShellModel;
  tab: SessionTab;
  page: DrawerPage;
  onPage: (page: DrawerPage) => void;
  onClose: () => void;
  onExpandArtifacts: () => void;
}

export function SessionSideDrawer({ model, tab, page, onPage, onClose, onExpandArtifacts }: SessionSideDrawerProps) {
  const [width, setWidth] = useState(readDrawerWidth);
  const ref = useRef<HTMLElement>(null);
  const queue = model.queue.queue(tab.id);

  const startResize = (e: ReactMouseEvent) => {
    e.preventDefault();
    const right = ref.current?.getBoundingClientRect().right ?? window.innerWidth;
    const move = (ev: MouseEvent) => {
      const w = clampDrawer(right - ev.clientX);
      setWidth(w);
      writePixels(KEYS.drawerWidth, w);
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const exited = !!tab.ptyDead || tab.status === 'exited';
  let body = null;
  if (page === 'engineering')
    body = (
      <EngineeringPanel
        key={tab.id}
        tab={tab}
        approvedTask={tab.engineeringHandoff?.approvedTask}
        onHandoff={(text) => model.engineeringHandoffText(tab.id, text)}
        onOpenHookSettings={() => model.setView({ kind: 'settings', focusSection: 'hooks' })}
      />
    );
  else if (page === 'delegation')
    body = (
      <AgyDelegationDialog
        key={tab.id}
        embedded
        open
        tab={tab}
        canReturn={!exited}
        onClose={onClose}
        onDraft={(draft) => model.offerDelegation(tab.id, draft as { id: string; text: string })}
      />
    );
  else if (page === 'diff')
    body = (
      <ChangeReview
        key={tab.id}
        embedded
        folder={tab.worktreePath ?? tab.projectPath}
        title={tab.title}
        mainRepoPath={tab.worktreePath ? tab.projectPath : null}
        worktreeBranch={tab.worktreeBranch ?? null}
        tabId={tab.id}
        sessionId={tab.sessionId || null}
        onSend={(text, mode) => model.sendReview({ id: tab.id, sessionId: tab.sessionId, projectPath: tab.projectPath, worktreePath: tab.worktreePath }, text, mode)}
        onClose={onClose}
        onExpand={() => model.requestPaneReview(tab.id)}
      />
    );
  else if (page === 'queue') body = <QueueList model={model} tabId={tab.id} />;
  else if (page === 'artifacts')
    body = (
      <ArtifactsDialog
        key={tab.sessionId}
        embedded
        sessionId={tab.sessionId}
        title={tab.title}
        onSend={(text) => model.queue.append(tab.id, { text })}
        onClose={onClose}
        onExpand={onExpandArtifacts}
      />
    );
  else if (page === 'record')
    body = tab.sessionId ? (
      <SessionRecordDialog
        key={tab.sessionId}
        embedded
        projectPath={tab.projectPath}
        sessionId={tab.sessionId}
        title={tab.title}
        isActiveSession={!exited}
        canSendNow={tab.status === 'idle' && queue.length === 0}
        onSend={(text, mode) => model.sendFromRecord(tab.projectPath, tab.sessionId, tab.title, text, mode)}
        onPreviewFile={(p) => model.openFilePreview(tab.projectPath, p)}
        onClose={onClose}
      />
    ) : (
      <p className="pg-empty">会话尚未写入轨迹，请先发送一条消息</p>
    );

  return (
    <aside className="session-drawer" ref={ref} style={{ width }} data-testid="session-drawer">
      <div className="drawer-edge" title="拖动调整右侧辅助面板宽度" onMouseDown={startResize} />
      <div className="drawer-head">
        <span className="drawer-tabs" role="tablist">
          {DRAWER_PAGES.map(([key, label]) => (
            <button
              key={key}
              type="button"
              role="tab"
              aria-selected={page === key}
              className={page === key ? 'pg-seg on' : 'pg-seg'}
              onClick={() => onPage(key)}
            >
              {label}
              {key === 'queue' && queue.length > 0 && <span className="badge">{queue.length}</span>}
            </button>
          ))}
        </span>
        <span className="pg-spacer" />
        {page === 'queue' && queue.length > 0 && (
          <>
            <button type="button" className="btn ghost small" title="清空当前会话全部待发队列" onClick={() => model.queue.clear(tab.id)}>
              清空
            </button>
          </>
        )}
        <button type="button" className="btn ghost small" title="关闭侧边辅助面板" aria-label="关闭侧边辅助面板" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="drawer-body">{body}</div>
    </aside>
  );
}


export function SessionDrawerEntry({ model, tab }: SessionDrawerEntryProps) {
  return (
    <SessionSideDrawer
      model={model}
      tab={tab}
      page={model.drawer.page}
      onPage={(p) => model.toggleDrawer(p)}
      onClose={() => model.closeDrawer()}
      onExpandArtifacts={() => model.openDialog('artifacts', { tabId: tab.id })}
    />
  );
}
