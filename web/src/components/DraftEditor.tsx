// The draft editor of a tab: its references, the text, the delegation draft
// it carries, and the send and queue buttons with their keys.
import { useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { errorText } from '../api/errors';
import { permissionLabel } from '../model/launch';
import type { ShellModel } from '../model/model';
import { formatShortcut, matchShortcut } from '../model/shortcuts';
import { Dialog, isComposingKey } from '../ui/Dialog';
import { ErrorLine, platformName } from '../ui/common';
import { FileTree } from './FileTree';

export const DEFAULT_SEND_SHORTCUT = 'Enter';
export const DEFAULT_QUEUE_SHORTCUT = 'Mod+Enter';

/** The placeholder of the text field with both shortcuts in display form. */
export function draftPlaceholder(exited: boolean, send: string, queue: string): string {
  if (exited) return '会话已退出';
  return `输入补充指令…（${send} 发送/忙碌自动入队 · ${queue} 入队 · Shift + Enter 换行）`;
}

export interface DraftEditorProps {
  model: ShellModel;
  tabId: string;
  platform?: string;
}

export function DraftEditor({ model, tabId, platform = platformName() }: DraftEditorProps) {
  const [error, setError] = useState('');
  const [picking, setPicking] = useState(false);
  const tab = model.tab(tabId);
  if (!tab) return null;

  const settings = model.config?.settings;
  const sendKey = settings?.sendShortcut || DEFAULT_SEND_SHORTCUT;
  const queueKey = settings?.queueShortcut || DEFAULT_QUEUE_SHORTCUT;
  const send = formatShortcut(sendKey, platform, DEFAULT_SEND_SHORTCUT);
  const queue = formatShortcut(queueKey, platform, DEFAULT_QUEUE_SHORTCUT);
  const exited = tab.status === 'exited';
  const delegation = model.delegations[tabId];
  const busy = !!delegation?.busy;
  const text = model.drafts[tabId] ?? '';
  const references = model.references[tabId] ?? [];
  const canSubmit = model.canSubmit(tab);
  const canSend = model.canSendNow(tab);
  const ownContent = text.trim() !== '' || references.length > 0;
  const gateway = model.tabRoute(tab) === 'tarvik';

  const submit = (queueIt: boolean) => {
    setError('');
    model.submit(tabId, queueIt).then(
      () => model.closeDraftEditor(),
      (err) => setError(errorText(err)),
    );
  };
  const sendOrQueue = () => {
    if (canSend) submit(false);
    else if (canSubmit) submit(true);
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const native = e.nativeEvent;
    if (isComposingKey(native)) return;
    if (e.key === 'Enter' && e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) return;
    if (matchShortcut(native, queueKey)) {
      e.preventDefault();
      if (canSubmit) submit(true);
    } else if (matchShortcut(native, sendKey)) {
      e.preventDefault();
      sendOrQueue();
    }
  };

  const addReference = (raw: string) => {
    const content = raw.trim();
    if (!content) return;
    const label = content.replace(/^"(.*)"$/, '$1').split(/[\\/]/).filter(Boolean).pop() ?? content;
    model.addReference(tabId, { label, content, kind: 'file' });
    setPicking(false);
  };

  const footer = (
    <div className="draft-footer">
      <button type="button" className="btn ghost small" title="引用项目文件到输入框" onClick={() => setPicking(true)}>
        ＋ 引用
      </button>
      <span className="pg-note">{permissionLabel(tab.args)}</span>
      <span className="pg-spacer" />
      {!delegation && ownContent && (
        <button type="button" className="btn ghost" onClick={() => model.discardDraft(tabId)}>
          丢弃草稿
        </button>
      )}
      <button type="button" className="btn" disabled={!canSubmit} title={`加入当前会话的待发队列（${queue}）`} onClick={() => submit(true)}>
        入队
      </button>
      <button
        type="button"
        className="btn primary"
        data-testid="draft-send"
        disabled={!canSend}
        title={tab.status === 'working' ? `会话运行中，请点「入队」或按 ${send} 自动排队` : `立即发送（${send}）`}
        onClick={() => submit(false)}
      >
        发送
      </button>
    </div>
  );

  return (
    <Dialog title={`编辑草稿 · ${tab.title}`} width={600} onClose={() => model.closeDraftEditor()} footer={footer}>
      <form
        className="draft-editor"
        data-testid="draft-editor"
        onSubmit={(e) => {
          e.preventDefault();
          sendOrQueue();
        }}
      >
        <div className="draft-context pg-note">
          <span className="pg-badge">本机</span>
          <span>{model.projectName(tab.projectPath)}</span>
          {tab.worktreeBranch && <span>{`wt:${tab.worktreeBranch}`}</span>}
          <span>{gateway ? '通道：Tarvik 本机网关' : '通道：Antigravity CLI 直连'}</span>
        </div>
        {delegation && (
          <div className="draft-delegation">
            <span className="pg-badge accent">agy 委派草稿</span>
            <span className="pg-note">核对后发送；发送前可撤回并释放任务占用</span>
            <button
              type="button"
              className="btn ghost small"
              disabled={busy}
              onClick={() => model.withdrawDelegationDraft(tabId).catch((err) => setError(errorText(err)))}
            >
              撤回 agy 草稿
            </button>
          </div>
        )}
        {references.length > 0 && (
          <div className="draft-refs">
            {references.map((r, i) => (
              <span key={`${r.content}:${i}`} className="pg-chip" title={r.content}>
                {r.label}
                <button type="button" className="link" aria-label={`移除引用 ${r.label}`} title={`移除引用 ${r.label}`} onClick={() => model.removeReference(tabId, i)}>
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        <label className="draft-label">
          <span>补充指令</span>
          <textarea
            className="draft-text"
            rows={8}
            autoFocus
            value={text}
            disabled={busy}
            placeholder={draftPlaceholder(exited, send, queue)}
            onChange={(e) => model.setDraft(tabId, e.target.value)}
            onKeyDown={onKeyDown}
          />
        </label>
        <ErrorLine text={error} reserved lines={2} />
      </form>
      {picking && (
        <Dialog
          title="引用项目文件到输入框"
          width={480}
          onClose={() => setPicking(false)}
          footer={
            <button type="button" className="btn" onClick={() => setPicking(false)}>
              关闭
            </button>
          }
        >
          <FileTree projectPath={tab.worktreePath || tab.projectPath} onInsertPath={addReference} onPreviewFile={addReference} />
        </Dialog>
      )}
    </Dialog>
  );
}
