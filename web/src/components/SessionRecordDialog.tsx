// The transcript of a stored conversation, with a composer that continues
// it (through the shell's send-from-record) and a resume button.
import { useCallback, useEffect, useRef, useState, type ClipboardEvent as ReactClipboardEvent, type ReactNode } from 'react';
import { previewSession } from '../api/commands';
import { errorText } from '../api/errors';
import { openDialog } from '../bridge/framework';
import type { Message } from '../model/records';
import { isMacPlatform } from '../model/shortcuts';
import { Dialog, isComposingKey } from '../ui/Dialog';
import { platformName } from '../ui/common';
import { MessageStream } from './MessageStream';
import { attachClipboardImage, IMAGE_FILTER, pasteImage } from './pasteImage';

export interface SessionRecordDialogProps {
  projectPath: string;
  sessionId: string;
  title: string;
  onResume?: () => void;
  onSend?: (text: string, mode: 'send' | 'queue') => Promise<string>;
  isActiveSession?: boolean;
  canSendNow?: boolean;
  onPreviewFile?: (path: string) => void;
  onClose: () => void;
  embedded?: boolean;
}

/** The text sent from a record: each image path quoted, one per paragraph, then the text. */
export const recordMessage = (images: string[], text: string) => [...images.map((p) => `"${p}"`), text.trim()].filter((s) => s !== '').join('\n\n');

interface ImageChip {
  path: string;
  label: string;
  preview?: string;
}

export function SessionRecordDialog(props: SessionRecordDialogProps) {
  const { projectPath, sessionId, title, onResume, onSend, isActiveSession, canSendNow, onPreviewFile, onClose, embedded } = props;
  const [messages, setMessages] = useState<Message[] | null>(null);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [images, setImages] = useState<ImageChip[]>([]);
  const [sending, setSending] = useState(false);
  const [notice, setNotice] = useState('');
  const loadId = useRef(0);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();
  const chord = isMacPlatform(platformName()) ? '⌘+Enter' : 'Ctrl+Enter';

  const load = useCallback(() => {
    const id = ++loadId.current;
    previewSession(projectPath, sessionId).then(
      (list) => {
        if (id !== loadId.current) return;
        setError('');
        setMessages(list);
      },
      (err) => id === loadId.current && setError(errorText(err)),
    );
  }, [projectPath, sessionId]);
  useEffect(load, [load]);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const show = (t: string) => {
    clearTimeout(noticeTimer.current);
    setNotice(t);
    noticeTimer.current = setTimeout(() => setNotice(''), 2400);
  };
  const release = (list: ImageChip[]) => list.forEach((i) => i.preview && URL.revokeObjectURL(i.preview));
  const addImage = (path: string, preview?: string) =>
    setImages((list) => (list.some((i) => i.path === path) ? list : [...list, { path, label: path.split(/[\\/]/).pop() ?? path, preview }]));

  const busy = !!isActiveSession && !canSendNow;
  const send = async (queued = false) => {
    if (!onSend || sending || (!text.trim() && images.length === 0)) return;
    setSending(true);
    try {
      const reply = await onSend(recordMessage(images.map((i) => i.path), text), queued || busy ? 'queue' : 'send');
      show(reply);
      release(images);
      setImages([]);
      setText('');
      if (isActiveSession) setTimeout(load, 450);
    } catch (err) {
      show(errorText(err));
    } finally {
      setSending(false);
    }
  };

  const onPaste = (e: ReactClipboardEvent<HTMLTextAreaElement>) =>
    pasteImage(e, {
      addImage,
      show,
      noImage: (pasted) => {
        if (pasted) setText((t) => t + pasted);
      },
    });

  const pickImage = async () => {
    try {
      if (await attachClipboardImage({ addImage, show })) return;
      const chosen = await openDialog({ title: '选择图片附件', multiple: false, filters: [IMAGE_FILTER] });
      const one = Array.isArray(chosen) ? chosen[0] : chosen;
      if (one) addImage(one);
    } catch {
      show('添加图片失败');
    }
  };

  let placeholder = `基于此历史记录继续发送对话，将自动恢复会话并发送（${chord}）`;
  if (isActiveSession) placeholder = canSendNow ? `基于此记录继续发送对话（${chord} 发送，支持粘贴图片）` : `当前回合执行中，发送后将自动加入待发队列（${chord}）`;

  const body: ReactNode = (
    <div className="record-body" data-testid="session-record">
      {error && <p className="pg-error">{error}</p>}
      {messages === null && !error ? (
        <p className="pg-note">加载中…</p>
      ) : (
        <MessageStream messages={messages ?? []} projectPath={projectPath} emptyHint="没有可显示的对话内容" compact={embedded} onPreviewFile={onPreviewFile} />
      )}
      {onSend && (
        <div className="record-composer">
          {images.length > 0 && (
            <div className="ref-chips">
              {images.map((img) => (
                <span key={img.path} className="ref-chip">
                  {img.preview && <img src={img.preview} alt="" className="ref-thumb" />}
                  {img.label}
                  <button
                    type="button"
                    className="link"
                    aria-label={`移除 ${img.label}`}
                    onClick={() => {
                      release([img]);
                      setImages((list) => list.filter((i) => i !== img));
                    }}
                  >
                    ×
                  </button>
                </span>
              ))}
            </div>
          )}
          <textarea
            className="input"
            aria-label="继续对话"
            style={{ minHeight: 72, maxHeight: 150 }}
            value={text}
            placeholder={placeholder}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e) => void onPaste(e)}
            onKeyDown={(e) => {
              if (isComposingKey(e.nativeEvent)) return;
              if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                void send();
              }
            }}
          />
          {notice && <span className="pg-note" role="status">{notice}</span>}
        </div>
      )}
    </div>
  );

  const buttons = onSend ? (
    <>
      {isActiveSession && (
        <button type="button" className="btn small" title="加入待发队列，当前回合结束后自动发送" disabled={sending} onClick={() => void send(true)}>
          加入队列
        </button>
      )}
      <button type="button" className="btn small" title="粘贴或选择图片附件" onClick={() => void pickImage()}>
        图片
      </button>
      <button type="button" className="btn small" title="刷新对话记录" onClick={load}>
        刷新
      </button>
      {onResume && !isActiveSession && (
        <button type="button" className="btn small" onClick={onResume}>
          恢复此会话
        </button>
      )}
      {!embedded && (
        <button type="button" className="btn small" onClick={onClose}>
          关闭
        </button>
      )}
      <button type="button" className="btn primary small" title={`${chord} 发送`} disabled={sending} onClick={() => void send()}>
        {busy ? '入队发送' : '发送对话'}
      </button>
    </>
  ) : (
    <>
      <button type="button" className="btn small" title="重新读取会话记录" onClick={load}>
        刷新
      </button>
      {!embedded && (
        <button type="button" className="btn small" onClick={onClose}>
          关闭
        </button>
      )}
      {onResume && (
        <button type="button" className="btn small" onClick={onResume}>
          恢复此会话
        </button>
      )}
    </>
  );

  if (embedded)
    return (
      <div className="record-embedded">
        {body}
        <div className="pg-toolbar">{buttons}</div>
      </div>
    );
  return (
    <Dialog title={`对话记录：${title}`} width={780} onClose={onClose} footer={buttons}>
      {body}
    </Dialog>
  );
}
