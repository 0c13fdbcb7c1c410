// The review of a tab's uncommitted changes: the diff, a comment per line
// kept in local storage, sent back to the session as one prompt; for a
// worktree also merging its branch back or removing it.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { gitDiff, gitWorktreeMergeAndRemove, gitWorktreeRemove } from '../api/commands';
import { errorText } from '../api/errors';
import type { GitDiffFile, GitDiffLine, GitDiffResult } from '../api/types';
import { Dialog } from '../ui/Dialog';
import {
  REVIEW_CHANGED_EVENT,
  buildReviewPrompt,
  lineNumber,
  matches,
  migrateTabNotes,
  readAnnotations,
  reviewKey,
  saveAnnotations,
  staleAnnotations,
  staleText,
  storedDiffers,
  type ReviewAnnotation,
} from './changeReview';
import { randomId, useMounted } from '../ui/common';
import type { ChangeReviewEntryProps, SendMode } from './pageProps';

export interface ChangeReviewProps {
  /** The reviewed folder: the worktree of a worktree tab, else the project. */
  folder: string;
  title: string;
  mainRepoPath?: string | null;
  worktreeBranch?: string | null;
  tabId?: string | null;
  sessionId?: string | null;
  /** Absent for a read-only preview. */
  onSend?: (text: string, mode: SendMode) => void | Promise<void>;
  onWorktreeCleaned?: (text: string) => void;
  onClose: () => void;
  embedded?: boolean;
  onExpand?: () => void;
}

interface Editor {
  file: string;
  hunk: number;
  line: number;
  text: string;
}

type WorktreeAction = { kind: 'merge' | 'remove'; deleteBranch: boolean; force: boolean };

export function ChangeReview(props: ChangeReviewProps) {
  const { folder, title, mainRepoPath, worktreeBranch, tabId, sessionId, onSend, embedded } = props;
  const mounted = useMounted();
  const key = reviewKey(folder, tabId, sessionId);
  const [diff, setDiff] = useState<GitDiffResult | null>(null);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState(0);
  const [notes, setNotes] = useState<ReviewAnnotation[]>([]);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [sending, setSending] = useState(false);
  const [action, setAction] = useState<WorktreeAction | null>(null);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [error, setError] = useState('');
  const [diffError, setDiffError] = useState('');
  const request = useRef(0);
  const notesRef = useRef(notes);
  notesRef.current = notes;

  const reread = () => {
    const r = readAnnotations(key);
    if (r.ok) setNotes(r.notes);
    else setError(`无法读取本地批注：${r.error}`);
  };

  /** Loads the diff; resolves to it, or null when a newer load took over or it failed. */
  const loadDiff = async (): Promise<{ diff: GitDiffResult | null; error: string | null } | null> => {
    const n = ++request.current;
    setLoading(true);
    try {
      const d = await gitDiff(folder);
      if (!mounted.current || n !== request.current) return null;
      setDiff(d);
      setDiffError('');
      setSelected((i) => Math.min(i, Math.max(0, (d.files?.length ?? 0) - 1)));
      setLoading(false);
      return { diff: d, error: null };
    } catch (err) {
      if (!mounted.current || n !== request.current) return null;
      const text = errorText(err);
      setDiff(null);
      setDiffError(`读取差异失败：${text}`);
      setLoading(false);
      return { diff: null, error: text };
    }
  };

  useEffect(() => {
    setEditor(null);
    setError('');
    const r = tabId ? migrateTabNotes(folder, tabId, key) : readAnnotations(key);
    if (r.ok) setNotes(r.notes);
    else {
      setNotes([]);
      setError(`无法读取本地批注：${r.error}`);
    }
    void loadDiff();
  }, [key]);

  useEffect(() => {
    window.addEventListener(REVIEW_CHANGED_EVENT, reread);
    return () => window.removeEventListener(REVIEW_CHANGED_EVENT, reread);
  }, [key]);

  /** Stores the list; false with the error shown when the stored list moved. */
  const store = (next: ReviewAnnotation[]): boolean => {
    const failure = saveAnnotations(key, notesRef.current, next);
    if (failure) {
      setError(`批注未保存：${failure}`);
      return false;
    }
    setError('');
    setNotes(next);
    notesRef.current = next;
    return true;
  };

  const files = diff?.files ?? [];
  const file: GitDiffFile | undefined = files[selected];
  const stale = staleAnnotations(notes, diff);
  const canAnnotate = !!onSend && !sending;

  const noteFor = (f: GitDiffFile, l: GitDiffLine) => notes.find((a) => matches(a, f, l));

  const openEditor = (f: GitDiffFile, hunk: number, index: number, line: GitDiffLine) => {
    if (!canAnnotate || f.isBinary || lineNumber(line) <= 0 || editor) return;
    setEditor({ file: f.path, hunk, line: index, text: noteFor(f, line)?.comment ?? '' });
  };

  const saveEditor = () => {
    if (!editor) return;
    const f = files.find((x) => x.path === editor.file);
    const line = f?.hunks[editor.hunk]?.lines[editor.line];
    if (!f || !line) {
      setEditor(null);
      return;
    }
    const existing = noteFor(f, line);
    const text = editor.text;
    let next: ReviewAnnotation[];
    if (text.trim()) {
      next = existing
        ? notes.map((a) => (a.id === existing.id ? { ...a, comment: text } : a))
        : [...notes, { id: randomId(), file: f.path, lineKind: line.kind, lineNo: lineNumber(line), code: line.content, comment: text }];
    } else {
      if (!existing) {
        setEditor(null);
        return;
      }
      next = notes.filter((a) => a.id !== existing.id);
    }
    if (store(next)) setEditor(null);
  };

  const removeNote = (id: string) => void store(notes.filter((a) => a.id !== id));

  const send = async (mode: SendMode) => {
    if (!onSend) return;
    setSending(true);
    setError('');
    const shown = notesRef.current;
    try {
      const loaded = await loadDiff();
      if (!loaded || !mounted.current) return;
      if (loaded.error !== null || !loaded.diff) throw loaded.error ?? '仓库不可用';
      if (loaded.diff.error) throw loaded.diff.error;
      if (!loaded.diff.isGitRepo) throw '仓库不可用';
      if (staleAnnotations(shown, loaded.diff).length > 0) {
        setSelected(0);
        throw '改动已变化，请核对失效批注';
      }
      if (storedDiffers(key, shown)) throw '批注已变化，请重新核对';
      await onSend(buildReviewPrompt(shown), mode);
      if (mounted.current) props.onClose();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  const runAction = async () => {
    if (!action || !mainRepoPath) return;
    setRunning(true);
    setResult(null);
    const branch = worktreeBranch ?? '';
    try {
      const text =
        action.kind === 'merge'
          ? await gitWorktreeMergeAndRemove(mainRepoPath, folder, branch, action.deleteBranch, tabId ?? null)
          : await gitWorktreeRemove(mainRepoPath, folder, branch || null, action.force, action.deleteBranch && !!branch, tabId ?? null);
      if (!mounted.current) return;
      setResult({ ok: true, text });
      setRunning(false);
      setAction(null);
      props.onWorktreeCleaned?.(text);
      props.onClose();
    } catch (err) {
      if (!mounted.current) return;
      setResult({ ok: false, text: errorText(err) });
      setRunning(false);
    }
  };

  const editing = editor !== null;
  const sendBlocked = loading || sending || editing || running || notes.length === 0 || stale.length > 0 || !diff?.isGitRepo || !!diff?.error || !!diffError;
  const isWorktree = !!mainRepoPath && worktreeBranch !== undefined && worktreeBranch !== null;
  const totals = files.reduce((t, f) => ({ added: t.added + f.added, deleted: t.deleted + f.deleted }), { added: 0, deleted: 0 });

  let state: ReactNode = null;
  if (loading && !diff) state = <p className="pg-empty">读取改动中…</p>;
  else if (diffError) state = <p className="pg-error">{diffError}</p>;
  else if (diff?.error) state = <p className="pg-error">{`无法读取改动：${diff.error}`}</p>;
  else if (diff && !diff.isGitRepo) state = <p className="pg-empty">该项目不是 git 仓库，改动评审需要 git 环境</p>;
  else if (diff && files.length === 0) state = <p className="pg-empty">{`工作区干净，没有未提交的改动${diff.noHead ? '（仓库还没有任何提交）' : ''}`}</p>;

  const lineRow = (f: GitDiffFile, hi: number, li: number, line: GitDiffLine) => {
    const note = noteFor(f, line);
    const open = editor && editor.file === f.path && editor.hunk === hi && editor.line === li;
    const clickable = canAnnotate && !f.isBinary && lineNumber(line) > 0 && !editing;
    return (
      <div key={`${hi}:${li}`}>
        <div
          className={`cr-line ${line.kind}${clickable ? ' clickable' : ''}`}
          title={clickable ? '点击添加/编辑评审意见' : undefined}
          data-testid={`line-${line.kind}-${lineNumber(line)}`}
          onClick={() => openEditor(f, hi, li, line)}
        >
          <span className="cr-no">{line.oldLine ?? ''}</span>
          <span className="cr-no">{line.newLine ?? ''}</span>
          <span>{line.kind === 'add' ? '+' : line.kind === 'del' ? '-' : ' '}</span>
          <span>{line.content}</span>
          {note && (
            <span className="pg-badge accent" style={{ marginLeft: 8 }}>
              已有批注
            </span>
          )}
        </div>
        {open && editor && (
          <div className="cr-editor">
            <textarea
              className="input"
              rows={3}
              autoFocus
              placeholder="写下对这一行的评审意见…"
              value={editor.text}
              onChange={(e) => setEditor({ ...editor, text: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  saveEditor();
                } else if (e.key === 'Escape' && embedded) {
                  e.preventDefault();
                  e.stopPropagation();
                  setEditor(null);
                }
              }}
            />
            <div className="pg-toolbar">
              <button type="button" className="btn small primary" onClick={saveEditor}>
                {editor.text.trim() ? '保存批注 (Ctrl+Enter)' : '清除批注'}
              </button>
              <button type="button" className="btn small" onClick={() => setEditor(null)}>
                取消
              </button>
            </div>
          </div>
        )}
        {note && !open && (
          <div className="cr-note" onClick={() => canAnnotate && !editing && openEditor(f, hi, li, line)}>
            {note.comment}
            {onSend && (
              <button
                type="button"
                className="btn ghost small"
                disabled={editing || sending}
                onClick={(e) => {
                  e.stopPropagation();
                  removeNote(note.id);
                }}
              >
                删除
              </button>
            )}
          </div>
        )}
      </div>
    );
  };

  const content = (
    <div className="cr-root" data-testid="change-review">
      {isWorktree && (
        <div className="cr-bar">
          <span>{`Worktree · ${worktreeBranch || 'detached'}`}</span>
          <span className="pg-note pg-mono">{folder}</span>
          <span className="pg-spacer" />
          {worktreeBranch && (
            <button type="button" className="btn small" disabled={running} onClick={() => setAction({ kind: 'merge', deleteBranch: true, force: false })}>
              合并回主分支并清理
            </button>
          )}
          <button type="button" className="btn small danger" disabled={running} onClick={() => setAction({ kind: 'remove', deleteBranch: false, force: false })}>
            移除 Worktree
          </button>
          {result && <span className={result.ok ? 'pg-ok' : 'pg-error'}>{result.text}</span>}
        </div>
      )}
      {error && (
        <p className="pg-error" role="alert">
          {error}
        </p>
      )}
      {stale.length > 0 && (
        <details className="cr-stale" open data-testid="stale-notes">
          <summary>{`有 ${stale.length} 条批注无法匹配当前改动，请删除或在对应行重新批注后删除旧记录`}</summary>
          {stale.map((a) => (
            <div key={a.id} className="pg-toolbar">
              <span className="pg-mono">{staleText(a)}</span>
              {onSend && (
                <button type="button" className="btn small" disabled={editing || sending} onClick={() => removeNote(a.id)}>
                  删除
                </button>
              )}
            </div>
          ))}
        </details>
      )}
      {state ?? (
        <div className="cr-main">
          <div className="cr-files">
            <div className="pg-note" style={{ padding: '4px 8px' }}>{`${files.length} 个文件 · +${totals.added} / -${totals.deleted}`}</div>
            {files.map((f, i) => (
              <div
                key={f.path}
                className={i === selected ? 'cr-file on' : 'cr-file'}
                title={f.oldPath && f.oldPath !== f.path ? `${f.oldPath} → ${f.path}` : f.path}
                onClick={() => !editing && setSelected(i)}
              >
                <span style={{ flex: 1 }}>{f.path}</span>
                {f.isNew && <span className="pg-badge ok">新</span>}
                {f.isDeleted && <span className="pg-badge danger">删</span>}
                {f.isBinary && <span className="pg-badge">二进制</span>}
                {f.truncated && <span className="pg-badge warn">截断</span>}
                <span className="pg-note">{`+${f.added} -${f.deleted}`}</span>
              </div>
            ))}
          </div>
          <div className="cr-diff" data-testid="diff">
            {file &&
              (file.isBinary ? (
                <p className="pg-empty">二进制文件不展示内容</p>
              ) : (
                <>
                  {file.hunks.map((h, hi) => (
                    <div key={hi}>
                      <div className="cr-hunk-head">{h.header}</div>
                      {h.lines.map((l, li) => lineRow(file, hi, li, l))}
                    </div>
                  ))}
                  {file.truncated && <p className="pg-note">文件改动过大，仅展示前半部分</p>}
                </>
              ))}
          </div>
        </div>
      )}
      <div className="cr-footer">
        <span className="pg-note" data-testid="review-hint">
          {editing ? '请先保存或取消当前批注' : onSend ? (notes.length > 0 ? `本地保存 ${notes.length} 条` : '点击代码行添加批注') : '只读预览模式'}
        </span>
        <span className="pg-spacer" />
        {embedded && (
          <button type="button" className="btn small" disabled={editing || sending} onClick={props.onExpand}>
            大窗查看
          </button>
        )}
        <button type="button" className="btn small" disabled={loading || sending || editing} onClick={() => void loadDiff()}>
          刷新
        </button>
        {onSend && (
          <>
            <button type="button" className="btn small" disabled={editing || sending || notes.length === 0} onClick={() => void store([])}>
              清空批注
            </button>
            <button type="button" className="btn small" disabled={sendBlocked} onClick={() => void send('queue')}>
              加入队列
            </button>
            <button type="button" className="btn small primary" disabled={sendBlocked} onClick={() => void send('draft')}>
              填入会话草稿
            </button>
          </>
        )}
      </div>
      {action && (
        <Dialog
          title={action.kind === 'merge' ? '合并 Worktree 分支并清理' : '移除 Worktree'}
          width={460}
          onClose={() => !running && setAction(null)}
          footer={
            <>
              <button type="button" className="btn" disabled={running} onClick={() => setAction(null)}>
                取消
              </button>
              <button type="button" className={action.kind === 'merge' ? 'btn primary' : 'btn danger'} disabled={running} onClick={() => void runAction()}>
                {running ? '执行中…' : action.kind === 'merge' ? '确认合并并清理' : '确认移除'}
              </button>
            </>
          }
        >
          <div className="pg-form">
            <p>
              {action.kind === 'merge'
                ? `将在主仓库中合并分支「${worktreeBranch}」，合并成功后自动移除目录「${folder}」。合并前需保证 Worktree 与主仓库工作区均为干净状态（如遇冲突会自动中止）。`
                : `将移除 Worktree 目录「${folder}」。如关联终端会话仍在占用该目录，请先关闭会话。`}
            </p>
            {(action.kind === 'merge' || worktreeBranch) && (
              <label className="pg-check">
                <input type="checkbox" checked={action.deleteBranch} disabled={running} onChange={(e) => setAction({ ...action, deleteBranch: e.target.checked })} />
                {`同时删除分支「${worktreeBranch}」`}
              </label>
            )}
            {action.kind === 'remove' && (
              <label className="pg-check">
                <input type="checkbox" checked={action.force} disabled={running} onChange={(e) => setAction({ ...action, force: e.target.checked })} />
                强制移除（丢弃未提交改动，不可撤销）
              </label>
            )}
            {result && !result.ok && (
              <p className="pg-error" role="alert">
                {result.text}
              </p>
            )}
          </div>
        </Dialog>
      )}
    </div>
  );

  if (embedded) return content;
  return (
    <Dialog title={`改动评审 · ${title}`} width={960} onClose={props.onClose}>
      <div style={{ height: '70vh' }}>{content}</div>
    </Dialog>
  );
}

/** The review as the shell shows it: the review's own properties are passed through. */
export function ChangeReviewEntry(props: ChangeReviewEntryProps) {
  const folder = props.folder ?? props.projectPath;
  if (!folder) return null;
  return <ChangeReview {...props} folder={folder} title={props.title ?? ''} onClose={props.onClose ?? (() => {})} />;
}

export default ChangeReview;
