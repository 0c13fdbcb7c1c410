// A project's resumable conversations: search, the clean-up filter, batch
// deletion, export, renaming, the record dialog, and the project's active
// git worktrees.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { compactSessions, deleteSession, exportSession, gitWorktreeList, listSessions, renameSession } from '../api/commands';
import { errorText } from '../api/errors';
import type { SessionSummary, WorktreeInfo } from '../api/types';
import { saveDialog } from '../bridge/framework';
import type { ShellModel } from '../model/model';
import {
  batchDeleteMessage,
  batchDeleteNotice,
  cleanupHit,
  dateTimeText,
  DEFAULT_CLEANUP,
  displayTitle,
  exportFileName,
  filterCounts,
  grouped,
  SHALLOW_TOKENS,
  sizeText,
  type CleanupFilter,
} from '../model/records';
import { MessageSlot } from '../ui/common';
import { ConfirmDialog, Dialog } from '../ui/Dialog';
import { ChangeReview } from './ChangeReview';
import { SessionRecordDialog } from './SessionRecordDialog';

export interface SessionHistoryPageProps {
  model: ShellModel;
  projectPath: string;
  onNewSession: () => void;
  onLaunchInWorktree: (worktree: { path: string; branch: string }) => void;
}

export function SessionHistoryPage({ model, projectPath, onNewSession, onLaunchInWorktree }: SessionHistoryPageProps) {
  const config = model.config;
  const overrides = config?.titleOverrides;
  const merge = !!config?.settings.mergeAppSessions;
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [worktrees, setWorktrees] = useState<WorktreeInfo[]>([]);
  const [worktreeError, setWorktreeError] = useState('');
  const [query, setQuery] = useState('');
  const [panel, setPanel] = useState(false);
  const [filter, setFilter] = useState<CleanupFilter>(DEFAULT_CLEANUP);
  const [applied, setApplied] = useState(false);
  const [batch, setBatch] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [notice, setNotice] = useState('');
  const [compacting, setCompacting] = useState(false);
  const [record, setRecord] = useState<SessionSummary | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [deleting, setDeleting] = useState<SessionSummary[] | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [review, setReview] = useState<WorktreeInfo | null>(null);
  const loadId = useRef(0);

  const tabs = model.tabs.filter((t) => t.projectPath === projectPath);
  const running = useMemo(
    () => new Set(tabs.filter((t) => t.sessionId && !t.ptyDead && t.status !== 'exited').map((t) => t.sessionId)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [tabs.map((t) => `${t.sessionId}:${t.status}:${t.ptyDead}`).join('|')],
  );

  const load = useCallback(() => {
    const id = ++loadId.current;
    listSessions(projectPath).then(
      (list) => {
        if (id !== loadId.current) return;
        setSessions(list);
        setSelected((sel) => new Set([...sel].filter((s) => list.some((r) => r.id === s))));
      },
      () => id === loadId.current && setSessions([]),
    );
    gitWorktreeList(projectPath).then(
      (r) => {
        if (id !== loadId.current) return;
        setWorktrees(r.worktrees ?? []);
        setWorktreeError(r.error ?? '');
      },
      (err) => {
        if (id !== loadId.current) return;
        setWorktrees([]);
        setWorktreeError(errorText(err));
      },
    );
  }, [projectPath]);
  useEffect(load, [load, merge]);

  const now = Date.now();
  const listed = sessions.filter((s) => s.source === 'cli' && s.resumable);
  const title = (s: SessionSummary) => displayTitle(overrides, s.id, s.title);
  const q = query.trim().toLowerCase();
  const filtering = applied && filterCounts(filter, now);
  const shown = listed.filter((s) => (!q || title(s).toLowerCase().includes(q)) && (!filtering || cleanupHit(s, filter, now, running)));
  const selectable = (s: SessionSummary) => s.resumable && !running.has(s.id);
  const selectableShown = shown.filter(selectable);

  const doDelete = async (list: SessionSummary[]) => {
    setDeleteBusy(true);
    if (list.length === 1) {
      try {
        await deleteSession(projectPath, list[0].id);
        setSessions((all) => all.filter((s) => s.id !== list[0].id));
        setSelected((sel) => new Set([...sel].filter((id) => id !== list[0].id)));
      } catch (err) {
        setNotice(`删除失败：${errorText(err)}`);
      }
    } else {
      const failures: string[] = [];
      for (const s of list) {
        try {
          await deleteSession(projectPath, s.id);
        } catch (err) {
          failures.push(`${s.id}: ${errorText(err)}`);
        }
      }
      setSelected(new Set());
      setNotice(batchDeleteNotice(list.length, failures));
    }
    setDeleteBusy(false);
    setDeleting(null);
    load();
  };

  const doExport = async (s: SessionSummary) => {
    try {
      const dest = await saveDialog({ title: '导出会话为 Markdown', defaultPath: exportFileName(title(s)), filters: [{ name: 'Markdown', extensions: ['md'] }] });
      if (!dest) return;
      await exportSession(projectPath, s.id, title(s), dest);
    } catch (err) {
      setNotice(errorText(err));
    }
  };

  const liveTab = (id: string) => tabs.find((t) => t.sessionId === id && !t.ptyDead && t.status !== 'exited');
  const nonMain = worktrees.filter((w) => !w.isMain);

  let empty = '';
  if (shown.length === 0) empty = listed.length === 0 ? '该项目还没有可恢复的会话' : filtering ? '没有命中清理规则的会话' : '没有匹配的会话';

  return (
    <section className="history-page" data-testid="project-home">
      <div className="pg-toolbar">
        <h2>历史会话</h2>
        <span className="pg-spacer" />
        <button type="button" className="btn primary small" onClick={onNewSession}>
          新建会话
        </button>
        <button type="button" className="btn small" title="刷新列表" onClick={load}>
          刷新
        </button>
      </div>
      <p className="pg-note">{projectPath}</p>
      <div className="pg-toolbar">
        <input className="input" aria-label="搜索会话标题" placeholder="搜索会话标题…" value={query} onChange={(e) => setQuery(e.target.value)} />
        {query && (
          <button type="button" className="btn small" onClick={() => setQuery('')}>
            清除搜索
          </button>
        )}
        <button type="button" className={panel ? 'btn small on' : 'btn small'} onClick={() => setPanel((v) => !v)}>
          会话维护
        </button>
        {filtering && <span className="badge">筛选中</span>}
        <button
          type="button"
          className="btn small"
          onClick={() => {
            setBatch((v) => !v);
            setSelected(new Set());
          }}
        >
          {batch ? '退出批量选择' : '批量选择'}
        </button>
        <span className="pg-note" data-testid="history-count">
          {q || filtering ? `显示 ${shown.length} / ${listed.length} 个会话` : `${listed.length} 个会话`}
        </span>
      </div>
      {panel && (
        <fieldset className="history-cleanup">
          <legend>清理筛选</legend>
          <label>
            未活动超过
            <input className="input small" type="number" min={0} value={filter.inactiveDays} onChange={(e) => setFilter({ ...filter, inactiveDays: Math.max(0, Number(e.target.value) || 0) })} />
            天（0 关闭）
          </label>
          <label>
            <input type="checkbox" checked={filter.shallow} onChange={(e) => setFilter({ ...filter, shallow: e.target.checked })} />
            浅交互，调用次数 ≤
            <input className="input small" type="number" min={0} value={filter.shallowCalls} onChange={(e) => setFilter({ ...filter, shallowCalls: Math.max(0, Number(e.target.value) || 0) })} />
            <span className="pg-note">{`（Token>${grouped(SHALLOW_TOKENS)} 或体积>1MB 不命中）`}</span>
          </label>
          <label>
            <input type="checkbox" checked={filter.empty} onChange={(e) => setFilter({ ...filter, empty: e.target.checked })} />
            空会话
          </label>
          <label>
            组合
            <select className="select small" value={filter.all ? 'all' : 'any'} onChange={(e) => setFilter({ ...filter, all: e.target.value === 'all' })}>
              <option value="any">任一</option>
              <option value="all">同时</option>
            </select>
          </label>
          <div className="pg-toolbar">
            <button
              type="button"
              className="btn small"
              onClick={() => {
                setApplied(true);
                setBatch(true);
              }}
            >
              应用筛选
            </button>
            <button
              type="button"
              className="btn small"
              onClick={() => {
                setApplied(false);
                setSelected(new Set());
              }}
            >
              清除筛选
            </button>
            <button type="button" className="btn small" onClick={() => filtering && setSelected(new Set(shown.filter(selectable).map((s) => s.id)))}>
              全选当前命中
            </button>
            <span className="pg-note">运行中的会话不会出现在清理结果里。</span>
            <button
              type="button"
              className="btn small"
              disabled={compacting}
              onClick={async () => {
                setCompacting(true);
                try {
                  const reply = (await compactSessions()).trim();
                  setNotice(reply || '闲置会话库压缩完成');
                } catch (err) {
                  setNotice(`压缩失败：${errorText(err)}`);
                }
                setCompacting(false);
                load();
              }}
            >
              {compacting ? '压缩中…' : '压缩闲置库'}
            </button>
          </div>
        </fieldset>
      )}
      <MessageSlot text={notice} className="pg-note" />
      {batch && (
        <div className="pg-toolbar">
          <label>
            <input
              type="checkbox"
              checked={selectableShown.length > 0 && selectableShown.every((s) => selected.has(s.id))}
              onChange={(e) => setSelected(e.target.checked ? new Set(selectableShown.map((s) => s.id)) : new Set())}
            />
            {`全选当前列表可删项（${selectableShown.length}）`}
          </label>
          {selected.size > 0 && (
            <>
              <span>{`已选 ${selected.size} 个`}</span>
              <button type="button" className="btn danger small" onClick={() => setDeleting(listed.filter((s) => selected.has(s.id)))}>
                删除所选
              </button>
              <button type="button" className="btn small" onClick={() => setSelected(new Set())}>
                取消选择
              </button>
            </>
          )}
        </div>
      )}
      {empty ? (
        <div className="pg-empty">
          {empty}
          {listed.length === 0 && (
            <button type="button" className="btn small" onClick={onNewSession}>
              新建会话
            </button>
          )}
        </div>
      ) : (
        <ul className="history-list" data-testid="history-list">
          {shown.map((s) => {
            const isRunning = running.has(s.id);
            const can = selectable(s);
            return (
              <li key={s.id} className="history-row">
                <div className="history-head">
                  {batch && (
                    <input
                      type="checkbox"
                      aria-label={`选择 ${title(s)}`}
                      disabled={!can}
                      title={can ? '选中后可批量删除' : '运行中的会话不可选'}
                      checked={selected.has(s.id)}
                      onChange={(e) =>
                        setSelected((sel) => {
                          const next = new Set(sel);
                          if (e.target.checked) next.add(s.id);
                          else next.delete(s.id);
                          return next;
                        })
                      }
                    />
                  )}
                  <span className="history-title">{title(s)}</span>
                  {isRunning && <span className="badge ok">运行中</span>}
                  {s.empty && <span className="badge">空</span>}
                  <span className="pg-note">{`最近活动 ${dateTimeText(s.mtime)}`}</span>
                  <span className="pg-spacer" />
                  <button type="button" className="btn small" onClick={() => setRecord(s)}>
                    预览
                  </button>
                  <button type="button" className="btn small" title="通过 agy --resume 恢复此会话" onClick={() => model.setResumeFor(projectPath, s.id, title(s))}>
                    继续会话
                  </button>
                </div>
                <details className="history-details">
                  <summary>详情</summary>
                  <div className="pg-note">{`大小 ${sizeText(s.size)} · 调用 ${grouped(s.modelCallCount ?? 0)} · Token ${grouped(s.totalTokens ?? 0)}`}</div>
                  <div className="pg-note">{`会话 ID ${s.id}`}</div>
                  <div className="pg-toolbar">
                    <button type="button" className="btn small" onClick={() => void doExport(s)}>
                      导出 Markdown
                    </button>
                    <button type="button" className="btn small" onClick={() => setRenaming({ id: s.id, title: title(s) })}>
                      重命名
                    </button>
                    {can && (
                      <button type="button" className="btn danger small" onClick={() => setDeleting([s])}>
                        删除会话
                      </button>
                    )}
                  </div>
                </details>
              </li>
            );
          })}
        </ul>
      )}
      {nonMain.length > 0 && (
        <section className="history-worktrees">
          <h3>{`活跃 Git Worktree 隔离工作区（${nonMain.length}）`}</h3>
          <ul>
            {nonMain.map((w) => {
              const mark = model.worktreeUnread[w.path];
              const hot = model.tabs.some(
                (t) => t.worktreePath === w.path && (t.unread || t.status === 'attention' || (t.status === 'exited' && !!t.exitCode)),
              );
              const label = w.branch || 'detached';
              return (
                <li key={w.path} className="history-row">
                  <span className={`status-dot ${hot ? 'attention' : mark ? 'unread' : 'idle'}`} title={mark?.reason ?? '有新活动'} aria-hidden="true" />
                  <span>{label}</span>
                  <span className="pg-note">{w.head}</span>
                  {w.dirty && <span className="badge warn">有未提交改动</span>}
                  {mark && !hot && <span className="pg-note">{mark.reason}</span>}
                  <span className="pg-note">{w.path}</span>
                  <button
                    type="button"
                    className="btn small"
                    title="在此 Worktree 目录下新建会话"
                    onClick={() => {
                      model.acknowledgeWorktree(w.path);
                      onLaunchInWorktree({ path: w.path, branch: w.branch });
                    }}
                  >
                    新建会话
                  </button>
                  <button
                    type="button"
                    className="btn small"
                    title="查看改动、合回主分支或清理 Worktree"
                    onClick={() => {
                      model.acknowledgeWorktree(w.path);
                      setReview(w);
                    }}
                  >
                    评审 / 清理
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {worktreeError && <p className="pg-error">{`读取 Git Worktree 列表失败：${worktreeError}`}</p>}
      {record &&
        (() => {
          const live = liveTab(record.id);
          const resumable = record.resumable;
          return (
            <SessionRecordDialog
              projectPath={projectPath}
              sessionId={record.id}
              title={title(record)}
              isActiveSession={!!live}
              canSendNow={!!live && live.status === 'idle' && model.queue.queue(live.id).length === 0}
              onPreviewFile={(p) => model.openFilePreview(projectPath, p)}
              onResume={
                resumable
                  ? () => {
                      setRecord(null);
                      model.setResumeFor(projectPath, record.id, title(record));
                    }
                  : undefined
              }
              onSend={resumable ? (text, mode) => model.sendFromRecord(projectPath, record.id, title(record), text, mode) : undefined}
              onClose={() => setRecord(null)}
            />
          );
        })()}
      {renaming && (
        <RenameDialog
          title={renaming.title}
          onCancel={() => setRenaming(null)}
          onSave={async (text) => {
            model.setConfig(await renameSession(renaming.id, text));
            setRenaming(null);
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={deleting.length === 1 ? '删除会话' : '批量删除会话'}
          message={
            deleting.length === 1
              ? `将通过 agy conversations clean 永久清理会话及其子代理记录：\n${title(deleting[0])}\n\n正在活跃运行的会话会被自动跳过，此操作不可恢复。`
              : batchDeleteMessage(deleting.map(title))
          }
          confirmText={deleteBusy ? '删除中…' : deleting.length === 1 ? '删除' : `删除 ${deleting.length} 个`}
          danger
          onCancel={() => !deleteBusy && setDeleting(null)}
          onConfirm={() => !deleteBusy && void doDelete(deleting)}
        />
      )}
      {review && (
        <ChangeReview
          folder={review.path}
          title={`Worktree · ${review.branch || review.head}`}
          mainRepoPath={projectPath}
          worktreeBranch={review.branch}
          onWorktreeCleaned={(text) => {
            setNotice(text);
            load();
          }}
          onClose={() => setReview(null)}
        />
      )}
    </section>
  );
}

export interface RenameDialogProps {
  title: string;
  onCancel: () => void;
  onSave: (title: string) => Promise<void>;
}

/** "重命名会话": a GUI-only title; failures keep the dialog open. */
export function RenameDialog({ title, onCancel, onSave }: RenameDialogProps) {
  const [text, setText] = useState(title);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  return (
    <Dialog
      title="重命名会话"
      width={460}
      onClose={onCancel}
      footer={
        <>
          <button type="button" className="btn" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            className="btn primary"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              try {
                await onSave(text);
              } catch (err) {
                setError(errorText(err));
                setBusy(false);
              }
            }}
          >
            保存
          </button>
        </>
      }
    >
      <p className="pg-note">重命名仅影响 GUI 显示，不修改底层会话记录。清空则恢复原始标题。</p>
      <input className="input" aria-label="会话标题" autoFocus value={text} onChange={(e) => setText(e.target.value)} />
      {error && <p className="pg-error">{error}</p>}
    </Dialog>
  );
}

export const SessionHistoryEntry = SessionHistoryPage;
