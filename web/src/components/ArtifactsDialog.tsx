// The artifact files of one conversation: the list, a preview (Markdown
// with its images, text, images), and line annotations sent back to the
// session.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useCallback, useEffect, useRef, useState } from 'react';
import { artifactsList, artifactsRead, revealInExplorer } from '../api/commands';
import { errorText } from '../api/errors';
import type { FileContentPreview } from '../api/types';
import { annotate, annotationText, artifactImagePath, shortDateTime, sizeText, type Annotation } from '../model/records';
import { Dialog } from '../ui/Dialog';
import { keepLinkInWindow, randomId } from '../ui/common';

export interface SessionArtifact {
  path: string;
  relPath: string;
  name: string;
  kind: string;
  isScratch: boolean;
  requestFeedback: boolean;
  summary: string;
  updatedAt: number;
  size: number;
}

export interface ArtifactsDialogProps {
  sessionId: string;
  title: string;
  onSend?: (text: string) => void;
  onClose: () => void;
  embedded?: boolean;
  onExpand?: () => void;
}

type Mode = 'render' | 'annotate';

/** The diagram renderer, loaded on first use. */
export interface DiagramRenderer {
  initialize(config: { startOnLoad: boolean; securityLevel: 'strict'; theme: 'dark' | 'default' }): void;
  render(id: string, text: string): Promise<{ svg: string }>;
}

let loadRenderer: () => Promise<DiagramRenderer> = () => import('mermaid').then((m) => m.default as unknown as DiagramRenderer);
let renderer: Promise<DiagramRenderer> | null = null;

/** Replaces the renderer's loader (tests). */
export function setDiagramLoader(load: () => Promise<DiagramRenderer>): void {
  loadRenderer = load;
  renderer = null;
}

/**
 * Renders each "mermaid" code block under `root` into a sanitised SVG; a
 * failing diagram keeps its code block. Stops once `stopped` says so.
 */
export async function renderDiagrams(root: HTMLElement, stopped: () => boolean): Promise<void> {
  const blocks = [...root.querySelectorAll('pre > code.language-mermaid')];
  if (blocks.length === 0) return;
  renderer ??= loadRenderer().catch((err) => {
    renderer = null;
    throw err;
  });
  const r = await renderer;
  if (stopped()) return;
  r.initialize({ startOnLoad: false, securityLevel: 'strict', theme: document.documentElement.dataset.theme === 'dark' ? 'dark' : 'default' });
  const stamp = Date.now();
  for (const [i, code] of blocks.entries()) {
    if (stopped()) return;
    const id = `kovra-mmd-${stamp}-${i}`;
    try {
      const { svg } = await r.render(id, code.textContent ?? '');
      if (stopped()) return;
      const box = document.createElement('div');
      box.className = 'artifact-mermaid';
      box.innerHTML = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
      code.parentElement?.replaceWith(box);
    } catch {
      document.getElementById(`d${id}`)?.remove();
    }
  }
}

/** Artifact Markdown with the renderer's and the sanitiser's defaults. */
export const artifactHtml = (text: string) => DOMPurify.sanitize(marked.parse(text, { gfm: true, async: false }) as string);

export function ArtifactsDialog({ sessionId, title, onSend, onClose, embedded, onExpand }: ArtifactsDialogProps) {
  const [items, setItems] = useState<SessionArtifact[] | null>(null);
  const [error, setError] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [content, setContent] = useState<FileContentPreview | null>(null);
  const [readError, setReadError] = useState('');
  const [reading, setReading] = useState(false);
  const [mode, setMode] = useState<Mode>('render');
  const [notes, setNotes] = useState<Annotation[]>([]);
  const [editing, setEditing] = useState<{ lineNo: number; text: string } | null>(null);
  const listId = useRef(0);
  const readId = useRef(0);
  const htmlRef = useRef<HTMLDivElement>(null);

  const list = useCallback(() => {
    if (!sessionId) return;
    const id = ++listId.current;
    setError('');
    artifactsList(sessionId).then(
      (reply) => {
        if (id !== listId.current) return;
        const next = reply as SessionArtifact[];
        setItems(next);
        setSelected((sel) => (sel && next.some((a) => a.path === sel) ? sel : (next[0]?.path ?? null)));
      },
      (err) => {
        if (id !== listId.current) return;
        setItems([]);
        setError(errorText(err));
      },
    );
  }, [sessionId]);
  useEffect(() => {
    setItems(null);
    setNotes([]);
    setEditing(null);
    list();
  }, [list]);

  const item = items?.find((a) => a.path === selected) ?? null;
  useEffect(() => {
    if (!item) {
      setContent(null);
      return;
    }
    const id = ++readId.current;
    setReading(true);
    setReadError('');
    setEditing(null);
    if (item.kind === 'markdown') setMode('render');
    else if (item.kind === 'text') setMode('annotate');
    artifactsRead(item.path, sessionId).then(
      (c) => {
        if (id !== readId.current) return;
        setContent(c);
        setReading(false);
      },
      (err) => {
        if (id !== readId.current) return;
        setContent(null);
        setReadError(`读取失败：${errorText(err)}`);
        setReading(false);
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [item?.path, item?.updatedAt, sessionId]);

  // Images of rendered Markdown that name local files are read as artifacts.
  useEffect(() => {
    const root = htmlRef.current;
    if (!root || !item || content?.kind !== 'markdown' || mode !== 'render') return;
    let stopped = false;
    void renderDiagrams(root, () => stopped).catch(() => {});
    for (const img of root.querySelectorAll('img')) {
      const path = artifactImagePath(img.getAttribute('src') ?? '', item.path);
      if (!path) continue;
      artifactsRead(path, sessionId).then(
        (c) => {
          if (!stopped && c.kind === 'image') img.src = `data:${c.mime};base64,${c.content}`;
        },
        () => {},
      );
    }
    return () => {
      stopped = true;
    };
  }, [content, mode, item, sessionId]);

  if (!sessionId) {
    const text = <p className="pg-empty">当前会话尚未绑定 conversationId，待首次对话后自动关联产物目录</p>;
    return embedded ? text : <Dialog title={`会话产物 · ${title}`} width={980} onClose={onClose}>{text}</Dialog>;
  }

  const countOf = (rel: string) => notes.filter((n) => n.relPath === rel).length;
  const lines = content && (content.kind === 'markdown' || content.kind === 'text') ? content.content.split(/\r?\n/) : [];
  const save = (lineNo: number, comment: string) => {
    if (!item) return;
    setNotes((list) => annotate(list, { relPath: item.relPath, lineNo, lineText: lines[lineNo - 1] ?? '', comment }, randomId()));
    setEditing(null);
  };

  let view;
  if (!item) view = null;
  else if (reading) view = <p className="pg-note">加载产物内容中…</p>;
  else if (readError) view = <p className="pg-error">{readError}</p>;
  else if (!content) view = null;
  else if (content.kind === 'image')
    view = <img className="artifact-image" style={{ maxHeight: '62vh' }} alt={item.name} src={`data:${content.mime};base64,${content.content}`} />;
  else if (content.kind === 'toolarge') view = <p className="pg-note">文件超过预览体积上限，请点「打开位置」本地查看</p>;
  else if (content.kind === 'binary') view = <p className="pg-note">二进制文件不支持文本预览</p>;
  else if (content.kind === 'markdown' && mode === 'render')
    view = <div ref={htmlRef} className="pg-markdown" data-testid="artifact-markdown" onClick={keepLinkInWindow} dangerouslySetInnerHTML={{ __html: artifactHtml(content.content) }} />;
  else
    view = (
      <ol className="artifact-lines">
        {lines.map((line, i) => {
          const lineNo = i + 1;
          const note = notes.find((n) => n.relPath === item.relPath && n.lineNo === lineNo);
          return (
            <li key={i} className={note ? 'artifact-line noted' : 'artifact-line'}>
              <span
                className="artifact-line-text"
                title={onSend ? '点击添加/编辑批注' : undefined}
                onClick={() => onSend && setEditing({ lineNo, text: note?.comment ?? '' })}
              >
                <span className="pg-note">{lineNo}</span> {line}
              </span>
              {note && (
                <div className="artifact-note">
                  <span className="badge">已有批注</span> {note.comment}
                  <button type="button" className="link" onClick={() => save(lineNo, '')}>
                    删除
                  </button>
                </div>
              )}
              {editing?.lineNo === lineNo && (
                <div className="artifact-editor">
                  <textarea
                    className="input"
                    autoFocus
                    placeholder="写下对这一行的修改意见…"
                    value={editing.text}
                    onChange={(e) => setEditing({ lineNo, text: e.target.value })}
                    onKeyDown={(e) => {
                      if (e.key === 'Escape') {
                        e.stopPropagation();
                        setEditing(null);
                      } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                        e.preventDefault();
                        save(lineNo, editing.text);
                      }
                    }}
                  />
                  <button type="button" className="btn small primary" onClick={() => save(lineNo, editing.text)}>
                    {editing.text.trim() ? '保存批注 (Ctrl+Enter)' : '清除批注'}
                  </button>
                  <button type="button" className="btn small" onClick={() => setEditing(null)}>
                    取消
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ol>
    );

  const textual = item && (item.kind === 'markdown' || item.kind === 'text');
  const body = (
    <div className="artifacts-dialog" data-testid="session-artifacts">
      <div className="artifacts-list" style={{ width: 260 }}>
        {items === null ? (
          <p className="pg-note">扫描会话产物目录中…</p>
        ) : error ? (
          <p className="pg-error">{error}</p>
        ) : items.length === 0 ? (
          <p className="pg-empty">该会话目前没有生成的 Artifact 产物（计划书、报告、截图等会自动出现在此）</p>
        ) : (
          <>
            <h4>{`产物清单 · ${items.length} 项`}</h4>
            <ul>
              {items.map((a) => (
                <li key={a.path}>
                  <button type="button" className={a.path === selected ? 'link artifact-pick on' : 'link artifact-pick'} onClick={() => setSelected(a.path)}>
                    <span>{a.name}</span>
                    {a.isScratch && <span className="pg-badge">scratch</span>}
                    {a.requestFeedback && <span className="pg-badge">待评审</span>}
                    {countOf(a.relPath) > 0 && <span className="badge">{countOf(a.relPath)}</span>}
                    {a.summary && <span className="pg-note">{a.summary}</span>}
                    <span className="pg-note">{`${shortDateTime(a.updatedAt)} · ${sizeText(a.size)}`}</span>
                  </button>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
      <div className="artifacts-view">
        {item && (
          <div className="pg-toolbar">
            <strong>{item.relPath}</strong>
            <span className="pg-spacer" />
            {item.kind === 'markdown' && (
              <button type="button" className={mode === 'render' ? 'btn small on' : 'btn small'} onClick={() => setMode('render')}>
                渲染预览
              </button>
            )}
            {textual && (
              <button type="button" className={mode === 'annotate' ? 'btn small on' : 'btn small'} onClick={() => setMode('annotate')}>
                逐行批注
              </button>
            )}
            <button type="button" className="btn small" onClick={() => revealInExplorer(item.path).catch((err) => setReadError(errorText(err)))}>
              打开位置
            </button>
          </div>
        )}
        {view}
      </div>
    </div>
  );
  const footer = (
    <>
      <span className="pg-note">{notes.length ? `已收集 ${notes.length} 条批注` : onSend ? '逐行批注后可回传会话' : '只读预览模式'}</span>
      <span className="pg-spacer" />
      {embedded && onExpand && (
        <button type="button" className="btn small" onClick={onExpand}>
          大窗查看
        </button>
      )}
      <button type="button" className="btn small" onClick={list}>
        刷新
      </button>
      {onSend && (
        <>
          <button type="button" className="btn small" disabled={notes.length === 0} onClick={() => setNotes([])}>
            清空批注
          </button>
          <button
            type="button"
            className="btn primary small"
            disabled={notes.length === 0}
            onClick={() => {
              onSend(annotationText(notes));
              setNotes([]);
              onClose();
            }}
          >
            {`发送批注给 Antigravity（${notes.length}）`}
          </button>
        </>
      )}
    </>
  );
  if (embedded)
    return (
      <div className="artifacts-embedded">
        {body}
        <div className="pg-toolbar">{footer}</div>
      </div>
    );
  return (
    <Dialog title={`会话产物 · ${title}`} width={980} onClose={onClose} footer={footer}>
      {body}
    </Dialog>
  );
}
