// A conversation as chat bubbles: user text with its images, assistant text
// as sanitised Markdown whose links open outside or preview a file, and runs
// of tool calls folded into one row.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { clipboardSetText, openExternal, revealInExplorer } from '../api/commands';
import { errorText } from '../api/errors';
import { canPreviewLocal, foldMessages, menuPlace, resolveLink, SAFE_URL, type LinkTarget, type Message } from '../model/records';

/** Assistant Markdown: line breaks kept, URL attributes limited to safe schemes. */
export function assistantHtml(text: string): string {
  const html = marked.parse(text, { gfm: true, breaks: true, async: false }) as string;
  return DOMPurify.sanitize(html, { ALLOWED_URI_REGEXP: SAFE_URL });
}

/** Copies through the program, else the browser's clipboard; false when both fail. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await clipboardSetText(text);
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}

export interface MessageStreamProps {
  messages: Message[];
  projectPath: string | null;
  emptyHint?: string;
  compact?: boolean;
  working?: boolean;
  attention?: boolean;
  onSwitchToTerminal?: () => void;
  onPreviewFile?: (path: string) => void;
}

interface LinkMenu {
  target: LinkTarget;
  left: number;
  top: number;
}

export function MessageStream({ messages, projectPath, emptyHint, compact, working, attention, onSwitchToTerminal, onPreviewFile }: MessageStreamProps) {
  const [enlarged, setEnlarged] = useState<string | null>(null);
  const [toast, setToast] = useState('');
  const [menu, setMenu] = useState<LinkMenu | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  const show = (text: string) => {
    clearTimeout(toastTimer.current);
    setToast(text);
    toastTimer.current = setTimeout(() => setToast(''), 2400);
  };
  useEffect(() => () => clearTimeout(toastTimer.current), []);
  useEffect(() => {
    if (!menu) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setMenu(null);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [menu]);

  const previewable = (path: string) => !!onPreviewFile && canPreviewLocal(path);
  const openTarget = (target: LinkTarget) => {
    if (target.kind === 'web') openExternal(target.url).catch((err) => show(`打开链接失败：${errorText(err)}`));
    else if (previewable(target.path)) onPreviewFile!(target.path);
    else revealInExplorer(target.path).catch((err) => show(`打开目录失败：${errorText(err)}`));
  };
  const linkOf = (e: ReactMouseEvent) => {
    const a = (e.target as Element).closest?.('a');
    return a ? { a, target: resolveLink(a.getAttribute('href') ?? '', projectPath) } : null;
  };
  const onClick = (e: ReactMouseEvent) => {
    const link = linkOf(e);
    if (!link) return;
    e.preventDefault();
    if (link.target) openTarget(link.target);
  };
  const onContext = (e: ReactMouseEvent) => {
    const link = linkOf(e);
    if (!link?.target) return;
    e.preventDefault();
    setMenu({ target: link.target, ...menuPlace(e.clientX, e.clientY, window.innerWidth, window.innerHeight) });
  };
  const copy = async (text: string, done: string) => show((await copyText(text)) ? done : '复制失败');

  const items = foldMessages(messages);
  return (
    <div className={compact ? 'msg-stream compact' : 'msg-stream'} data-testid="message-stream">
      {items.length === 0 && !working && !attention && <p className="pg-empty">{emptyHint ?? '暂无对话内容'}</p>}
      {items.map((item) =>
        item.kind === 'tools' ? (
          <details key={item.index} className="msg-tools">
            <summary>{`已调用 ${item.items.length} 项工具`}</summary>
            {item.items.map((m, i) => (
              <div key={i} className="msg-tool-line">
                {m.text}
              </div>
            ))}
          </details>
        ) : (
          <MessageBubble key={item.index} msg={item.msg} onClick={onClick} onContext={onContext} onEnlarge={setEnlarged} />
        ),
      )}
      {attention && (
        <div className="msg-status warn" role="status">
          终端正在等待你的确认或菜单选择
          {onSwitchToTerminal && (
            <button type="button" className="btn small" onClick={onSwitchToTerminal}>
              切到终端响应
            </button>
          )}
        </div>
      )}
      {working && <div className="msg-status">深度执行中…</div>}
      {enlarged && (
        <div className="msg-enlarged" onClick={() => setEnlarged(null)}>
          <img src={enlarged} alt="" />
        </div>
      )}
      {toast && (
        <div className="msg-toast" role="status">
          {toast}
        </div>
      )}
      {menu && (
        <div
          className="modal-backdrop clear"
          onClick={() => setMenu(null)}
          onContextMenu={(e) => {
            e.preventDefault();
            setMenu(null);
          }}
        >
          <div className="menu link-menu" role="menu" style={{ position: 'fixed', left: menu.left, top: menu.top }} onClick={(e) => e.stopPropagation()}>
            {menu.target.kind === 'local' ? (
              <>
                <div className="menu-heading">{menu.target.path.split(/[\\/]/).filter(Boolean).pop()}</div>
                <MenuItem
                  label="打开本地目录"
                  run={() => revealInExplorer((menu.target as { path: string }).path).catch((err) => show(`打开本地目录失败：${errorText(err)}`))}
                  close={() => setMenu(null)}
                />
                {previewable(menu.target.path) && (
                  <MenuItem label="在工作台预览" run={() => onPreviewFile!((menu.target as { path: string }).path)} close={() => setMenu(null)} />
                )}
                <hr className="menu-rule" />
                <MenuItem label="复制本地路径" run={() => void copy((menu.target as { path: string }).path, '已复制本地路径')} close={() => setMenu(null)} />
              </>
            ) : (
              <>
                <MenuItem
                  label="在浏览器中打开"
                  run={() => openExternal((menu.target as { url: string }).url).catch((err) => show(`打开链接失败：${errorText(err)}`))}
                  close={() => setMenu(null)}
                />
                <MenuItem label="复制链接地址" run={() => void copy((menu.target as { url: string }).url, '已复制链接地址')} close={() => setMenu(null)} />
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

function MenuItem({ label, run, close }: { label: string; run: () => void; close: () => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      className="menu-item"
      onClick={() => {
        close();
        run();
      }}
    >
      {label}
    </button>
  );
}

interface BubbleProps {
  msg: Message;
  onClick: (e: ReactMouseEvent) => void;
  onContext: (e: ReactMouseEvent) => void;
  onEnlarge: (src: string) => void;
}

function MessageBubble({ msg, onClick, onContext, onEnlarge }: BubbleProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const user = msg.role === 'user';
  const images = msg.images ?? [];
  return (
    <div className={user ? 'msg user' : 'msg assistant'} data-role={msg.role}>
      {user ? (
        <div className="msg-text">{msg.text}</div>
      ) : (
        <div className="msg-text pg-markdown" onClick={onClick} onContextMenu={onContext} dangerouslySetInnerHTML={{ __html: assistantHtml(msg.text) }} />
      )}
      {images.length > 0 && (
        <div className="msg-images">
          {images.map((src, i) => (
            <img key={i} src={src} alt="" className="msg-thumb" onClick={() => onEnlarge(src)} />
          ))}
        </div>
      )}
      <button
        type="button"
        className="link msg-copy"
        onClick={async () => {
          if (!(await copyText(msg.text))) return;
          setCopied(true);
          clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), 1400);
        }}
      >
        {copied ? '已复制' : '复制内容'}
      </button>
    </div>
  );
}
