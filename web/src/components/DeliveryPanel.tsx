// Automatic delivery tasks of a project: draft a request (or confirm an
// agent's proposal), acknowledge its dangerous items, start it, and follow
// the project's tasks through their stages.
import { useEffect, useState } from 'react';
import {
  autoDeliveryCancel,
  autoDeliveryDraft,
  autoDeliveryList,
  autoDeliveryResume,
  autoDeliveryStart,
  cliEngines,
  deliveryProposalDismiss,
  deliveryProposals,
  deliverySessionSet,
  deliverySessionStatus,
  revealInExplorer,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { CliEngine } from '../api/types';
import {
  ACTIVE_STAGES,
  buildRequest,
  detailLine,
  durationText,
  engineName,
  firstLine,
  lines,
  MODEL_FIELDS,
  NO_MODELS,
  parseCommands,
  PROGRESS_STEPS,
  progressSteps,
  proposalSummary,
  stageLabel,
  startCommands,
  taskArtifacts,
  type DeliveryDraft,
  type DeliveryHandoff,
  type DeliveryProposal,
  type DeliveryTask,
  type Models,
} from '../model/delivery';
import { CLASSIFY_FAILED, FlagChecklist, useDangerFlags } from './DangerFlags';
import { GroupList } from './GroupList';
import './delivery.css';

export const POLL_MS = 1500;

export interface DeliveryPanelProps {
  projectPath: string;
  /** The tab's worktree or project folder. */
  sourcePath: string;
  handoff?: DeliveryHandoff;
  sourceSession?: () => string | null | undefined;
  initialReportId?: string;
  initialProposalId?: string;
  initialGroups?: boolean;
}

interface SessionStatus {
  enabled: boolean;
  skillInstalled: boolean;
  mcpRegistered: boolean;
  mcpPathMismatch: boolean;
}

const CODING_ENGINES: [string, string][] = [
  ['agy', 'Antigravity (agy) · 默认'],
  ['codex', 'Codex CLI · 异源实现（受控工作树写入）'],
  ['claude', 'Claude Code CLI · 异源实现（acceptEdits）'],
];
const REVIEW_ENGINES: [string, string][] = [
  ['agy', 'Antigravity (agy) · 默认'],
  ['codex', 'Codex CLI · 异源只读评审'],
  ['claude', 'Claude Code CLI · 异源只读评审（plan 只读）'],
];

export function DeliveryPanel(props: DeliveryPanelProps) {
  const { initialReportId, initialProposalId, handoff, initialGroups } = props;
  const [groups, setGroups] = useState(!!initialGroups);
  if (initialReportId?.startsWith('group:'))
    return <GroupList projectPath={props.projectPath} sourcePath={props.sourcePath} initialGroupId={initialReportId.slice('group:'.length)} />;
  if (initialReportId || initialProposalId || handoff) return <DeliveryTaskPanel {...props} />;
  return (
    <div className="delivery-panel">
      <div className="seg" role="tablist">
        <button type="button" role="tab" aria-selected={!groups} className={groups ? 'btn small' : 'btn small on'} onClick={() => setGroups(false)}>
          单任务
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={groups}
          className={groups ? 'btn small on' : 'btn small'}
          onClick={() => setGroups(true)}
        >
          并行任务组
        </button>
      </div>
      {/* Kept mounted while hidden so that the form keeps its state. */}
      <div style={groups ? { display: 'none' } : undefined}>
        <DeliveryTaskPanel {...props} />
      </div>
      <div style={groups ? undefined : { display: 'none' }}>
        <GroupList projectPath={props.projectPath} sourcePath={props.sourcePath} />
      </div>
    </div>
  );
}

function EngineChoice({ label, choices, value, onChange, testId }: { label: string; choices: [string, string][]; value: string; onChange: (v: string) => void; testId: string }) {
  return (
    <label>
      {label}
      <select className="select" value={value} onChange={(e) => onChange(e.target.value)} data-testid={testId}>
        {choices.map(([id, text]) => (
          <option key={id} value={id}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

export function DeliveryProgress({ task }: { task: DeliveryTask }) {
  const [open, setOpen] = useState(!!task.lastError || task.stage === 'paused' || task.stage === 'interrupted');
  const steps = progressSteps(task.stage);
  return (
    <div className="delivery-progress" data-testid="delivery-progress">
      <ol className="delivery-steps">
        {PROGRESS_STEPS.map((label, i) => (
          <li key={label} className={`step ${steps[i]}`} data-state={steps[i]}>
            {label}
          </li>
        ))}
      </ol>
      <button type="button" className="link" onClick={() => setOpen(!open)}>
        {open ? '收起编排详情' : '编排详情'}
      </button>
      {open && (
        <div className="pg-note" data-testid="delivery-orchestration">
          <p>{`编码引擎：${engineName(task.codingEngine)} · 审核引擎：${engineName(task.reviewEngine)} · 返修轮次：${task.repairs ?? 0} · 耗时：${durationText(task.durationMs)} · 用量：未知`}</p>
          {task.lastError && <p className="pg-error">{`最近异常：${task.lastError}`}</p>}
        </div>
      )}
    </div>
  );
}

function TaskCard({ task, expanded, onExpand, onAction, busy }: { task: DeliveryTask; expanded: boolean; onExpand: (open: boolean) => void; onAction: (run: () => Promise<unknown>) => void; busy: boolean }) {
  const rerunInCenter = task.scheduled && ['paused', 'canceled', 'interrupted'].includes(task.stage);
  return (
    <div className="delivery-task card" data-testid="delivery-task" data-stage={task.stage}>
      <div className="row">
        <strong>{firstLine(task.goal)}</strong>
        <span className="badge" data-testid="delivery-stage">
          {stageLabel(task.stage)}
        </span>
      </div>
      {task.detail && <p className="pg-note">{detailLine(task.detail)}</p>}
      <DeliveryProgress task={task} />
      <div className="row">
        <button type="button" className="btn small" onClick={() => onExpand(true)}>
          打开任务产物
        </button>
        {task.worktree && (
          <button type="button" className="btn small" onClick={() => onAction(() => revealInExplorer(task.worktree!))}>
            打开工作目录
          </button>
        )}
        {ACTIVE_STAGES.has(task.stage) && (
          <button type="button" className="btn small danger" disabled={busy} onClick={() => onAction(() => autoDeliveryCancel(task.id))}>
            取消
          </button>
        )}
        {(task.stage === 'paused' || task.stage === 'canceled') && !task.scheduled && (
          <button type="button" className="btn small" disabled={busy} onClick={() => onAction(() => autoDeliveryResume(task.id))}>
            恢复
          </button>
        )}
        {rerunInCenter && <span className="pg-note">请在任务中心重新运行</span>}
      </div>
      {expanded && (
        <div className="delivery-artifacts" data-testid="delivery-artifacts">
          <div className="row">
            <h4>任务产物</h4>
            <button type="button" className="link" onClick={() => onExpand(false)}>
              收起产物
            </button>
          </div>
          {taskArtifacts(task).map(([label, text, open]) => (
            <details key={label} open={open}>
              <summary>{label}</summary>
              <pre>{text}</pre>
            </details>
          ))}
        </div>
      )}
    </div>
  );
}

export function DeliveryTaskPanel({ projectPath, sourcePath, handoff, sourceSession, initialReportId, initialProposalId }: DeliveryPanelProps) {
  const [tasks, setTasks] = useState<DeliveryTask[]>([]);
  const [proposals, setProposals] = useState<DeliveryProposal[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [listError, setListError] = useState('');
  const [status, setStatus] = useState<SessionStatus | null>(null);

  const [goalText, setGoalText] = useState(handoff?.selectedText ?? '');
  const [draft, setDraft] = useState<DeliveryDraft | null>(null);
  const [proposal, setProposal] = useState<DeliveryProposal | null>(null);
  const [answer, setAnswer] = useState('');
  const [goal, setGoal] = useState('');
  const [acceptanceText, setAcceptanceText] = useState('');
  const [scopeText, setScopeText] = useState('');
  const [commandsText, setCommandsText] = useState('[]');
  const [codingEngine, setCodingEngine] = useState('agy');
  const [reviewEngine, setReviewEngine] = useState('agy');
  const [models, setModels] = useState<Models>(NO_MODELS);
  const [autoCommit, setAutoCommit] = useState(!handoff);
  const [engines, setEngines] = useState<CliEngine[] | null>(null);
  const [busy, setBusy] = useState<'' | 'draft' | 'start' | 'action'>('');
  const [error, setError] = useState('');
  const [expanded, setExpanded] = useState<string[]>([]);

  // Polling of tasks and proposals; a poll is skipped while the previous one runs.
  useEffect(() => {
    let live = true;
    let running = false;
    const poll = async () => {
      if (running) return;
      running = true;
      try {
        const [t, p] = await Promise.all([
          autoDeliveryList(projectPath) as Promise<DeliveryTask[]>,
          deliveryProposals(projectPath) as Promise<DeliveryProposal[]>,
        ]);
        if (!live) return;
        setTasks(t);
        setProposals(p);
        setListError('');
        setLoaded(true);
      } catch (err) {
        if (live) setListError(errorText(err));
      } finally {
        running = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), POLL_MS);
    deliverySessionStatus(projectPath).then(
      (s) => live && setStatus(s as SessionStatus),
      () => {},
    );
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [projectPath]);

  // The dangerous items of the reviewed draft's scope and commands.
  const classifying = !!draft && draft.questions.length === 0;
  const parsedCommands = parseCommands(commandsText);
  const danger = useDangerFlags(classifying ? lines(scopeText) : [], classifying ? parsedCommands : null);
  const flags = classifying && danger.ready ? danger.flags : null;
  const acks = danger.acknowledged;

  // The advanced section opens when it holds something to look at, and then
  // stays open while the user types until the user closes it.
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const advancedNeeded = lines(scopeText).length === 0 || commandsText.trim() === '[]' || (flags?.length ?? 0) > 0;
  useEffect(() => {
    if (advancedNeeded) setAdvancedOpen(true);
  }, [advancedNeeded, draft]);

  const external = codingEngine !== 'agy' || reviewEngine !== 'agy';
  useEffect(() => {
    if (!external || engines) return;
    let live = true;
    cliEngines().then(
      (list) => live && setEngines(list),
      (err) => live && setEngines([{ id: 'codex', name: '', available: false, version: '', path: '', detail: errorText(err) }]),
    );
    return () => {
      live = false;
    };
  }, [external, engines]);
  const missingEngine = (() => {
    if (!external || !engines) return null;
    for (const id of new Set([codingEngine, reviewEngine].filter((e) => e !== 'agy'))) {
      const e = engines.find((x) => x.id === id);
      if (!e?.available) return e?.detail || `未检测到可用 ${id}`;
    }
    return null;
  })();

  const taskView = !!handoff?.viewTasks;
  const shownTasks = taskView
    ? tasks.filter((t) => t.sourceSessionId === handoff!.sessionId)
    : initialReportId
      ? tasks.filter((t) => t.id === initialReportId)
      : tasks;
  const proposalLive = !proposal || proposals.some((p) => p.id === proposal.id);
  const listedProposals = initialProposalId ? proposals.filter((p) => p.id === initialProposalId) : proposals;

  const reset = () => {
    if (proposal) setGoalText('');
    setDraft(null);
    setProposal(null);
    setAnswer('');
    setGoal('');
    setAcceptanceText('');
    setScopeText('');
    setCommandsText('[]');
    danger.clear();
    setModels(NO_MODELS);
    setCodingEngine('agy');
    setReviewEngine('agy');
    setError('');
  };

  const loadDraft = (d: DeliveryDraft, from?: DeliveryProposal) => {
    setDraft(d);
    setProposal(from ?? null);
    setGoal(d.goal);
    setScopeText(d.scope.join('\n'));
    setCommandsText(JSON.stringify(d.commands, null, 2));
    setAcceptanceText(d.acceptance.join('\n'));
    danger.clear();
  };

  const runDraft = async (text: string, manual: boolean) => {
    setBusy('draft');
    setError('');
    try {
      loadDraft((await autoDeliveryDraft(sourcePath, text, manual)) as DeliveryDraft);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const runAction = async (run: () => Promise<unknown>) => {
    setBusy('action');
    setError('');
    try {
      await run();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const allAcked = !!flags && danger.allAcknowledged;
  const canStart =
    !!draft &&
    draft.questions.length === 0 &&
    !busy &&
    allAcked &&
    proposalLive &&
    !!goal.trim() &&
    lines(scopeText).length > 0 &&
    commandsText.trim() !== '[]' &&
    !missingEngine &&
    !(external && !engines);

  const start = async () => {
    if (!draft) return;
    const commands = startCommands(commandsText);
    if (typeof commands === 'string') {
      setError(commands);
      return;
    }
    setBusy('start');
    setError('');
    try {
      const task = (await autoDeliveryStart({
        projectPath,
        sourcePath: proposal?.sourcePath ?? sourcePath,
        request: buildRequest({ goal, scope: scopeText, commands, acceptance: acceptanceText, autoCommit, sourceSessionId: sourceSession?.(), models, codingEngine, reviewEngine }),
        expectedBase: draft.base,
        proposalId: proposal?.id ?? null,
        ackFlags: acks,
      })) as DeliveryTask;
      setTasks((prev) => [task, ...prev.filter((t) => t.id !== task.id)]);
      if (proposal) setProposals((prev) => prev.filter((p) => p.id !== proposal.id));
      if (handoff) setExpanded((prev) => [...prev, task.id]);
      setGoalText('');
      reset();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const showProposals = !draft && !initialReportId && !taskView;
  const showRequest = !taskView && !initialReportId && (!initialProposalId || !!draft);

  const proposalCards = showProposals && (
    <div className="delivery-proposals">
      {initialProposalId && loaded && listedProposals.length === 0 && <p className="pg-note">该提议已处理或已过期</p>}
      {listedProposals.map((p) => (
        <div key={p.id} className="card" data-testid="delivery-proposal">
          <div className="row">
            <strong>{firstLine(p.goal)}</strong>
            <span className="badge warn">agy 提议，待确认</span>
          </div>
          <p className="pg-note">{proposalSummary(p)}</p>
          <button
            type="button"
            className="btn small primary"
            onClick={() => {
              setGoalText(p.goal);
              loadDraft({ goal: p.goal, scope: p.scope, commands: p.commands, acceptance: p.acceptance, questions: [], base: p.base }, p);
            }}
          >
            核对并确认
          </button>
          <button type="button" className="btn small" disabled={!!busy} onClick={() => void runAction(async () => {
            await deliveryProposalDismiss(p.id);
            setProposals((prev) => prev.filter((x) => x.id !== p.id));
          })}>
            忽略
          </button>
        </div>
      ))}
    </div>
  );

  const sessionSwitch = showProposals && !initialProposalId && status && (
    <div className="delivery-session">
      <label className="check-row">
        <input
          type="checkbox"
          checked={status.enabled}
          disabled={!!busy}
          onChange={(e) => {
            const enabled = e.target.checked;
            void runAction(async () => setStatus((await deliverySessionSet(projectPath, enabled)) as SessionStatus));
          }}
        />
        允许在本项目的 agy 会话里直接提出自动任务（技能 auto-task）
      </label>
      <p className="pg-note">开启后会在项目中写入技能文件，并登记 kovra-index 工具服务器。agy 只能提交提议，是否启动由你在此确认。已打开的会话需要重新开启才会生效。</p>
      {status.enabled && status.mcpPathMismatch && <p className="pg-error">工具服务器登记的程序路径与当前应用不一致，请关闭再重新开启此项以修复。</p>}
    </div>
  );

  const engineStatus = external && (
    <p className={missingEngine ? 'pg-error' : 'pg-note'} data-testid="delivery-engine-status">
      {!engines ? '正在检测本机外部执行引擎…' : missingEngine ? `${missingEngine}，不会静默切回 agy。` : '已就绪：外部引擎受 Worktree 范围约束，只读评审阶段强制禁止改写文件。'}
    </p>
  );

  const draftForm = () => {
    if (!draft) return null;
    if (draft.questions.length > 0)
      return (
        <div className="delivery-questions">
          <h4>需要你决定</h4>
          <ul>
            {draft.questions.map((q, i) => (
              <li key={i}>{q}</li>
            ))}
          </ul>
          <label>
            你的回答
            <textarea className="input" value={answer} onChange={(e) => setAnswer(e.target.value)} data-testid="delivery-answer" />
          </label>
          <button
            type="button"
            className="btn primary"
            disabled={!!busy || !answer.trim()}
            onClick={() => {
              const text = `${goalText}\n\n补充决定\n${answer}`;
              setGoalText(text);
              setAnswer('');
              void runDraft(text, false);
            }}
          >
            更新需求
          </button>
        </div>
      );
    const modelHint = proposal ? '默认：沿用提议会话的模型' : '默认：使用设置里的 Tarvik 默认模型';
    return (
      <div className="delivery-draft">
        <label>
          任务目标
          <textarea className="input" value={goal} onChange={(e) => setGoal(e.target.value)} data-testid="delivery-goal" />
        </label>
        <label>
          验收条目（每行一条，实现者会逐条对照并给出证据，可留空）
          <textarea className="input" value={acceptanceText} onChange={(e) => setAcceptanceText(e.target.value)} data-testid="delivery-acceptance" />
        </label>
        <details open={advancedOpen} onToggle={(e) => setAdvancedOpen(e.currentTarget.open)}>
          <summary>高级：改动范围、检查命令与模型</summary>
          <label>
            允许改动的路径（每行一项，目录以 / 结尾）
            <textarea className="input" value={scopeText} onChange={(e) => setScopeText(e.target.value)} data-testid="delivery-scope" />
          </label>
          <label>
            检查命令（确认后在任务工作区执行）
            <textarea className="input" value={commandsText} onChange={(e) => setCommandsText(e.target.value)} data-testid="delivery-commands" />
          </label>
          <EngineChoice label="后台编码实现引擎" choices={CODING_ENGINES} value={codingEngine} onChange={setCodingEngine} testId="delivery-coding-engine" />
          <EngineChoice label="独立只读审核引擎" choices={REVIEW_ENGINES} value={reviewEngine} onChange={setReviewEngine} testId="delivery-review-engine" />
          {engineStatus}
          {MODEL_FIELDS.map(([key, label]) => (
            <label key={key}>
              {label}
              <input
                className="input"
                value={models[key]}
                placeholder={key.endsWith('FallbackModel') ? '留空则停用' : modelHint}
                onChange={(e) => setModels({ ...models, [key]: e.target.value })}
                data-testid={`delivery-${key}`}
              />
            </label>
          ))}
        </details>
        <p className="pg-note">{`基线 ${draft.base.slice(0, 12)}。任务从该提交创建工作区，来源目录的未提交改动不会带入。`}</p>
        <p className="pg-note">验收命令会以你的权限在任务工作区里运行。只有常见的本地检查命令免确认，未被标记不代表没有风险，请自行核对。</p>
        {classifying && (
          <FlagChecklist danger={danger} error={parsedCommands ? undefined : CLASSIFY_FAILED} testId="delivery-flags" itemTestId="delivery-flag" />
        )}
        <label className="check-row">
          <input type="checkbox" checked={autoCommit} onChange={(e) => setAutoCommit(e.target.checked)} data-testid="delivery-auto-commit" />
          验收和审核通过后，提交到本地任务分支
        </label>
        <button type="button" className="btn primary" disabled={!canStart} onClick={() => void start()} data-testid="delivery-start">
          {autoCommit ? '确认并启动（授权本地提交）' : '确认并启动'}
        </button>
      </div>
    );
  };

  const requestCard = showRequest && (
    <div className="delivery-request card">
      {handoff && (
        <>
          <p className="pg-note">{`来源会话：${handoff.title}`}</p>
          <p className="pg-note">{`来源工作区：${sourcePath}`}</p>
        </>
      )}
      {proposal && (
        <p className="pg-note">{`agy 会话提议，来源工作区：${proposal.sourcePath}，提交于 ${new Date(proposal.createdMs).toLocaleString()}，30 分钟内有效`}</p>
      )}
      {!proposalLive && <p className="pg-error">该提议已失效（会话已结束、基线已变化或已超时），请让 agy 重新提议。</p>}
      <label>
        你希望改什么
        <textarea
          className="input"
          value={goalText}
          readOnly={!!proposal}
          onChange={(e) => {
            setGoalText(e.target.value);
            if (draft) reset();
          }}
          data-testid="delivery-goal-text"
        />
      </label>
      {!draft && (
        <div className="row">
          {([false, true] as const).map((manual) => (
            <button
              key={String(manual)}
              type="button"
              className={manual ? 'btn' : 'btn primary'}
              disabled={!!busy || !goalText.trim()}
              onClick={() => void runDraft(goalText, manual)}
              data-testid={manual ? 'delivery-manual' : 'delivery-draft'}
            >
              {manual ? '手动填任务' : busy === 'draft' ? '正在查项目并整理需求…' : '整理需求'}
            </button>
          ))}
        </div>
      )}
      {draftForm()}
      {draft && (
        <button type="button" className="btn small" onClick={reset}>
          {proposal ? '返回' : '返回需求'}
        </button>
      )}
    </div>
  );

  return (
    <div className="delivery-task-panel" data-testid="delivery-task-panel">
      {proposalCards}
      {sessionSwitch}
      {requestCard}
      {error && (
        <p className="pg-error" role="alert" data-testid="delivery-error">
          {error}
        </p>
      )}
      {listError && <p className="pg-error" data-testid="delivery-list-error">{listError}</p>}
      {initialReportId && loaded && shownTasks.length === 0 && <p className="pg-note">该任务已不可用</p>}
      {taskView && loaded && shownTasks.length === 0 && <p className="pg-note">暂无关联的自动任务</p>}
      {shownTasks.map((t) => (
        <TaskCard
          key={t.id}
          task={t}
          busy={!!busy}
          expanded={expanded.includes(t.id)}
          onExpand={(open) => setExpanded((prev) => (open ? [...prev.filter((id) => id !== t.id), t.id] : prev.filter((id) => id !== t.id)))}
          onAction={(run) => void runAction(run)}
        />
      ))}
    </div>
  );
}
