// Engineering controls of a terminal tab: the capsule in the pane header and
// the panel with the write gate, VERIFY, the independent review and the
// project memory.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  engineeringApprove,
  engineeringBegin,
  engineeringCancel,
  engineeringHandoff,
  engineeringRegisterMcp,
  engineeringResume,
  engineeringRun,
  engineeringStatus,
} from '../api/commands';
import { onEngineeringState } from '../api/events';
import { useEvent } from '../api/listeners';
import { FlagChecklist, useDangerFlags } from './DangerFlags';
import { parseCommands } from '../model/delivery';
import { DeliveryPanel } from './DeliveryPanel';
import { ProjectMemoryCard } from './ProjectMemoryCard';
import './engineering.css';

export interface CheckView {
  status?: string;
  revision?: string | null;
  detail?: string;
  findings?: { severity?: string; title?: string; path?: string; line?: number; explanation?: string; quote?: string }[];
}

export interface EngineeringView {
  mode?: string;
  approvalMode?: string | null;
  batchId?: string | null;
  approved?: boolean;
  writeDenied?: boolean;
  running?: boolean;
  notice?: string;
  coverage?: string;
  root?: string;
  hookSeen?: boolean;
  conversation?: string;
  scope?: string[];
  verification?: CheckView;
  review?: CheckView;
}

interface TabRef {
  id: string;
  projectPath: string;
  worktreePath?: string | null;
}

const STATUS_LABELS: Record<string, string> = {
  pending: '待执行',
  running: '进行中',
  passed: '已通过',
  completed: '已交付',
  failed: '失败',
  stale: '已过期',
  canceled: '已取消',
};

export const statusLabel = (status?: string) => STATUS_LABELS[status ?? ''] ?? '待执行';

// The hook entry is the user's to install; nothing installs it on its own.
export const HOOK_HINT =
  'Hook 需在设置「全局会话状态感知（hooks.json）」中登记 kovra-hook；未登记时本会话不会上报，审批无法进行。登记后请重新启动此 agy 会话。';

const hasBlocking = (c?: CheckView) => (c?.findings ?? []).some((f) => f.severity === 'blocking');

/** The capsule's label, tone and tooltip, first rule that applies. */
export function capsuleOf(s: EngineeringView | null, alert = false): { label: string; tone: string; tooltip: string } {
  const mode = s?.approvalMode || s?.mode;
  const pick = (): { label: string; tone: string; tooltip: string } => {
    if (!s || !mode) return { label: '工程', tone: 'idle', tooltip: '打开右侧工程模式抽屉（ENG / LITE / VERIFY / 独立评审 / 提炼经验）' };
    if (s.writeDenied) return { label: `${mode} · 拦截`, tone: 'danger', tooltip: s.notice || '已触发写入门禁拦截' };
    if (!s.approved) return { label: `${mode} · 待批`, tone: 'warn', tooltip: s.notice || '等待登记阶段 5 审批' };
    if (s.running) return { label: `${mode} · 检查中`, tone: 'accent', tooltip: s.notice || '正在执行验收或独立评审' };
    if (s.verification?.status === 'stale' || s.review?.status === 'stale')
      return { label: `${mode} · 过期`, tone: 'warn', tooltip: '工作树内容变化，旧验收或评审结果已失效' };
    if (s.verification?.status === 'passed' && s.review?.status === 'completed' && !hasBlocking(s.review))
      return { label: `${mode} · 可交阶段7`, tone: 'ok', tooltip: '验收与独立评审均已通过当前版本，无阻断项' };
    if (s.verification?.status === 'passed') return { label: `${mode} · 已验收`, tone: 'ok', tooltip: 'VERIFY 已通过当前版本，可运行独立评审' };
    return { label: `${mode} · 实施中`, tone: 'accent', tooltip: s.notice || '本批次已批准，可继续实施或运行 VERIFY' };
  };
  const c = pick();
  return alert ? { ...c, tooltip: c.tooltip + '（有新的自动任务结果或待确认的提议）' } : c;
}

/** The tab's engineering state: events first, else the status read once subscribed. */
export function useEngineeringState(tabId: string): { state: EngineeringView | null; error: string } {
  const [state, setState] = useState<EngineeringView | null>(null);
  const [error, setError] = useState('');
  const heard = useRef(false);
  const onState = useCallback(
    (p: { tabId: string; snapshot: Record<string, unknown> | null }) => {
      if (p.tabId !== tabId) return;
      heard.current = true;
      setState((p.snapshot as EngineeringView | null) ?? null);
    },
    [tabId],
  );
  useEvent(onEngineeringState, onState as never);
  useEffect(() => {
    let live = true;
    // A view that moves to another tab starts over with that tab's state.
    heard.current = false;
    setState(null);
    setError('');
    engineeringStatus(tabId)
      .then((s) => live && !heard.current && setState((s as EngineeringView | null) ?? null))
      .catch((e) => live && setError(String(e)));
    return () => {
      live = false;
    };
  }, [tabId]);
  return { state, error };
}

export function EngineeringCapsule({ tab, active, alert, onOpen }: { tab: TabRef; active: boolean; alert?: boolean; onOpen: () => void }) {
  const { state } = useEngineeringState(tab.id);
  const c = capsuleOf(state, alert);
  return (
    <button
      type="button"
      className={`btn small engineering-capsule tone-${c.tone}${active ? ' on' : ''}`}
      data-testid="engineering-capsule"
      title={c.tooltip}
      onClick={onOpen}
    >
      {c.label}
      {alert && <span className="badge">新</span>}
    </button>
  );
}

type Section = 'auto' | 'gate' | 'verify' | 'review' | 'memory';
const SECTIONS: [Section, string][] = [
  ['auto', '自动任务'],
  ['gate', '门禁'],
  ['verify', 'VERIFY'],
  ['review', '独立评审'],
  ['memory', '项目记忆'],
];

const COMMAND_EXAMPLE = '[["npm","test"]]';

export { parseCommands };

function CheckCard({ title, check }: { title: string; check?: CheckView }) {
  const rev = check?.revision ? ` · ${check.revision.slice(0, 8)}` : '';
  return (
    <div className="engineering-check" data-testid={`engineering-${title === 'VERIFY 验收' ? 'verify' : 'review'}-card`}>
      <h4>
        {title} <span className="badge">{statusLabel(check?.status) + rev}</span>
      </h4>
      {check?.detail && <pre className="engineering-detail">{check.detail}</pre>}
      {(check?.findings ?? []).map((f, i) => (
        <details key={i} open={f.severity === 'blocking'}>
          <summary>{`${f.severity === 'blocking' ? '阻断' : '建议'} · ${f.title} · ${f.path}:${f.line}`}</summary>
          <p>{f.explanation}</p>
          <pre>{f.quote}</pre>
        </details>
      ))}
    </div>
  );
}

export interface EngineeringPanelProps {
  tab: TabRef;
  approvedTask?: string;
  onHandoff: (text: string) => void;
  /** Opens the settings page at the hooks row. */
  onOpenHookSettings?: () => void;
}

export function EngineeringPanel({ tab, approvedTask, onHandoff, onOpenHookSettings }: EngineeringPanelProps) {
  const { state, error: loadError } = useEngineeringState(tab.id);
  const [section, setSection] = useState<Section>('auto');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<'ENG' | 'LITE'>('ENG');
  const [plan, setPlan] = useState(approvedTask ?? '');
  const [paths, setPaths] = useState('');
  const [commands, setCommands] = useState('');
  const [confirmed, setConfirmed] = useState(false);
  const [mcpDone, setMcpDone] = useState(false);

  const pathLines = paths
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);
  const parsedCommands = parseCommands(commands);
  const danger = useDangerFlags(pathLines, parsedCommands);
  const clearAcknowledged = danger.clear;

  const batchMode = (state?.approvalMode as 'ENG' | 'LITE' | null | undefined) ?? null;
  useEffect(() => {
    if (batchMode) setMode(batchMode);
    setConfirmed(false);
    clearAcknowledged();
  }, [state?.batchId, batchMode, clearAcknowledged]);

  const act = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };
  const hookOnline = !!(state?.hookSeen && state?.conversation);
  const batchId = state?.batchId ?? '';
  const running = !!state?.running;

  const approve = () =>
    act(async () => {
      if (!parsedCommands) throw `请将验收命令写成 JSON 参数数组，例如 ${COMMAND_EXAMPLE}`;
      await engineeringApprove(tab.id, batchId, plan, pathLines, parsedCommands, danger.acknowledged);
      setConfirmed(false);
    });
  // Commands that parse must be classified, and each of their flags acknowledged.
  const flagsSettled = !parsedCommands || (danger.ready && danger.allAcknowledged);

  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => {
    set(e.target.value);
    setConfirmed(false);
  };

  const header = (
    <div className="engineering-head">
      <span>{state?.root || tab.worktreePath || tab.projectPath}</span>
      <span className="badge" data-testid="engineering-hook">
        {hookOnline ? 'Hook 在线' : '等待 Hook'}
      </span>
      {state ? (
        <>
          {!hookOnline && (
            <div className="engineering-hook-hint" data-testid="engineering-hook-hint">
              <p>{HOOK_HINT}</p>
              {onOpenHookSettings && (
                <button type="button" className="btn small" onClick={onOpenHookSettings}>
                  前往设置登记
                </button>
              )}
            </div>
          )}
          <p data-testid="engineering-notice">{state.notice || '请选择工程模式'}</p>
          <p className="muted">{state.coverage}</p>
        </>
      ) : (
        <p>请先启动桌面会话。</p>
      )}
      {running && (
        <button type="button" className="btn small" onClick={() => act(() => engineeringCancel(tab.id))}>
          取消检查
        </button>
      )}
    </div>
  );

  const modeChoice = (
    <select className="select small" aria-label="工程模式" value={mode} onChange={(e) => setMode(e.target.value as 'ENG' | 'LITE')}>
      <option value="ENG">ENG 严格门禁</option>
      <option value="LITE">LITE 轻通道</option>
    </select>
  );

  const gateBody = () => {
    if (mode !== batchMode)
      return (
        <button type="button" className="btn" disabled={busy || running || !state} onClick={() => act(() => engineeringBegin(tab.id, mode))}>
          {state?.batchId ? `切换至 ${mode} 并开启新批次` : `开启 ${mode} 批次`}
        </button>
      );
    if (state?.approved)
      return (
        <>
          <h4>已批准改动范围</h4>
          <pre data-testid="engineering-scope">{(state.scope ?? []).join('\n')}</pre>
          <button type="button" className="btn" disabled={busy || running} onClick={() => act(() => engineeringBegin(tab.id, mode))}>
            开始新批次并重新审批
          </button>
        </>
      );
    return (
      <>
        <p>{mode === 'ENG' ? '请录入已获批的 /coding 阶段 5 计划。' : '请先通过 /coding small 的轻量计划审批。'}</p>
        <label>
          已批准的计划或任务书
          <textarea value={plan} onChange={edit(setPlan)} data-testid="engineering-plan" />
        </label>
        <label>
          允许路径（每行一项，目录以 / 结尾）
          <textarea value={paths} onChange={edit(setPaths)} data-testid="engineering-paths" />
        </label>
        <label>
          验收命令参数数组
          <textarea value={commands} onChange={edit(setCommands)} placeholder='[["npm","test"],["npm","run","lint"]]' data-testid="engineering-commands" />
        </label>
        <FlagChecklist danger={danger} />
        <label>
          <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} data-testid="engineering-confirm" />
          我确认本计划、路径及验收命令已批准
        </label>
        <button
          type="button"
          className="btn primary"
          data-testid="engineering-approve"
          disabled={!confirmed || !hookOnline || !plan.trim() || !paths.trim() || !commands.trim() || !flagsSettled || busy}
          onClick={approve}
        >
          批准本批次
        </button>
      </>
    );
  };

  const gate = () => (
    <>
      {modeChoice}
      {gateBody()}
    </>
  );

  const checks = (review: boolean) => {
    const check = review ? state?.review : state?.verification;
    const v = state?.verification;
    const canHandoff = review && v?.status === 'passed' && state?.review?.status === 'completed' && !hasBlocking(state?.review);
    return (
      <>
        <CheckCard title={review ? '独立只读评审' : 'VERIFY 验收'} check={check} />
        {!state?.approved ? (
          <p>请先在「门禁」中批准 ENG 或 LITE 批次。</p>
        ) : (
          <>
            <button
              type="button"
              className="btn"
              data-testid={review ? 'engineering-run-review' : 'engineering-run-verify'}
              disabled={busy || running || (review && v?.status !== 'passed')}
              onClick={() => act(() => engineeringRun(tab.id, batchId, review))}
            >
              {review ? '运行独立评审' : '运行已批准的验收'}
            </button>
            {canHandoff && (
              <button
                type="button"
                className="btn"
                onClick={() =>
                  act(async () => {
                    const reply = await engineeringHandoff(tab.id, batchId);
                    onHandoff('继续 /coding 阶段 7 压实。以下是当前 Worktree 的原生验收和独立评审交付，请核对后继续。\n' + JSON.stringify(reply, null, 2));
                  })
                }
              >
                填入阶段 7 草稿
              </button>
            )}
            {!review && state?.mode === 'VERIFY' && (
              <button type="button" className="btn" disabled={busy || running} onClick={() => act(() => engineeringResume(tab.id, batchId))}>
                恢复实施
              </button>
            )}
          </>
        )}
        <p className="muted">
          {review
            ? '独立评审需要当前版本已通过 VERIFY；agy 以只读权限检查改动，原生端逐字核对每段引文与磁盘上的文件。'
            : '版本涵盖 Git HEAD、暂存区、跟踪文件和非忽略的新文件。检查命令以桌面进程权限运行。'}
        </p>
      </>
    );
  };

  return (
    <div className="engineering-panel" data-testid="engineering-panel">
      <div className="section-tabs" role="tablist">
        {SECTIONS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={section === id}
            className={section === id ? 'btn small on' : 'btn small'}
            onClick={() => {
              setSection(id);
              setError('');
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {section === 'auto' ? (
        <DeliveryPanel projectPath={tab.projectPath} sourcePath={tab.worktreePath || tab.projectPath} />
      ) : (
        <>
          {header}
          {(error || loadError) && <p className="error" data-testid="engineering-error">{error || loadError}</p>}
          {state && section === 'gate' && gate()}
          {state && section === 'verify' && checks(false)}
          {state && section === 'review' && checks(true)}
          {section === 'memory' && (
            <>
              <ProjectMemoryCard projectPath={tab.projectPath} onUse={onHandoff} />
              {state && (
                <>
                  <button
                    type="button"
                    className="btn"
                    disabled={mcpDone || busy}
                    onClick={() =>
                      act(async () => {
                        await engineeringRegisterMcp(tab.id);
                        setMcpDone(true);
                      })
                    }
                  >
                    注册项目工程 MCP
                  </button>
                  {mcpDone && <p className="muted">已写入此项目的 MCP 配置，新启动的 agy 会话可加载。</p>}
                </>
              )}
            </>
          )}
        </>
      )}
    </div>
  );
}
