// The shell's dialogs over session records: a conversation's record, the
// choice of a session that receives a referenced file, and a tab's
// artifacts as a large dialog; and the palette's workbench commands.
import { useState } from 'react';
import { ArtifactsDialog } from '../components/ArtifactsDialog';
import { SessionRecordDialog } from '../components/SessionRecordDialog';
import type { ShellModel } from '../model/model';
import type { PaletteCommand } from '../model/palette';
import { statusText } from '../model/tabs';
import * as wbx from '../model/workbench';
import { Dialog } from '../ui/Dialog';

export interface PaletteCommandInput {
  model: ShellModel;
  mac: boolean;
  dark: boolean;
  collapsed: boolean;
  /** The focused tab of the shown workbench, when any. */
  drawerTab: { id: string } | undefined;
  onNewSession: () => void;
  onToggleTheme: () => void;
  onToggleSidebar: () => void;
  onOpenInbox: () => void;
}

/** The workbench commands, in their fixed order. */
export function paletteCommands(i: PaletteCommandInput): PaletteCommand[] {
  const mod = i.mac ? '⌘' : 'Ctrl';
  const m = i.model;
  const out: PaletteCommand[] = [];
  if (m.view.kind === 'project')
    out.push({ id: 'new-session', label: `在「${m.projectName(m.view.path)}」新建会话`, detail: '启动新的 agy 对话或工作树终端', run: i.onNewSession });
  out.push(
    { id: 'toggle-theme', label: i.dark ? '切换到亮色主题' : '切换到暗色主题', detail: `当前为${i.dark ? '暗色' : '亮色'}主题`, run: i.onToggleTheme },
    { id: 'toggle-sidebar', label: i.collapsed ? '展开左侧边栏' : '折叠左侧边栏', detail: '切换工作区导航栏显示状态', shortcut: `${mod} B`, run: i.onToggleSidebar },
    { id: 'open-inbox', label: '打开待处理收件箱', detail: '集中处理等待确认与后台运行通知', run: i.onOpenInbox },
    { id: 'open-settings', label: '打开设置', detail: '主题、快捷键、模型网关与移动端配置', run: () => m.setView({ kind: 'settings' }) },
  );
  if (i.drawerTab) {
    out.push({
      id: 'toggle-drawer',
      label: m.drawer.open ? '关闭右侧辅助抽屉' : '打开右侧辅助抽屉',
      detail: '工程状态 / 委派 / 改动 / 队列 / 产物 / 记录',
      shortcut: `${mod} J`,
      run: () => m.toggleDrawer(),
    });
    const page = m.workbench.pages[m.workbench.active];
    out.push({
      id: 'toggle-split',
      label: page.panes.length > 1 ? '关闭当前分栏（保留会话）' : '并排打开双栏工作区',
      detail: '多终端并排协作视图',
      shortcut: `${mod} \\`,
      run: () => m.updateWorkbench((wb) => (wb.pages[wb.active].panes.length === 1 ? wbx.addPane(wb, m.paneCandidates()) : wbx.removePane(wb, wb.pages[wb.active].focused))),
    });
  }
  return out;
}

export interface RecordDialogsProps {
  model: ShellModel;
  onNewSessionFilled: (projectPath: string, fill: { prompt: string; file: string }) => void;
}

export function RecordDialogs({ model, onNewSessionFilled }: RecordDialogsProps) {
  const { record, reference, artifacts } = model.dialogs;
  return (
    <>
      {record && (() => {
        const live = model.tabs.find((t) => t.projectPath === record.projectPath && t.sessionId === record.sessionId && !t.ptyDead && t.status !== 'exited');
        return (
          <SessionRecordDialog
            projectPath={record.projectPath}
            sessionId={record.sessionId}
            title={record.dialogTitle ?? record.title}
            isActiveSession={!!live}
            canSendNow={!!live && live.status === 'idle' && model.queue.queue(live.id).length === 0}
            onSend={(text, mode) => model.sendFromRecord(record.projectPath, record.sessionId, record.title, text, mode)}
            onResume={() => {
              model.closeDialog('record');
              model.setResumeFor(record.projectPath, record.sessionId, record.title);
            }}
            onPreviewFile={(p) => model.openFilePreview(record.projectPath, p)}
            onClose={() => model.closeDialog('record')}
          />
        );
      })()}
      {reference && (
        <ChooseSessionDialog
          model={model}
          projectPath={reference.projectPath}
          file={reference.path}
          prompt={reference.prompt ?? ''}
          onNew={() => {
            model.closeDialog('reference');
            onNewSessionFilled(reference.projectPath, { prompt: reference.prompt ?? '', file: reference.path });
          }}
          onClose={() => model.closeDialog('reference')}
        />
      )}
      {artifacts && (() => {
        const tab = model.tab(artifacts.tabId);
        if (!tab) return null;
        return (
          <ArtifactsDialog
            sessionId={tab.sessionId}
            title={tab.title}
            onSend={(text) => model.queue.append(tab.id, { text })}
            onClose={() => model.closeDialog('artifacts')}
          />
        );
      })()}
    </>
  );
}

interface ChooseProps {
  model: ShellModel;
  projectPath: string;
  file: string;
  /** Appended to the draft before the file is referenced. */
  prompt: string;
  onNew: () => void;
  onClose: () => void;
}

/** "选择接收草稿的会话": a live agy tab of the project, or a new session, receives the prompt and the file. */
function ChooseSessionDialog({ model, projectPath, file, prompt, onNew, onClose }: ChooseProps) {
  const [error, setError] = useState('');
  const registered = model.config?.projects.some((p) => p.path === projectPath);
  const tabs = model.tabs.filter((t) => t.projectPath === projectPath && !t.accountLogin && !t.continuation && !t.engine && !t.ptyDead && t.status !== 'exited');
  return (
    <Dialog title="选择接收草稿的会话" width={520} onClose={onClose}>
      {!model.config?.projects.length ? (
        <p className="pg-empty">请先添加工作区项目，再从该项目打开原型</p>
      ) : (
        <>
          <p>{model.projectName(projectPath)}</p>
          <p className="pg-note">{`引用文件 · ${file}`}</p>
          <p className="pg-note">保留已有内容，仅追加到草稿，确认后再自行发送。</p>
          {registered && (
            <div className="menu">
              {tabs.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  className="menu-item"
                  disabled={!model.canTakeDraft(t)}
                  onClick={() => {
                    if (!model.fillDraft(t.id, prompt, file)) {
                      setError('会话暂不可用，请重新选择');
                      return;
                    }
                    onClose();
                  }}
                >
                  {`${t.title} · ${statusText(t)}${model.hasDraft(t.id) ? ' · 已有草稿' : ''}`}
                </button>
              ))}
              <button type="button" className="menu-item" onClick={onNew}>
                新建会话并预填
              </button>
            </div>
          )}
          {error && <p className="pg-error">{error}</p>}
        </>
      )}
    </Dialog>
  );
}
