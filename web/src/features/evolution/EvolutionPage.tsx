// A project's self-evolution: review metrics, rule proposals from repeated
// failures, the candidate evaluation and its promotion, the degradation
// alert, and the asset versions with their rollback.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import {
  evolutionAnalyze,
  evolutionApplyProposal,
  evolutionDismissProposal,
  evolutionL2Evaluate,
  evolutionL2Promote,
  evolutionOverview,
  evolutionRollbackVersion,
} from '../../api/commands';
import { errorText } from '../../api/errors';
import type { PageProps } from '../../components/pageProps';
import { Badge, MessageSlot, useMounted } from '../../ui/common';
import { head } from '../inbox/reviews';
import {
  DEFAULT_BUDGET,
  DEFAULT_CANDIDATE,
  DEFAULT_TARGET,
  budgetOf,
  proposalStatusLabel,
  sidecarBadge,
  signedPct,
  sourceLabel,
  type EvaluationResult,
  type EvolutionOverview,
  type ProposalView,
  type VersionView,
  type VersionWrite,
} from './evolution';
import './evolution.css';

export interface EvolutionPageProps {
  projects: { path: string; name: string }[];
  /** Shown first when it is registered. */
  initialProject?: string;
}

export function EvolutionPage({ projects, initialProject }: EvolutionPageProps) {
  const headId = useId();
  const mounted = useMounted();
  const [chosen, setChosen] = useState(() => (initialProject && projects.some((p) => p.path === initialProject) ? initialProject : ''));
  const project = projects.some((p) => p.path === chosen) ? chosen : (projects[0]?.path ?? '');
  const [overview, setOverview] = useState<EvolutionOverview | null>(null);
  const [loading, setLoading] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const runningRef = useRef<string | null>(null);
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const [target, setTarget] = useState(DEFAULT_TARGET);
  const [budget, setBudget] = useState(String(DEFAULT_BUDGET));
  const [candidate, setCandidate] = useState(DEFAULT_CANDIDATE);
  const [result, setResult] = useState<EvaluationResult | null>(null);
  // A late answer for a project no longer shown is dropped.
  const loadNo = useRef(0);

  const reload = useCallback(async () => {
    if (!project) return;
    const n = ++loadNo.current;
    setLoading(true);
    try {
      const view = (await evolutionOverview(project)) as EvolutionOverview;
      if (n === loadNo.current && mounted.current) setOverview(view);
    } catch (err) {
      if (n === loadNo.current && mounted.current) setError(errorText(err));
    } finally {
      if (n === loadNo.current && mounted.current) setLoading(false);
    }
  }, [project, mounted]);

  useEffect(() => {
    setResult(null);
    setOverview(null);
    setMessage('');
    setError('');
    void reload();
  }, [reload]);

  /** One action at a time, under its key; it says what it did and reloads the overview. */
  const act = async <T,>(key: string, request: () => Promise<T>, done: (value: T) => string, refresh = true) => {
    if (runningRef.current) return;
    runningRef.current = key;
    setRunning(key);
    setMessage('');
    setError('');
    try {
      const value = await request();
      if (!mounted.current) return;
      setMessage(done(value));
      if (refresh) await reload();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      runningRef.current = null;
      if (mounted.current) setRunning(null);
    }
  };

  if (projects.length === 0)
    return (
      <div className="pg-page" data-testid="evolution-page">
        <p className="pg-empty">请先在左侧添加项目目录。</p>
      </div>
    );

  const busy = running !== null;
  const alert = overview?.degradationAlert?.active ? overview.degradationAlert : null;
  const metrics = overview?.metrics;

  const analyze = () =>
    act('analyze', () => evolutionAnalyze(project), (n) =>
      n > 0 ? `已生成 ${n} 条新的进化候选，请审阅 Diff 后决定是否生效。` : '当前未达到聚类阈值（同类退回 >= 2 次或同类失败 >= 3 次），无新增候选。',
    );
  const rollbackAlert = (versionId: string) =>
    act(versionId, () => evolutionRollbackVersion(project, versionId) as Promise<VersionWrite>, (v) =>
      `已按劣化告警一键无损回滚 ${v.relPath}（SHA-256 ${head(v.sha256, 10)}）。`,
    );
  const rollback = (version: VersionView) =>
    act(version.versionId, () => evolutionRollbackVersion(project, version.versionId) as Promise<VersionWrite>, (v) =>
      `已无损回滚 ${v.relPath} 至 ${head(v.versionId, 10)}（SHA-256 核对一致：${head(v.sha256, 10)}）。`,
    );
  const apply = (p: ProposalView) =>
    act(p.id, () => evolutionApplyProposal(project, p.id) as Promise<VersionWrite>, (v) =>
      `已写入 ${v.relPath}（版本 ${head(v.versionId, 10)}，SHA-256 ${head(v.sha256, 10)}）。`,
    );
  const dismiss = (p: ProposalView) => act(p.id, () => evolutionDismissProposal(project, p.id), () => '已忽略该候选提案。');
  const evaluate = () =>
    act(
      'evaluate',
      () =>
        evolutionL2Evaluate(project, {
          targetAsset: target.trim(),
          candidateContent: candidate,
          maxMetricCalls: budgetOf(budget),
          timeoutSecs: 30,
          cases: [],
        }) as Promise<EvaluationResult>,
      (r) => {
        setResult(r);
        return `L2 脱敏评测完成（引擎：${r.engineUsed}，耗时 ${r.elapsedMs} ms）。`;
      },
      false,
    );
  const promote = (r: EvaluationResult) =>
    act(
      'promote',
      () => evolutionL2Promote(project, r.targetAsset, r.proposedContent, `L2 脱敏评测升级（${signedPct(r.scoreDeltaPct)}）`) as Promise<VersionWrite>,
      (v) => {
        setResult(null);
        return `人工确认升级完成：${v.relPath}（版本 ${head(v.versionId, 10)}，SHA-256 ${head(v.sha256, 10)}）。`;
      },
    );

  const proposals = overview?.proposals ?? [];
  // Oldest first: a version that a write adds joins the foot of the list and moves none above it.
  const versions = [...(overview?.versions ?? [])].reverse();

  return (
    <div className="pg-page" data-testid="evolution-page">
      <section className="pg-wide" aria-labelledby={headId}>
        <div className="ev-top">
          <div>
            <h1 className="pg-title" id={headId}>
              自我进化与资产版本库（L1 原生 RSI + L2 脱敏对比评测）
            </h1>
            <p className="pg-lead">零 Python 依赖即可运行 L1 与内置脱敏评测 · 内核红线 100% 硬拦截 · 支持劣化自动告警与 SHA-256 一键回滚</p>
          </div>
          <div className="pg-toolbar">
            <select className="select" aria-label="选择进化项目" value={project} disabled={loading || busy} onChange={(e) => setChosen(e.target.value)}>
              {projects.map((p) => (
                <option key={p.path} value={p.path}>
                  {p.name}
                </option>
              ))}
            </select>
            <button type="button" className="btn small primary" disabled={busy && running !== 'analyze'} onClick={() => void analyze()}>
              {running === 'analyze' ? '聚类分析中…' : '运行 L1 聚类分析'}
            </button>
          </div>
        </div>
        {/* Kept at the top of the view, so that an action's result reads where the page is scrolled to. */}
        <MessageSlot text={error || message} tone={error ? 'danger' : undefined} className="ev-slot" />

        {alert && (
          <div className="ev-card ev-danger" role="region" aria-label="线上通过率劣化告警">
            <strong>{`线上通过率劣化告警 · ${alert.relPath}`}</strong>
            <p className="ev-line">{alert.reason}</p>
            <div className="ev-actions">
              <button type="button" className="btn small danger" disabled={busy} onClick={() => void rollbackAlert(alert.rollbackTargetId)}>
                一键回滚至安全父版本
              </button>
            </div>
          </div>
        )}

        {metrics && (
          <div className="ev-metrics">
            <Tile label="审核轨迹" value={String(metrics.totalEpisodes)} />
            <Tile label="通过率" value={metrics.passRatePct === null ? '暂无数据' : `${metrics.passRatePct}%`} />
            <Tile label="人工退回" value={String(metrics.rejectedCount)} />
            <Tile label="异常失败" value={String(metrics.failedCount)} />
          </div>
        )}

        <div className="ev-card" role="region" aria-label="L2 深度进化与脱敏回归对比卡（M4）">
          <div className="ev-head">
            <strong>L2 深度进化与脱敏回归对比卡（M4）</strong>
            {overview && <Badge tone={overview.sidecar.pythonAvailable ? 'accent' : 'ok'}>{sidecarBadge(overview.sidecar)}</Badge>}
          </div>
          {overview && (
            <p className="pg-note" data-testid="sidecar-detail">
              {overview.sidecar.detail}
            </p>
          )}
          <label className="ev-field">
            <span>目标受控资产相对路径</span>
            <input className="input" value={target} onChange={(e) => setTarget(e.target.value)} />
          </label>
          <label className="ev-field">
            <span>评估预算上限 (max_metric_calls)</span>
            <input className="input" type="number" min={8} max={60} value={budget} onChange={(e) => setBudget(e.target.value)} />
          </label>
          <label className="ev-field">
            <span>候选资产内容（先过内核红线校验，仅经人工确认才升级版本）</span>
            <textarea className="input ev-candidate" rows={4} value={candidate} onChange={(e) => setCandidate(e.target.value)} />
          </label>
          <div className="ev-actions">
            <button type="button" className="btn small" disabled={(busy && running !== 'evaluate') || candidate.trim() === ''} onClick={() => void evaluate()}>
              {running === 'evaluate' ? '脱敏评测中…' : '运行脱敏回归对比评测'}
            </button>
          </div>
          {/* The result's place is kept, so that its coming and going moves nothing under it. */}
          <div className="ev-result-place">{result && <Evaluation result={result} busy={busy} onPromote={() => void promote(result)} />}</div>
        </div>

        <h2 className="ev-section">{`L1 候选进化提案（${proposals.length}）`}</h2>
        {proposals.length === 0 ? (
          <p className="pg-empty">暂无候选提案。在审核收件箱积累退回意见或执行失败后，点击右上角「运行 L1 聚类分析」。</p>
        ) : (
          proposals.map((p) => <Proposal key={p.id} proposal={p} busy={busy} onApply={() => void apply(p)} onDismiss={() => void dismiss(p)} />)
        )}

        <h2 className="ev-section">{`资产版本历史与一键回滚（${versions.length}）`}</h2>
        {versions.length === 0 ? (
          <p className="pg-empty">该项目受控资产目录（.kovra/rules/、.claude/skills/、.agents/skills/ 等）暂无版本记录。</p>
        ) : (
          <ul className="ev-versions">
            {versions.map((v) => (
              <li key={v.versionId} className="ev-version" aria-label={`版本 ${head(v.versionId, 12)}`}>
                <div className="ev-head">
                  <code>{v.relPath}</code>
                  <Badge>{v.assetKind}</Badge>
                  <Badge tone="accent">{sourceLabel(v.source)}</Badge>
                  <button type="button" className="btn small" disabled={busy} onClick={() => void rollback(v)}>
                    一键回滚至此版本
                  </button>
                </div>
                <p className="pg-note">
                  {`版本 ${head(v.versionId, 12)} · SHA-256 ${head(v.sha256, 12)}${v.parentVersion ? ` · 父版本 ${head(v.parentVersion, 12)}` : ' · 初始基线'} · ${v.note}`}
                </p>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

/**
 * A proposal card. Once applied or dismissed here it keeps the height it had
 * when its button was pressed, so that with its diff folded and its buttons
 * gone the next proposal's buttons do not move up under the pointer.
 */
function Proposal({ proposal: p, busy, onApply, onDismiss }: { proposal: ProposalView; busy: boolean; onApply: () => void; onDismiss: () => void }) {
  const ref = useRef<HTMLElement>(null);
  const [kept, setKept] = useState<number | undefined>();
  const keep = (then: () => void) => () => {
    setKept(ref.current?.getBoundingClientRect().height);
    then();
  };
  return (
    <article ref={ref} className="ev-card" aria-label={p.title} style={kept ? { minHeight: kept } : undefined}>
      <div className="ev-head">
        <strong>{p.title}</strong>
        <Badge tone={p.status === 'pending' ? 'warn' : p.status === 'applied' ? 'ok' : undefined}>{proposalStatusLabel(p.status)}</Badge>
      </div>
      <p className="ev-line">{p.rootCause}</p>
      <p className="pg-note">{` 目标资产：${p.targetAsset} · 原始证据：${p.evidenceIds.join(', ')}`}</p>
      <details className="ev-diff" open={p.status === 'pending'}>
        <summary>查看 Diff 对比</summary>
        <pre>{p.diffPreview}</pre>
      </details>
      {p.status === 'pending' && (
        <div className="ev-actions">
          <button type="button" className="btn small primary" disabled={busy} onClick={keep(onApply)}>
            批准并生效
          </button>
          <button type="button" className="btn small" disabled={busy} onClick={keep(onDismiss)}>
            忽略
          </button>
        </div>
      )}
    </article>
  );
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="ev-tile" role="group" aria-label={label}>
      <span className="ev-tile-label">{label}</span>
      <strong className="ev-tile-value">{value}</strong>
    </div>
  );
}

function Evaluation({ result, busy, onPromote }: { result: EvaluationResult; busy: boolean; onPromote: () => void }) {
  return (
    <div className="ev-result" data-testid="evaluation-result">
      <div className="ev-head">
        <strong>{`新旧评分对比：${result.oldScorePct.toFixed(1)}% → ${result.newScorePct.toFixed(1)}%（${signedPct(result.scoreDeltaPct)}）`}</strong>
        <Badge tone={result.passedPromotionGate ? 'ok' : 'danger'}>{result.passedPromotionGate ? '通过晋级门槛' : '未达晋级门槛'}</Badge>
      </div>
      <p className="ev-line">{`${result.gateReason} 预算消耗 ${result.metricCallsUsed}/${result.budgetLimit} · 引擎 ${result.engineUsed}`}</p>
      <ul className="ev-cases">
        {result.caseDiffs.map((d) => (
          <li key={d.id}>{`[${d.id}] ${d.title} · 旧 ${d.oldPassed ? '通过' : '未过'} / 新 ${d.newPassed ? '通过' : '未过'}（${d.note}）`}</li>
        ))}
      </ul>
      <details className="ev-diff">
        <summary>查看候选 Diff</summary>
        <pre>{result.diffPreview}</pre>
      </details>
      {result.passedPromotionGate && (
        <div className="ev-actions">
          <button type="button" className="btn small primary" disabled={busy} onClick={onPromote}>
            人工确认并升级版本
          </button>
        </div>
      )}
    </div>
  );
}

export const EvolutionPageEntry = (props: PageProps) => (
  <EvolutionPage
    key={props.view?.kind === 'evolution' ? (props.view.project ?? '') : ''}
    projects={props.config.projects}
    initialProject={props.view?.kind === 'evolution' ? props.view.project : props.projectPath}
  />
);
