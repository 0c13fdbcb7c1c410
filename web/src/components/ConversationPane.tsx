// The chat view of a regular tab: its conversation read from the
// transcript, and a composer whose prompts go into the live session
// through the shell's send queue.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent as ReactClipboardEvent } from 'react';
import { clipboardGetText, previewSession } from '../api/commands';
import { errorText } from '../api/errors';
import { openDialog } from '../bridge/framework';
import { permissionLabel } from '../model/launch';
import type { ShellModel } from '../model/model';
import type { Message } from '../model/records';
import { formatShortcut, matchShortcut } from '../model/shortcuts';
import { contextText, type SessionTab } from '../model/tabs';
import { spawnFailureText } from '../terminal/TerminalView';
import { Dialog, isComposingKey } from '../ui/Dialog';
import { platformName } from '../ui/common';
import type { AnchorRect } from '../ui/Popover';
import { FileTree } from './FileTree';
import { MessageStream } from './MessageStream';
import { attachClipboardImage, IMAGE_FILTER, pasteImage } from './pasteImage';

export const STARTERS: [string, string][] = [
  ['概览当前项目结构', '帮我快速梳理当前项目的目录结构与核心模块。'],
  ['检查未提交改动', '检查当前工作区的 git 状态和未提交改动，列出潜在风险。'],
  ['定位最近报错', '帮我排查最近一次构建或运行中的报错原因并给出修复方案。'],
];

/** The Sketch hint's file name, when a reference or a word of the draft ends with ".sketch" and the draft does not mention the skill. */
export function sketchFile(draft: string, refs: { label: string; content: string }[]): string | null {
  if (/sketch-to-web/i.test(draft)) return null;
  const ref = refs.find((r) => /\.sketch$/i.test(r.content.replace(/"/g, '')));
  if (ref) return ref.label;
  const word = draft.split(/\s+/).find((w) => /\.sketch$/i.test(w));
  return word ? (word.split(/[\\/]/).pop() ?? word) : null;
}

export const sketchDraft = (draft: string, file: string) =>
  `${draft.trim() ? `${draft.trim()}\n` : ''}请使用 /sketch-to-web 技能先对 ${file} 执行画板盘点（--inspect），列出画板清单并与我确认转换口径（像素级 HTML / Vue3 语义化工程）后再生成产物。`;

export interface ConversationPaneProps {
  model: ShellModel;
  tab: SessionTab;
  focused: boolean;
  onOpenMenu: (anchor: AnchorRect) => void;
  onOpenModelPicker: (anchor: AnchorRect) => void;
}

const anchorOf = (el: Element): AnchorRect => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, bottom: r.bottom };
};

export function ConversationPane({ model, tab, focused, onOpenMenu, onOpenModelPicker }: ConversationPaneProps) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState('');
  const [following, setFollowing] = useState(true);
  const [notice, setNotice] = useState('');
  const [picking, setPicking] = useState(false);
  const scrollRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const loadId = useRef(0);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();
  const followRef = useRef(true);
  followRef.current = following;

  const platform = platformName();
  const settings = model.config?.settings;
  const sendKey = settings?.sendShortcut || 'Enter';
  const queueKey = settings?.queueShortcut || 'Mod+Enter';
  const sendChord = formatShortcut(sendKey, platform);
  const queueChord = formatShortcut(queueKey, platform);
  const pasteChord = formatShortcut('Mod+V', platform);
  const draft = model.drafts[tab.id] ?? '';
  const refs = model.references[tab.id] ?? [];
  const delegation = model.delegations[tab.id];
  const exited = tab.status === 'exited';
  const queued = model.queue.queue(tab.id).length;
  const canSubmit = model.canSubmit(tab);
  const canSend = model.canSendNow(tab);
  const base = tab.worktreePath || tab.projectPath;

  const load = useCallback(() => {
    const id = ++loadId.current;
    if (!tab.sessionId) {
      setMessages([]);
      setError('');
      return;
    }
    previewSession(tab.projectPath, tab.sessionId).then(
      (list) => {
        if (id !== loadId.current) return;
        setError('');
        setMessages(list);
        setLoaded(true);
      },
      (err) => {
        if (id !== loadId.current) return;
        setError(errorText(err));
        setLoaded(true);
      },
    );
  }, [tab.projectPath, tab.sessionId]);

  useEffect(load, [load, tab.status, tab.contextPct]);
  useEffect(() => {
    if (tab.status !== 'working') return;
    const timer = setInterval(load, 1800);
    return () => clearInterval(timer);
  }, [tab.status, load]);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  useEffect(() => {
    if (!followRef.current) return;
    const id = requestAnimationFrame(() => {
      const el = scrollRef.current;
      if (el) el.scrollTop = el.scrollHeight;
    });
    return () => cancelAnimationFrame(id);
  }, [messages.length]);

  const show = (text: string) => {
    clearTimeout(noticeTimer.current);
    setNotice(text);
    noticeTimer.current = setTimeout(() => setNotice(''), 2400);
  };

  const submit = (queueIt: boolean) => {
    if (!canSubmit) return;
    model.submit(tab.id, queueIt).catch((err) => show(errorText(err)));
    setTimeout(() => {
      setFollowing(true);
      load();
    }, 260);
  };

  const addImage = (path: string, previewUrl?: string) =>
    model.addReference(tab.id, { label: path.split(/[\\/]/).pop() ?? path, content: path, kind: 'image', previewUrl });

  const onPaste = (e: ReactClipboardEvent<HTMLTextAreaElement>) => {
    const area = e.currentTarget;
    return pasteImage(e, {
      addImage,
      show,
      noImage: async (pasted) => {
        if (pasted) return;
        const text = await clipboardGetText();
        const start = area.selectionStart ?? draft.length;
        const end = area.selectionEnd ?? draft.length;
        model.setDraft(tab.id, draft.slice(0, start) + text + draft.slice(end));
      },
    });
  };

  const pickImages = async () => {
    try {
      if (await attachClipboardImage({ addImage, show })) return;
    } catch {
      // then the file dialog
    }
    try {
      const chosen = await openDialog({ title: '选择图片附加到对话', multiple: true, filters: [IMAGE_FILTER] });
      for (const p of Array.isArray(chosen) ? chosen : chosen ? [chosen] : []) addImage(p);
    } catch {
      show('当前预览环境不支持本地选图，请在桌面客户端中使用');
    }
  };

  const sketch = delegation ? null : sketchFile(draft, refs);
  const ctx = contextText(tab.contextPct);
  // An exited tab with a session resumes from the pane header; one without
  // (a start that failed) starts again here.
  const restartable = exited && !tab.sessionId;
  const placeholder = !exited
    ? `发消息或创建任务，/ 调用指令，@ 引用文件，${pasteChord} 可直接粘贴图片`
    : restartable
      ? '当前会话未在运行，可点击上方「重启终端」重新启动'
      : '当前会话已退出，可点击栏头「恢复会话」继续';

  return (
    <div className={focused ? 'chat-pane focused' : 'chat-pane'} data-testid="conversation-pane">
      <div
        className="chat-scroll"
        ref={scrollRef}
        onScroll={(e) => {
          const el = e.currentTarget;
          setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight <= 80);
        }}
      >
        {error && <p className="pg-error">{error}</p>}
        {tab.spawnError && (
          <p className="pg-error" data-testid="spawn-failure">{spawnFailureText(tab.engine, tab.spawnError)}</p>
        )}
        {restartable && (
          <button type="button" className="btn small" data-testid="chat-restart" onClick={() => model.restartInPlace(tab.id)}>
            重启终端
          </button>
        )}
        {tab.sessionId && !loaded && !error && <p className="pg-note">正在载入会话记录…</p>}
        {messages.length === 0 && (loaded || !tab.sessionId) ? (
          <div className="chat-empty">
            <h3>{tab.title || '新会话'}</h3>
            <p className="pg-note">在下方输入消息即可开始对话，或随时切到「终端」查看实时 PTY 交互。</p>
            <div className="pg-toolbar">
              {STARTERS.map(([label, text]) => (
                <button
                  key={label}
                  type="button"
                  className="btn small"
                  onClick={() => {
                    model.setDraft(tab.id, text);
                    inputRef.current?.focus();
                  }}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <MessageStream
            messages={messages}
            projectPath={base}
            working={tab.status === 'working'}
            attention={tab.status === 'attention'}
            onSwitchToTerminal={() => model.setMode(tab.id, 'terminal')}
            onPreviewFile={(p) => model.openFilePreview(tab.projectPath, p)}
          />
        )}
      </div>
      {!following && messages.length > 0 && (
        <button
          type="button"
          className="btn small chat-bottom"
          onClick={() => {
            scrollRef.current?.scrollTo({ top: scrollRef.current.scrollHeight, behavior: 'smooth' });
            setFollowing(true);
          }}
        >
          回到底部
        </button>
      )}
      <form
        className="chat-composer"
        onSubmit={(e) => {
          e.preventDefault();
          const submitter = (e.nativeEvent as SubmitEvent).submitter as HTMLButtonElement | null;
          submit(submitter?.value === 'queue' || !canSend);
        }}
      >
        {delegation ? (
          <div className="chat-banner">
            <span className="badge">agy 委派草稿</span>
            <span className="pg-note">核对后发送；发送前可撤回并释放任务占用</span>
            <button type="button" className="btn small" disabled={delegation.busy} onClick={() => model.withdrawDelegationDraft(tab.id).catch((err) => window.alert(errorText(err)))}>
              撤回草稿
            </button>
          </div>
        ) : (
          sketch && (
            <div className="chat-banner">
              <span className="badge">Sketch 设计稿</span>
              <span className="pg-note">{`检测到 ${sketch}，可用 /sketch-to-web 盘点画板并转 HTML / Vue`}</span>
              <button type="button" className="btn small" onClick={() => model.setDraft(tab.id, sketchDraft(draft, sketch))}>
                填入转换指令
              </button>
            </div>
          )
        )}
        {refs.length > 0 && (
          <div className="ref-chips">
            {refs.map((r, i) => (
              <span key={`${r.content}:${i}`} className="ref-chip">
                {r.kind === 'image' ? r.previewUrl ? <img src={r.previewUrl} alt="" className="ref-thumb" /> : <span aria-hidden="true">🖼</span> : null}
                {r.kind === 'image' ? r.label : `@${r.label}`}
                <button
                  type="button"
                  className="link"
                  aria-label={`移除引用 ${r.label}`}
                  onClick={() => {
                    if (r.previewUrl) URL.revokeObjectURL(r.previewUrl);
                    model.removeReference(tab.id, i);
                  }}
                >
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          ref={inputRef}
          className="input chat-input"
          aria-label="对话输入"
          data-testid="chat-input"
          style={{ minHeight: 44, maxHeight: 180 }}
          value={draft}
          placeholder={placeholder}
          disabled={!!delegation?.busy || exited}
          onChange={(e) => model.setDraft(tab.id, e.target.value)}
          onPaste={(e) => void onPaste(e)}
          onKeyDown={(e) => {
            if (isComposingKey(e.nativeEvent)) return;
            if (matchShortcut(e, queueKey)) {
              e.preventDefault();
              submit(true);
            } else if (matchShortcut(e, sendKey)) {
              e.preventDefault();
              submit(!canSend);
            }
          }}
        />
        <div className="chat-bar">
          <button type="button" className="btn ghost small" title="引用项目文件到当前输入" onClick={() => setPicking(true)}>
            @
          </button>
          <button type="button" className="btn ghost small" title={`粘贴剪贴板图片或选择本地图片（也可直接 ${pasteChord} 粘贴）`} onClick={() => void pickImages()}>
            图片
          </button>
          <button type="button" className="btn ghost small" title="执行模式与快捷命令" onClick={(e) => onOpenMenu(anchorOf(e.currentTarget))}>
            {permissionLabel(tab.args)}
          </button>
          {!delegation && draft.trim() && (
            <button type="button" className="btn ghost small" onClick={() => model.discardDraft(tab.id)}>
              清空
            </button>
          )}
          {/* After the buttons, where the spacer gives way to it: nothing moves when it comes. */}
          {notice && <span className="pg-note" role="status">{notice}</span>}
          <span className="spacer" />
          <button type="button" className="btn ghost small" title={`切换模型 · ${model.modelLabel(tab)}`} onClick={(e) => onOpenModelPicker(anchorOf(e.currentTarget))}>
            {model.modelLabel(tab)} ⌄
          </button>
          {(tab.status === 'working' || queued > 0) && (
            <button type="submit" name="action" value="queue" className="btn small" disabled={!canSubmit} title={`加入待发队列（${queueChord}）`}>
              入队
            </button>
          )}
          <button
            type="submit"
            name="action"
            value="send"
            className="btn primary small"
            data-testid="chat-send"
            disabled={!canSubmit}
            aria-label={canSend ? '发送' : '加入待发队列'}
            title={canSend ? `立即发送（${sendChord}）` : `会话运行中，将加入待发队列（${sendChord}）`}
          >
            ↑
          </button>
        </div>
        <div className="chat-telemetry pg-note">
          <span>{model.projectName(tab.projectPath)}</span>
          {tab.worktreeBranch && <span>{`wt:${tab.worktreeBranch}`}</span>}
          {ctx && <span>{ctx}</span>}
          {queued > 0 && <span>{`待发队列 ${queued}`}</span>}
          <span>{model.routeLabel(tab)}</span>
        </div>
      </form>
      {picking && (
        <Dialog title="引用项目文件到输入框" width={480} onClose={() => setPicking(false)} footer={<button type="button" className="btn" onClick={() => setPicking(false)}>关闭</button>}>
          <FileTree
            projectPath={base}
            onInsertPath={(text) => {
              addFileReference(model, tab.id, text);
              setPicking(false);
            }}
            onPreviewFile={(path) => {
              addFileReference(model, tab.id, path);
              setPicking(false);
            }}
          />
        </Dialog>
      )}
    </div>
  );
}

/** A file of the picker as a reference of the tab, once per text. */
export function addFileReference(model: ShellModel, tabId: string, text: string): void {
  const content = text.trim();
  if (!content) return;
  const label = content.replace(/"/g, '').split(/[\\/]/).pop() ?? content;
  model.addReference(tabId, { label, content, kind: 'file' });
}

export const ConversationEntry = ConversationPane;
