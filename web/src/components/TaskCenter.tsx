// The scheduled tasks of every project: list and filter them, edit, copy,
// pause, delete and run them at once, and follow their runs in the history,
// where a pending delivery run is checked and approved or cancelled.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import {
  expertsList,
  schedulerApprove,
  schedulerCancel,
  schedulerDelete,
  schedulerList,
  schedulerPause,
  schedulerPreview,
  schedulerRun,
  schedulerSave,
} from '../api/commands';
import { errorText } from '../api/errors';
import { onSchedulerChanged } from '../api/events';
import { ListenerScope } from '../api/listeners';
import { TASK_CENTER_TIMING } from '../api/refresh';
import { MODEL_FIELDS } from '../model/delivery';
import {
  activeRun,
  copyTask,
  deliveryFormOf,
  expertWorkDir,
  filtersSet,
  graceFrom,
  historyRuns,
  NO_FILTERS,
  newTask,
  observationLine,
  observe,
  PREVIEW_PASSED,
  projectFilterOptions,
  projectOf,
  runDeviation,
  runStatusLabel,
  SCHEDULE_KINDS,
  scheduleLine,
  STATE_FILTERS,
  taskMatches,
  taskStateLabel,
  taskToSave,
  timeText,
  WEEKDAYS,
  withScheduleKind,
  type DeliveryForm,
  type Expert,
  type ProjectRef,
  type ScheduledRun,
  type ScheduledTask,
  type SchedulerList,
  type TaskFilters,
  type TaskRequest,
  type UnreadableRun,
  type UnreadableTask,
} from '../model/tasks';
import { Badge, MessageSlot, randomId, TwoWay, useMounted } from '../ui/common';
import { FlagChecklist, useKnownFlags } from './DangerFlags';
import type { TaskCenterEntryProps } from './pageProps';
import './taskCenter.css';

export interface TaskCenterProps {
  projects: ProjectRef[];
  runId?: string;
  onDelivery: (projectPath: string, deliveryId: string) => void;
}

interface EditorState {
  task: ScheduledTask;
  copied: boolean;
  /** A new number for every opening, so that the form starts afresh. */
  key: number;
}

interface RunRequest {
  id: string;
  version: number;
  requestId: string;
}

/** A danger line; `reserved` keeps its place while it is empty. */
function Line({ text, testId, alert, reserved }: { text: string; testId: string; alert?: boolean; reserved?: boolean }) {
  if (reserved) return <MessageSlot text={text} tone="danger" className="pg-message" testId={testId} />;
  if (!text) return null;
  return (
    <p className="pg-error" role={alert ? 'alert' : undefined} data-testid={testId}>
      {text}
    </p>
  );
}

function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="pg-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

/** A date or time field whose value is set once, when it mounts: rewriting it
 * while the user types resets the browser's digit entry (1 then 4 gives 04). */
function DateTimeInput({ id, type, value, onChange }: { id: string; type: string; value: string; onChange: (value: string) => void }) {
  const [initial] = useState(value);
  return <input id={id} className="input" type={type} defaultValue={initial} onChange={(e) => onChange(e.target.value)} />;
}

export function TaskCenter({ projects, runId, onDelivery }: TaskCenterProps) {
  const [list, setList] = useState<SchedulerList | null>(null);
  const [loadError, setLoadError] = useState('');
  const [actionError, setActionError] = useState('');
  const [busy, setBusy] = useState(false);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [filters, setFilters] = useState<TaskFilters>(NO_FILTERS);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [history, setHistory] = useState(false);
  const [selectedRun, setSelectedRun] = useState('');
  const [historyTask, setHistoryTask] = useState('');
  const [lastRun, setLastRun] = useState<RunRequest | null>(null);
  const busyRef = useRef(false);
  const alive = useMounted();
  const loadSeq = useRef(0);
  const editorSeq = useRef(0);
  const pageRef = useRef<HTMLDivElement>(null);

  // Only the newest load lands; a failure keeps what was loaded before.
  const load = useCallback(async () => {
    const n = ++loadSeq.current;
    const current = () => alive.current && n === loadSeq.current;
    try {
      const reply = (await schedulerList()) as SchedulerList;
      if (!current()) return;
      setList(reply);
      setLoadError('');
    } catch (err) {
      if (current()) setLoadError(`读取失败　${errorText(err)}`);
    }
  }, []);

  // Pushes reload the list; without them it is polled.
  useEffect(() => {
    void load();
    const scope = new ListenerScope();
    let timer: ReturnType<typeof setInterval> | null = null;
    scope.add(onSchedulerChanged(() => void load())).then(
      (kept) => {
        if (kept) void load();
      },
      () => {
        if (!scope.isClosed) timer = setInterval(() => void load(), TASK_CENTER_TIMING.fallbackIntervalMs);
      },
    );
    return () => {
      loadSeq.current++;
      scope.close();
      if (timer !== null) clearInterval(timer);
    };
  }, [load]);

  const toTop = () => {
    if (pageRef.current) pageRef.current.scrollTop = 0;
  };

  /** One action at a time; its failure goes to the action line, and the list is reloaded in any case. */
  const act = async (step: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setActionError('');
    try {
      await step();
    } catch (err) {
      if (alive.current) {
        setActionError(errorText(err));
        toTop();
      }
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
      void load();
    }
  };

  const openRun = (id: string, taskFilter = '') => {
    setEditor(null);
    setDeleting(null);
    setHistory(true);
    setHistoryTask(taskFilter);
    setSelectedRun(id);
    toTop();
  };

  useEffect(() => {
    if (runId) openRun(runId);
  }, [runId]);

  const edit = (task: ScheduledTask, copied = false) => {
    setDeleting(null);
    setEditor({ task, copied, key: ++editorSeq.current });
  };

  const runNow = (task: ScheduledTask, requestId: string) =>
    void act(async () => {
      setLastRun({ id: task.id, version: task.version, requestId });
      const id = await schedulerRun(task.id, requestId);
      setLastRun(null);
      openRun(id);
    });

  const save = (task: ScheduledTask) =>
    void act(async () => {
      await schedulerSave(task);
      if (!task.id) setFilters(NO_FILTERS);
      setEditor(null);
      setHistory(false);
    });

  const registered = (path: string) => !!projectOf(projects, path);
  const tasks = list?.tasks ?? [];
  const runs = list?.runs ?? [];
  const unreadable = list?.unreadableTasks ?? [];
  const unreadableRuns = list?.unreadableRuns ?? [];
  const pendingRuns = runs.filter((r) => r.status === 'pending').length;
  const canCreate = !busy && !editor && projects.length > 0;
  const createTask = () => edit(newTask(projects[0].path));

  const head = (
    <>
      <div className="tc-head">
        <h1 className="pg-title">任务中心</h1>
        <span className="pg-spacer" />
        <button type="button" className="btn small" onClick={() => void load()}>
          刷新
        </button>
        <button type="button" className="btn small primary" disabled={!canCreate} onClick={createTask}>
          新建任务
        </button>
      </div>
      <p className="pg-lead">仅桌面端运行期间触发。睡眠或退出错过的计划默认跳过；可设置宽限分钟内补跑最近一次。启动失败可最多再试两次。</p>
      {projects.length === 0 && <p className="pg-note">请先添加项目。</p>}
      <Line text={loadError} testId="tasks-load-error" />
      <Line text={actionError} testId="tasks-action-error" alert reserved />
    </>
  );

  let body: ReactNode;
  if (editor) {
    body = (
      <TaskEditor
        key={editor.key}
        initial={editor.task}
        copied={editor.copied}
        projects={projects}
        busy={busy}
        onSave={save}
        onCancel={() => setEditor(null)}
      />
    );
  } else if (!list) {
    body = <p className="pg-note">正在加载任务…</p>;
  } else {
    const shown = tasks.filter((t) => taskMatches(t, filters, runs, projects));
    const unreadableList = unreadable.map((row, i) => (
      <UnreadableTaskCard
        key={row.id ?? `row-${i}`}
        row={row}
        busy={busy}
        deleting={row.id !== null && deleting === row.id}
        onDelete={() => setDeleting(row.id)}
        onKeep={() => setDeleting(null)}
        onConfirmDelete={() =>
          void act(async () => {
            if (row.id !== null) await schedulerDelete(row.id);
            setDeleting(null);
          })
        }
      />
    ));
    const taskList =
      tasks.length === 0 ? (
        <div className="tc-empty">
          <p className="pg-empty">还没有计划任务</p>
          <button type="button" className="btn small primary" disabled={!canCreate} onClick={createTask}>
            新建计划任务
          </button>
        </div>
      ) : (
        <>
          <div className="tc-filters">
            <Field label="项目">
              {(id) => (
                <select id={id} className="select" value={filters.project} onChange={(e) => setFilters({ ...filters, project: e.target.value })}>
                  <option value="">全部项目</option>
                  {projectFilterOptions(tasks, filters.project, projects).map((o) => (
                    <option key={o.path} value={o.path}>
                      {o.label}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Field label="关键词">
              {(id) => (
                <input
                  id={id}
                  className="input"
                  placeholder="任务名、项目、路径、专家或目标"
                  value={filters.keyword}
                  onChange={(e) => setFilters({ ...filters, keyword: e.target.value })}
                />
              )}
            </Field>
            <Field label="状态">
              {(id) => (
                <select id={id} className="select" value={filters.state} onChange={(e) => setFilters({ ...filters, state: e.target.value })}>
                  <option value="">全部状态</option>
                  {STATE_FILTERS.map((s) => (
                    <option key={s} value={s}>
                      {s}
                    </option>
                  ))}
                </select>
              )}
            </Field>
          </div>
          <div className="tc-status">
            <span className="pg-note" data-testid="tasks-shown">
              {shown.length === 0 ? '没有匹配的计划任务' : `显示 ${shown.length} / ${tasks.length} 个任务`}
            </span>
            <button type="button" className="btn small" disabled={!filtersSet(filters)} onClick={() => setFilters(NO_FILTERS)}>
              清除筛选
            </button>
          </div>
          {shown.map((task) => (
            <TaskCard
              key={task.id}
              task={task}
              runs={runs}
              registered={registered(task.projectPath)}
              haveProjects={projects.length > 0}
              busy={busy}
              deleting={deleting === task.id}
              retry={lastRun && lastRun.id === task.id && lastRun.version === task.version ? lastRun.requestId : null}
              onOpenRun={(id) => openRun(id)}
              onRun={(requestId) => runNow(task, requestId)}
              onEdit={() => edit(task)}
              onCopy={() => edit(copyTask(task), true)}
              onPause={() => void act(() => schedulerPause(task.id, !task.paused))}
              onHistory={() => openRun('', task.id)}
              onDelete={() => setDeleting(task.id)}
              onKeep={() => setDeleting(null)}
              onConfirmDelete={() =>
                void act(async () => {
                  await schedulerDelete(task.id);
                  setDeleting(null);
                })
              }
            />
          ))}
        </>
      );
    const historyList = () => {
      const shownRuns = historyRuns(runs, historyTask, selectedRun);
      return (
        <>
          <div className="tc-filters">
            <Field label="按任务筛选">
              {(id) => (
                <select
                  id={id}
                  className="select"
                  value={historyTask}
                  onChange={(e) => {
                    setHistoryTask(e.target.value);
                    setSelectedRun('');
                  }}
                >
                  <option value="">全部任务</option>
                  {tasks.map((t) => (
                    <option key={t.id} value={t.id}>
                      {`${t.name} · ${t.projectPath}`}
                    </option>
                  ))}
                  {historyTask && !tasks.some((t) => t.id === historyTask) && <option value={historyTask}>已删除任务</option>}
                </select>
              )}
            </Field>
          </div>
          {selectedRun && !shownRuns.some((r) => r.id === selectedRun) && (
            <p className="pg-error" data-testid="run-missing">
              指定运行记录不可用，请刷新后重试。
            </p>
          )}
          {!historyTask && unreadableRuns.map((row, i) => <UnreadableRunCard key={row.id ?? `row-${i}`} row={row} />)}
          {shownRuns.length === 0 && <p className="pg-empty">暂无运行记录</p>}
          {shownRuns.map((run) => (
            <RunCard
              key={run.id}
              run={run}
              open={run.id === selectedRun}
              registered={registered(run.projectPath)}
              busy={busy || !!loadError}
              onToggle={() => setSelectedRun(run.id === selectedRun ? '' : run.id)}
              onApprove={(codes) => void act(() => schedulerApprove(run.id, codes))}
              onCancel={() => void act(() => schedulerCancel(run.id))}
              onDelivery={() => run.deliveryId && onDelivery(run.projectPath, run.deliveryId)}
            />
          ))}
        </>
      );
    };
    body = (
      <>
        <TwoWay
          label="任务中心视图"
          value={history ? 'history' : 'tasks'}
          options={[
            ['tasks', `计划任务 (${tasks.length})`],
            ['history', `运行历史 (${runs.length})${pendingRuns > 0 ? ` · 待确认 ${pendingRuns}` : ''}`],
          ]}
          onChange={(v) => setHistory(v === 'history')}
        />
        <div className="tc-body">
          {history ? (
            historyList()
          ) : (
            <>
              {unreadableList}
              {taskList}
            </>
          )}
        </div>
      </>
    );
  }

  return (
    <div className="pg-page task-center" ref={pageRef} data-testid="task-center">
      <div className="pg-wide">
        {head}
        {body}
      </div>
    </div>
  );
}

// --- task cards ------------------------------------------------------------------

interface TaskCardProps {
  task: ScheduledTask;
  runs: ScheduledRun[];
  registered: boolean;
  haveProjects: boolean;
  busy: boolean;
  deleting: boolean;
  /** The request id of this task's last failed start, when it may be repeated. */
  retry: string | null;
  onOpenRun: (id: string) => void;
  onRun: (requestId: string) => void;
  onEdit: () => void;
  onCopy: () => void;
  onPause: () => void;
  onHistory: () => void;
  onDelete: () => void;
  onKeep: () => void;
  onConfirmDelete: () => void;
}

function TaskCard(p: TaskCardProps) {
  const { task, busy, registered } = p;
  const active = activeRun(task, p.runs);
  const running = active?.status === 'running';
  const observation = observationLine(task, observe(task, p.runs));
  const locked = busy || !registered || running;
  return (
    <div className="tc-card" data-testid="task-card" data-task-id={task.id}>
      <div className="tc-card-head">
        <strong>{task.name}</strong>
        <Badge tone={active ? 'warn' : task.paused ? undefined : 'ok'}>{`${taskStateLabel(task)}${active ? ` · ${runStatusLabel(active.status)}` : ''}`}</Badge>
      </div>
      <div className="pg-item-sub">{`${task.kind === 'todo' ? '只读待办统计' : '逐次确认交付'}${task.expertId ? ` / 专家 ${task.expertId}` : ''}　${task.projectPath}`}</div>
      <div className="pg-item-sub">{`工作目录　${task.workDir}`}</div>
      <div className="pg-item-sub">{scheduleLine(task)}</div>
      {observation && <div className="pg-item-sub">{observation}</div>}
      {active?.status === 'pending' && <p className="pg-note">暂停、编辑或删除任务将取消待确认的运行。</p>}
      <div className="tc-actions">
        {active ? (
          <button type="button" className="btn small primary" onClick={() => p.onOpenRun(active.id)}>
            {active.status === 'pending' ? '核对并确认' : '查看运行'}
          </button>
        ) : (
          <>
            <button type="button" className="btn small primary" disabled={busy || !registered} onClick={() => p.onRun(randomId())}>
              立即运行
            </button>
            {p.retry && !busy && registered && (
              <button type="button" className="btn small" onClick={() => p.onRun(p.retry!)}>
                重试上次请求
              </button>
            )}
          </>
        )}
        <button type="button" className="btn small" disabled={locked} onClick={p.onEdit}>
          编辑
        </button>
        <button type="button" className="btn small" disabled={busy || !p.haveProjects} onClick={p.onCopy}>
          复制为草稿
        </button>
        <button type="button" className="btn small" disabled={locked} onClick={p.onPause}>
          {task.paused ? '恢复计划' : '暂停计划'}
        </button>
        <button type="button" className="btn small" onClick={p.onHistory}>
          历史
        </button>
        {p.deleting ? (
          <>
            <button type="button" className="btn small danger" disabled={busy || running} onClick={p.onConfirmDelete}>
              确认删除任务
            </button>
            <button type="button" className="btn small" onClick={p.onKeep}>
              保留
            </button>
          </>
        ) : (
          <button type="button" className="btn small danger" disabled={busy || running} onClick={p.onDelete}>
            删除
          </button>
        )}
      </div>
    </div>
  );
}

/** A stored row that does not read as a task: it never fires; it can only be deleted. */
function UnreadableTaskCard(p: {
  row: UnreadableTask;
  busy: boolean;
  deleting: boolean;
  onDelete: () => void;
  onKeep: () => void;
  onConfirmDelete: () => void;
}) {
  const { row, busy } = p;
  return (
    <div className="tc-card" data-testid="unreadable-task" data-task-id={row.id ?? ''}>
      <div className="tc-card-head">
        <strong>无法读取的任务</strong>
        <Badge tone="danger">不会触发</Badge>
      </div>
      <div className="pg-item-sub">{`任务编号　${row.id ?? '（无）'}`}</div>
      <p className="pg-error">{`读取失败　${row.error}`}</p>
      {row.id !== null && (
        <div className="tc-actions">
          {p.deleting ? (
            <>
              <button type="button" className="btn small danger" disabled={busy} onClick={p.onConfirmDelete}>
                确认删除记录
              </button>
              <button type="button" className="btn small" onClick={p.onKeep}>
                保留
              </button>
            </>
          ) : (
            <button type="button" className="btn small danger" disabled={busy} onClick={p.onDelete}>
              删除
            </button>
          )}
        </div>
      )}
    </div>
  );
}

/** A stored row that does not read as a run: shown with its error, it has no actions. */
function UnreadableRunCard({ row }: { row: UnreadableRun }) {
  return (
    <div className="tc-card" data-testid="unreadable-run">
      <div className="tc-card-head">
        <strong>无法读取的运行记录</strong>
      </div>
      <div className="pg-item-sub">{`运行编号　${row.id ?? '（无）'}`}</div>
      <p className="pg-error">{`读取失败　${row.error}`}</p>
    </div>
  );
}

// --- experts ---------------------------------------------------------------------

const listText = (items: string[] | undefined) => (items && items.length > 0 ? items.join('、') : '无');

function ExpertSummary({ expert, projectPath }: { expert: Expert; projectPath: string }) {
  const revision = expert.revision !== undefined && expert.revision !== null && expert.revision !== '' ? ` 版本 ${expert.revision}` : '';
  return (
    <div className="tc-expert" data-testid="expert-summary">
      <div>{`${expert.name}（${expert.id}）${revision} / ${expert.model || '默认模型'} / ${expert.permission ?? ''}`}</div>
      <div>{`工作目录　${expertWorkDir(projectPath, expert.workingDir)}`}</div>
      <div>{`技能　${listText(expert.skills)}　MCP　${listText(expert.mcp)}`}</div>
      <pre className="tc-pre">{`${expert.prompt ?? ''}\n输出格式　${expert.output || '默认'}`}</pre>
    </div>
  );
}

// --- the editor ------------------------------------------------------------------

interface Preview {
  key: string;
  at?: number | null;
  error?: string;
}

interface Experts {
  project: string;
  list?: Expert[];
  error?: string;
}

const PREVIEW_DELAY_MS = 250;

function TaskEditor({
  initial,
  copied,
  projects,
  busy,
  onSave,
  onCancel,
}: {
  initial: ScheduledTask;
  copied: boolean;
  projects: ProjectRef[];
  busy: boolean;
  onSave: (task: ScheduledTask) => void;
  onCancel: () => void;
}) {
  const [task, setTask] = useState<ScheduledTask>(initial);
  const [form, setForm] = useState<DeliveryForm>(() => deliveryFormOf(initial.request));
  const [confirmed, setConfirmed] = useState(false);
  const [error, setError] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewRound, setPreviewRound] = useState(0);
  const [experts, setExperts] = useState<Experts | null>(null);

  const zone = task.schedule.timezone;
  const delivery = task.kind !== 'todo';
  const registered = !!projectOf(projects, task.projectPath);

  // The next fire time, asked 250 ms after the schedule last changed; only the newest answer counts.
  const previewKey = `${previewRound}:${JSON.stringify(task.schedule)}`;
  useEffect(() => {
    let live = true;
    const schedule = JSON.parse(previewKey.slice(previewKey.indexOf(':') + 1));
    const timer = setTimeout(() => {
      schedulerPreview(schedule).then(
        (at) => live && setPreview({ key: previewKey, at }),
        (err) => live && setPreview({ key: previewKey, error: errorText(err) }),
      );
    }, PREVIEW_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [previewKey]);
  const currentPreview = preview && preview.key === previewKey ? preview : null;
  const nextAt = currentPreview && !currentPreview.error && typeof currentPreview.at === 'number' ? currentPreview.at : null;

  useEffect(() => {
    if (!delivery || !registered) return;
    let live = true;
    const project = task.projectPath;
    expertsList(project).then(
      (list) => live && setExperts({ project, list }),
      (err) => live && setExperts({ project, error: `专家加载失败　${errorText(err)}` }),
    );
    return () => {
      live = false;
    };
  }, [delivery, registered, task.projectPath]);
  const projectExperts = experts && experts.project === task.projectPath ? experts : null;
  const chosenId = delivery ? task.expertId : null;
  const chosen = chosenId ? projectExperts?.list?.find((e) => e.id === chosenId) : undefined;
  const expertsKnown = !!projectExperts;
  const unusableExpert = !!chosenId && expertsKnown && (!chosen || chosen.permission !== 'standard');

  const canSave = registered && !(chosenId && (!expertsKnown || unusableExpert)) && nextAt !== null;

  /** Changes of project, folder or schedule take back the confirmation of a copy. */
  const change = (patch: Partial<ScheduledTask>, unconfirm = false) => {
    setTask((t) => ({ ...t, ...patch }));
    if (unconfirm) setConfirmed(false);
  };
  const setSchedule = (patch: Partial<ScheduledTask['schedule']>) => change({ schedule: { ...task.schedule, ...patch } }, true);

  const save = () => {
    setError('');
    if (copied && nextAt !== null && nextAt <= Date.now()) {
      setPreviewRound((r) => r + 1);
      setError(PREVIEW_PASSED);
      return;
    }
    const out = taskToSave(task, form);
    if (typeof out === 'string') {
      setError(out);
      return;
    }
    onSave(out);
  };

  const title = copied ? '复制任务（未保存草稿）' : task.id ? '编辑任务' : '新建任务';
  const s = task.schedule;
  const valueLabel = s.kind === 'cron' ? '五字段 Cron（分 时 日 月 周）' : '执行时间';
  const valueType = s.kind === 'once' ? 'datetime-local' : s.kind === 'cron' ? 'text' : 'time';

  let previewLine: ReactNode;
  if (!currentPreview)
    previewLine = (
      <p className="pg-note" data-testid="preview-line">
        正在预览…
      </p>
    );
  else if (currentPreview.error)
    previewLine = (
      <p className="pg-error" data-testid="preview-line">
        {currentPreview.error}
      </p>
    );
  else previewLine = <p className="pg-note" data-testid="preview-line">{`下次计划　${nextAt === null ? '请设置未来的执行时间' : `${timeText(nextAt, zone)} ${zone}`}`}</p>;

  return (
    <div className="tc-editor" data-testid="task-editor">
      <h2 className="tc-editor-title">{title}</h2>
      {copied && <p className="pg-note">请重新核对项目、工作目录与执行时间。保存后将创建独立任务，取消将丢弃草稿。</p>}
      <div className="pg-form">
        <Field label="任务名称">
          {(id) => <input id={id} className="input" required value={task.name} onChange={(e) => change({ name: e.target.value })} />}
        </Field>
        <Field label="项目">
          {(id) => (
            <select
              id={id}
              className="select"
              value={task.projectPath}
              onChange={(e) => change({ projectPath: e.target.value, workDir: e.target.value, expertId: null }, true)}
            >
              {!registered && (
                <option value={task.projectPath} disabled>
                  项目不可用
                </option>
              )}
              {projects.map((p) => (
                <option key={p.path} value={p.path}>
                  {`${p.name} · ${p.path}`}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label="执行方式">
          {(id) => (
            <select id={id} className="select" value={delivery ? 'delivery' : 'todo'} onChange={(e) => change({ kind: e.target.value, expertId: null })}>
              <option value="todo">统计项目待办（内置只读）</option>
              <option value="delivery">自动任务（每次确认）</option>
            </select>
          )}
        </Field>
        <Field label={`工作目录（绝对路径，${delivery ? '项目 Git 根或关联工作树根' : '项目根或项目内子目录'}）`}>
          {(id) => <input id={id} className="input" required value={task.workDir} onChange={(e) => change({ workDir: e.target.value }, true)} />}
        </Field>
        <Field label="周期">
          {(id) => (
            <select id={id} className="select" value={s.kind} onChange={(e) => change({ schedule: withScheduleKind(s, e.target.value) }, true)}>
              {SCHEDULE_KINDS.map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
            </select>
          )}
        </Field>
        {s.kind === 'weekly' && (
          <Field label="星期">
            {(id) => (
              <select id={id} className="select" value={String(s.weekday ?? 1)} onChange={(e) => setSchedule({ weekday: Number(e.target.value) })}>
                {WEEKDAYS.map((d, i) => (
                  <option key={d} value={String(i + 1)}>
                    {`周${d}`}
                  </option>
                ))}
              </select>
            )}
          </Field>
        )}
        <Field label={valueLabel}>
          {(id) =>
            valueType === 'text' ? (
              <input id={id} className="input" type="text" value={s.value} onChange={(e) => setSchedule({ value: e.target.value })} />
            ) : (
              <DateTimeInput key={s.kind} id={id} type={valueType} value={s.value} onChange={(value) => setSchedule({ value })} />
            )
          }
        </Field>
        <Field label="时区（IANA）">
          {(id) => <input id={id} className="input" required placeholder="Asia/Shanghai" value={s.timezone} onChange={(e) => setSchedule({ timezone: e.target.value })} />}
        </Field>
        {previewLine}
        <label className="pg-check">
          <input type="checkbox" checked={task.paused} onChange={(e) => change({ paused: e.target.checked })} />
          暂停定时触发，保留手动运行
        </label>
        <label className="pg-check">
          <input type="checkbox" checked={task.retryOnFailure} onChange={(e) => change({ retryOnFailure: e.target.checked })} />
          启动失败后自动重试（最多三次，间隔 30/60 秒）
        </label>
        <Field label="错过补跑宽限（分钟，0 表示跳过该时刻）">
          {(id) => (
            <input id={id} className="input" type="number" min={0} max={1440} value={task.graceMinutes} onChange={(e) => change({ graceMinutes: graceFrom(e.target.value) })} />
          )}
        </Field>
        {delivery && (
          <DeliveryFields
            task={task}
            form={form}
            experts={projectExperts}
            chosen={chosen}
            unusable={unusableExpert}
            onForm={setForm}
            onExpert={(expert) =>
              change(expert ? { expertId: expert.id, workDir: expertWorkDir(task.projectPath, expert.workingDir) } : { expertId: null }, !!expert)
            }
          />
        )}
        {copied && (
          <label className="pg-check">
            <input type="checkbox" required checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} data-testid="copy-confirm" />
            {`我已确认项目和执行时间${canSave ? `（${task.projectPath}，下次 ${timeText(nextAt!, zone)} ${zone}）` : ''}`}
          </label>
        )}
        {!copied && task.id && <p className="pg-note">保存修改会取消此前待确认的运行。</p>}
        <Line text={error} testId="editor-error" alert reserved />
        <div className="tc-actions">
          <button type="button" className="btn primary" disabled={busy || !canSave || (copied && !confirmed)} onClick={save}>
            保存任务
          </button>
          <button type="button" className="btn" onClick={onCancel}>
            取消编辑
          </button>
        </div>
      </div>
    </div>
  );
}

function DeliveryFields({
  task,
  form,
  experts,
  chosen,
  unusable,
  onForm,
  onExpert,
}: {
  task: ScheduledTask;
  form: DeliveryForm;
  experts: Experts | null;
  chosen: Expert | undefined;
  unusable: boolean;
  onForm: (form: DeliveryForm) => void;
  onExpert: (expert: Expert | null) => void;
}) {
  const list = experts?.list ?? [];
  const storedMissing = !!task.expertId && !list.some((e) => e.id === task.expertId);
  return (
    <div className="tc-delivery" data-testid="delivery-fields">
      {experts?.error && <p className="pg-error">{experts.error}</p>}
      <Field label="专家预设（仅支持 standard 权限，选择后同步工作目录）">
        {(id) => (
          <select
            id={id}
            className="select"
            value={task.expertId ?? ''}
            onChange={(e) => onExpert(list.find((x) => x.id === e.target.value) ?? null)}
          >
            <option value="">不使用专家</option>
            {storedMissing && (
              <option value={task.expertId!} disabled>
                {`${task.expertId}（不可用）`}
              </option>
            )}
            {list.map((e) => (
              <option key={e.id} value={e.id} disabled={e.permission !== 'standard'}>
                {`${e.name}（${e.permission ?? ''}）`}
              </option>
            ))}
          </select>
        )}
      </Field>
      {chosen && (
        <>
          <ExpertSummary expert={chosen} projectPath={task.projectPath} />
          <p className="pg-note">工作目录必须与专家目录指向同一位置，保存时将校验实际路径。</p>
        </>
      )}
      {unusable && <p className="pg-error">请核对专家是否可用及权限。</p>}
      <Field label="目标">
        {(id) => <textarea id={id} className="input" rows={3} required value={form.goal} onChange={(e) => onForm({ ...form, goal: e.target.value })} />}
      </Field>
      <Field label="允许改动的相对路径（每行一项，目录以 / 结尾）">
        {(id) => <textarea id={id} className="input" required value={form.scope} onChange={(e) => onForm({ ...form, scope: e.target.value })} />}
      </Field>
      <Field label="验收命令（JSON 参数数组）">
        {(id) => (
          <textarea
            id={id}
            className="input"
            required
            placeholder='[["npm", "test"]]'
            value={form.commands}
            onChange={(e) => onForm({ ...form, commands: e.target.value })}
          />
        )}
      </Field>
      <Field label="验收标准（每行一项）">
        {(id) => <textarea id={id} className="input" value={form.acceptance} onChange={(e) => onForm({ ...form, acceptance: e.target.value })} />}
      </Field>
      <details className="tc-models">
        <summary>模型配置（可选，专家优先指定编码模型）</summary>
        {MODEL_FIELDS.map(([key, label]) => (
          <Field key={key} label={label}>
            {(id) => (
              <input id={id} className="input" value={form.models[key]} onChange={(e) => onForm({ ...form, models: { ...form.models, [key]: e.target.value } })} />
            )}
          </Field>
        ))}
      </details>
      <p className="pg-note">每次触发后需单独确认。验收通过后保留改动，不自动提交。</p>
    </div>
  );
}

// --- the history -----------------------------------------------------------------

function RunCard({
  run,
  open,
  registered,
  busy,
  onToggle,
  onApprove,
  onCancel,
  onDelivery,
}: {
  run: ScheduledRun;
  open: boolean;
  registered: boolean;
  busy: boolean;
  onToggle: () => void;
  onApprove: (codes: string[]) => void;
  onCancel: () => void;
  onDelivery: () => void;
}) {
  const deviation = runDeviation(run);
  return (
    <div className="tc-card" data-testid="run-card" data-run-id={run.id} data-status={run.status}>
      <div className="tc-card-head">
        <strong>{run.name}</strong>
        <Badge tone={run.status === 'succeeded' ? 'ok' : run.status === 'failed' || run.status === 'interrupted' ? 'danger' : run.status === 'pending' ? 'warn' : undefined}>
          {runStatusLabel(run.status)}
        </Badge>
        <span className="pg-spacer" />
        <button type="button" className={run.status === 'pending' && !open ? 'btn small primary' : 'btn small'} onClick={onToggle}>
          {open ? '收起' : run.status === 'pending' ? '核对并确认' : '详情'}
        </button>
      </div>
      <div className="pg-item-sub">{`${timeText(run.scheduledAt)}　${run.projectPath}${deviation ? `　偏差 ${deviation}` : ''}`}</div>
      {open && (
        <RunDetails
          key={JSON.stringify(run)}
          run={run}
          registered={registered}
          busy={busy}
          onApprove={onApprove}
          onCancel={onCancel}
          onDelivery={onDelivery}
        />
      )}
    </div>
  );
}

function RequestView({ request }: { request: TaskRequest }) {
  const models = MODEL_FIELDS.map(([key, label]) => `${label} ${typeof request[key] === 'string' && request[key] ? request[key] : '默认'}`).join(' / ');
  return (
    <div className="tc-request" data-testid="run-request">
      <h4>{`本次执行内容（${request.autoCommit ? '已启用自动提交，禁止确认' : '不自动提交'}）`}</h4>
      <p className="pg-pre">{request.goal}</p>
      <h4>允许改动的路径</h4>
      <ul>
        {(request.scope ?? []).map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ul>
      <h4>验收命令</h4>
      <pre className="tc-pre">{(request.commands ?? []).map((c) => JSON.stringify(c)).join('\n')}</pre>
      {(request.acceptance ?? []).length > 0 && (
        <>
          <h4>验收标准</h4>
          <ul>
            {request.acceptance.map((a, i) => (
              <li key={i}>{a}</li>
            ))}
          </ul>
        </>
      )}
      <p className="pg-note">{models}</p>
    </div>
  );
}

function RunDetails({
  run,
  registered,
  busy,
  onApprove,
  onCancel,
  onDelivery,
}: {
  run: ScheduledRun;
  registered: boolean;
  busy: boolean;
  onApprove: (codes: string[]) => void;
  onCancel: () => void;
  onDelivery: () => void;
}) {
  const pending = run.status === 'pending';
  const flags = run.flags ?? [];
  const danger = useKnownFlags(flags);
  const flagText = (f: { code: string; message: string }) => `${f.message}（${f.code}）`;
  const approvable = registered && !!run.request && !run.request.autoCommit && !!run.base && (!run.expertId || !!run.expert);
  const finished = run.finishedAt !== null && run.finishedAt !== undefined;
  return (
    <div className="tc-run-details" data-testid="run-details">
      <div>{`运行编号　${run.id}　任务版本　${run.version}`}</div>
      <div>{`项目　${run.projectPath}`}</div>
      <div>{`工作目录　${run.workDir}`}</div>
      {finished && <div>{`结束时间　${timeText(run.finishedAt!)}`}</div>}
      {run.base && <div>{`仓库基线　${run.base}`}</div>}
      {run.deliveryId && <div>{`交付编号　${run.deliveryId}`}</div>}
      <pre className="tc-pre" data-testid="run-detail">
        {run.detail}
      </pre>
      {run.status === 'skipped' && <p className="pg-note">该时刻未执行，默认不补跑。需要时请用「立即运行」。</p>}
      {(run.status === 'paused' || run.status === 'interrupted') && <p className="pg-note">请核对结果后重新运行任务。交付需要重新确认。</p>}
      {run.expert ? (
        <ExpertSummary expert={run.expert} projectPath={run.projectPath} />
      ) : (
        run.expertId && <p className="pg-error">{`缺少专家快照　${run.expertId}`}</p>
      )}
      {run.request && <RequestView request={run.request} />}
      {flags.length > 0 &&
        (pending ? (
          <FlagChecklist danger={danger} testId="run-flags" itemTestId="run-flag" label={flagText} />
        ) : (
          <ul className="tc-flags" data-testid="run-flags">
            {flags.map((f) => (
              <li key={f.code}>{flagText(f)}</li>
            ))}
          </ul>
        ))}
      {!registered && <p className="pg-error">项目已移除，无法确认或打开交付。</p>}
      {pending && registered && !approvable && <p className="pg-error">运行快照不完整或启用了自动提交，请取消后重新运行。</p>}
      <div className="tc-actions">
        {pending && (
          <button
            type="button"
            className="btn small primary"
            disabled={!approvable || busy || !danger.allAcknowledged}
            onClick={() => onApprove(flags.map((f) => f.code))}
          >
            仅确认本次执行
          </button>
        )}
        {(pending || run.status === 'running') && (
          <button type="button" className="btn small danger" disabled={busy} onClick={onCancel}>
            取消本次运行
          </button>
        )}
        {run.deliveryId && (
          <button type="button" className="btn small" disabled={!registered} onClick={onDelivery}>
            查看交付结果
          </button>
        )}
      </div>
    </div>
  );
}

export const TaskCenterEntry = (props: TaskCenterEntryProps) => (
  <TaskCenter
    projects={props.config.projects}
    runId={props.view?.kind === 'tasks' ? props.view.runId : undefined}
    onDelivery={props.onDelivery ?? (() => {})}
  />
);

export default TaskCenter;
