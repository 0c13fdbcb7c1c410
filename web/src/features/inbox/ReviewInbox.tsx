// The review cards of one project: record a human verdict, ask the local
// gateway for a summary, and send a rejected delivery back as a revision.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { reviewDecide, reviewList, reviewRevisionPlan, reviewRevisionStart, reviewSummarize } from '../../api/commands';
import { errorText } from '../../api/errors';
import type { ReviewCard, RevisionPlan } from '../../api/types';
import { FlagChecklist, useKnownFlags } from '../../components/DangerFlags';
import type { ReviewsEntryProps } from '../../components/pageProps';
import { Badge, MessageSlot, useMounted } from '../../ui/common';
import { evidenceText, head, revisable, statusLabel } from './reviews';
import './inbox.css';

export interface ReviewInboxProps {
  projects: { path: string; name: string }[];
  /** Shown first when it is registered. */
  initialProject?: string;
  onOpenSession: (projectPath: string, sessionId: string) => void;
  onOpenTask?: (projectPath: string, taskId: string) => void;
}

/** A card as the page shows it, with what happened to it here. */
interface CardView {
  card: ReviewCard;
  /** The text of the verdict field. */
  reason: string;
  /** The reason of a rejection recorded here. */
  rejectedReason: string;
  /** The plan on show; `serial` tells a fresh plan from the one before. */
  plan: { plan: RevisionPlan; serial: number } | null;
  message: string;
  error: string;
}

type Load = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; cards: CardView[] };

type Update = (view: CardView) => CardView;

const cardView = (card: ReviewCard): CardView => ({ card, reason: '', rejectedReason: '', plan: null, message: '', error: '' });

export function ReviewInbox({ projects, initialProject, onOpenSession, onOpenTask }: ReviewInboxProps) {
  const headId = useId();
  const mounted = useMounted();
  const [chosen, setChosen] = useState(() => (initialProject && projects.some((p) => p.path === initialProject) ? initialProject : ''));
  const project = projects.some((p) => p.path === chosen) ? chosen : (projects[0]?.path ?? '');
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  // Each load numbers the list; a late answer of an action on an older list is dropped.
  const listNo = useRef(0);
  const planSerial = useRef(0);
  // The verdict texts typed into the cards of one project, by card id: a new
  // list keeps those of the cards still in it.
  const typed = useRef({ project: '', reasons: new Map<string, string>() });

  const reload = useCallback(() => {
    if (!project) return;
    const n = ++listNo.current;
    setLoad({ state: 'loading' });
    reviewList(project).then(
      (list) => {
        if (n !== listNo.current || !mounted.current) return;
        const cards = list ?? [];
        const before = typed.current.project === project ? typed.current.reasons : new Map<string, string>();
        const reasons = new Map(cards.filter((c) => before.has(c.id)).map((c) => [c.id, before.get(c.id)!]));
        typed.current = { project, reasons };
        setLoad({ state: 'ready', cards: cards.map((c) => ({ ...cardView(c), reason: reasons.get(c.id) ?? '' })) });
      },
      (err) => n === listNo.current && mounted.current && setLoad({ state: 'failed', error: errorText(err) }),
    );
  }, [project, mounted]);

  useEffect(reload, [reload]);

  const update = (id: string, change: Update, list = listNo.current) => {
    if (list !== listNo.current || !mounted.current) return;
    setLoad((l) => (l.state === 'ready' ? { ...l, cards: l.cards.map((v) => (v.card.id === id ? change(v) : v)) } : l));
  };

  /** One request of one card at a time for the whole page. */
  const run = async <T,>(id: string, progress: string, request: () => Promise<T>, done: (value: T) => Update, failed: (error: string) => Update) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const list = listNo.current;
    update(id, (v) => ({ ...v, message: progress, error: '' }));
    try {
      const value = await request();
      update(id, done(value), list);
    } catch (err) {
      update(id, failed(errorText(err)), list);
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const summarize = (v: CardView) =>
    run(
      v.card.id,
      '正在生成摘要…',
      async () => {
        const summary = await reviewSummarize(project, v.card.id);
        if (typeof summary !== 'string' || !summary.trim()) throw '模型未返回摘要。';
        return summary;
      },
      (summary) => (c) => ({ ...c, card: { ...c.card, summary }, message: '已生成模型摘要。' }),
      (error) => (c) => ({ ...c, message: '', error: `生成摘要失败。${error}` }),
    );

  const decide = (v: CardView, verdict: 'approved' | 'rejected') => {
    const reason = v.reason.trim();
    if (verdict === 'rejected' && !reason) {
      update(v.card.id, (c) => ({ ...c, error: '请填写退回意见。' }));
      return;
    }
    void run(
      v.card.id,
      '正在记录审核结果…',
      () => reviewDecide(project, v.card.id, verdict, reason),
      () => (c) => ({
        ...c,
        card: { ...c.card, status: verdict },
        rejectedReason: verdict === 'rejected' ? reason : '',
        message: verdict === 'approved' ? '已记录批准，未合并。' : '已记录退回意见，未派发修订。',
      }),
      (error) => (c) => ({ ...c, message: '', error: `记录审核结果失败。${error}` }),
    );
  };

  const planRevision = (v: CardView) =>
    run(
      v.card.id,
      '正在复核工作树…',
      () => reviewRevisionPlan(project, v.card.id),
      (plan) => (c) => ({ ...c, plan: { plan, serial: ++planSerial.current }, message: '' }),
      (error) => (c) => ({ ...c, plan: null, message: '', error: `核对修订计划失败。${error}` }),
    );

  const startRevision = (v: CardView, plan: RevisionPlan, ackFlags: string[]) =>
    run(
      v.card.id,
      '正在派发修订…',
      async () => {
        const task = await reviewRevisionStart(project, v.card.id, plan.token, ackFlags);
        if (typeof task !== 'string' || !task) throw '未收到任务编号，请刷新核对';
        return task;
      },
      (task) => (c) => ({ ...c, card: { ...c.card, revisionTask: task }, plan: null, message: '修订已排队，完成后可刷新查看新审核卡。' }),
      (error) => (c) => ({ ...c, plan: null, message: '', error: `修订未确认，请刷新核对。${error}` }),
    );

  let body;
  if (projects.length === 0) body = <p className="pg-empty">暂无项目，请先添加项目。</p>;
  else if (load.state === 'loading') body = <p className="pg-empty">正在加载审核记录…</p>;
  else if (load.state === 'failed')
    body = (
      <p className="pg-error" role="alert">
        {`加载失败，请刷新重试。${load.error}`}
      </p>
    );
  else if (load.cards.length === 0) body = <p className="pg-empty">当前项目暂无审核记录。</p>;
  else
    body = load.cards.map((v) => (
      <Card
        key={v.card.id}
        view={v}
        busy={busy}
        onReason={(reason) => {
          typed.current.reasons.set(v.card.id, reason);
          update(v.card.id, (c) => ({ ...c, reason }));
        }}
        onOpenSession={() => v.card.sessionId && onOpenSession(project, v.card.sessionId)}
        onOpenTask={onOpenTask && v.card.revisionTask ? () => onOpenTask(project, v.card.revisionTask!) : undefined}
        onSummarize={() => void summarize(v)}
        onDecide={(verdict) => decide(v, verdict)}
        onPlan={() => void planRevision(v)}
        onCancelPlan={() => update(v.card.id, (c) => ({ ...c, plan: null }))}
        onStart={(plan, codes) => void startRevision(v, plan, codes)}
      />
    ));

  return (
    <div className="pg-page" data-testid="review-inbox">
      <section className="pg-wide" aria-labelledby={headId}>
        <h1 className="pg-title" id={headId}>
          审核收件箱
        </h1>
        <p className="pg-lead">模型摘要仅在点击后通过 Tarvik 生成，可能转发至上游模型并计费。</p>
        {projects.length > 0 && (
          <div className="pg-toolbar">
            <select className="select" aria-label="审核项目" value={project} onChange={(e) => setChosen(e.target.value)}>
              {projects.map((p) => (
                <option key={p.path} value={p.path}>
                  {`${p.name} · ${p.path}`}
                </option>
              ))}
            </select>
            <button type="button" className="btn small" disabled={busy} onClick={reload}>
              刷新
            </button>
          </div>
        )}
        {body}
      </section>
    </div>
  );
}

interface CardProps {
  view: CardView;
  busy: boolean;
  onReason: (text: string) => void;
  onOpenSession: () => void;
  onOpenTask?: () => void;
  onSummarize: () => void;
  onDecide: (verdict: 'approved' | 'rejected') => void;
  onPlan: () => void;
  onCancelPlan: () => void;
  onStart: (plan: RevisionPlan, ackFlags: string[]) => void;
}

function Card({ view, busy, onReason, onOpenSession, onOpenTask, onSummarize, onDecide, onPlan, onCancelPlan, onStart }: CardProps) {
  const { card } = view;
  const pending = card.status === 'pending';
  const tone = card.status === 'approved' ? 'ok' : card.status === 'rejected' ? 'danger' : 'warn';
  return (
    <article className="ri-card" aria-label={card.title} data-review-id={card.id}>
      <div className="ri-head">
        <strong className="ri-title">{card.title}</strong>
        <Badge tone={tone}>{statusLabel(card.status)}</Badge>
      </div>
      <p className="ri-summary">{card.summary || '暂无摘要'}</p>
      {card.evidence.length > 0 ? (
        <details className="ri-folded">
          <summary>{`验证证据（${card.evidence.length}）`}</summary>
          <ul>
            {card.evidence.map((e, i) => (
              <li key={i}>{evidenceText(e)}</li>
            ))}
          </ul>
        </details>
      ) : (
        <p className="pg-note">暂无验证证据</p>
      )}
      {view.rejectedReason && <p className="ri-line">{`退回意见 · ${view.rejectedReason}`}</p>}
      {card.revisionTask && <p className="ri-line">{`已派发 · ${head(card.revisionTask, 10)}`}</p>}
      {pending && (
        <textarea
          className="input ri-reason"
          rows={2}
          aria-label="审核意见"
          placeholder="审核意见（退回必填）"
          value={view.reason}
          onChange={(e) => onReason(e.target.value)}
        />
      )}
      <div className="ri-actions">
        {card.sessionId && (
          <button type="button" className="btn small" onClick={onOpenSession}>
            查看原会话
          </button>
        )}
        {card.revisionTask && onOpenTask && (
          <button type="button" className="btn small" onClick={onOpenTask}>
            查看修订任务
          </button>
        )}
        <button type="button" className="btn small" disabled={busy} onClick={onSummarize}>
          调用模型生成摘要
        </button>
        {revisable(card) && (
          <button type="button" className="btn small" disabled={busy} onClick={onPlan}>
            核对修订计划
          </button>
        )}
        {pending && (
          <>
            <span className="pg-note">仅记录审核，不合并或派发修订</span>
            <span className="pg-spacer" />
            <button type="button" className="btn small danger" disabled={busy} onClick={() => onDecide('rejected')}>
              退回
            </button>
            <button type="button" className="btn small primary" disabled={busy} onClick={() => onDecide('approved')}>
              批准
            </button>
          </>
        )}
      </div>
      {view.plan && <PlanView key={view.plan.serial} plan={view.plan.plan} busy={busy} onCancel={onCancelPlan} onStart={onStart} />}
      <MessageSlot text={view.error || view.message} tone={view.error ? 'danger' : undefined} className="pg-note" />
    </article>
  );
}

function PlanView({
  plan,
  busy,
  onCancel,
  onStart,
}: {
  plan: RevisionPlan;
  busy: boolean;
  onCancel: () => void;
  onStart: (plan: RevisionPlan, ackFlags: string[]) => void;
}) {
  const danger = useKnownFlags(plan.flags);
  const ticked = plan.flags.filter((f) => danger.acknowledged.includes(f.code)).map((f) => f.code);
  return (
    <section className="ri-plan" aria-label="修订计划">
      <h3>{`${plan.newWorktree ? '从已审核提交创建独立工作树' : '在原任务工作树继续修订'} · ${head(plan.base, 12)}`}</h3>
      <p className="ri-line">{`原目标 · ${plan.goal}`}</p>
      <p className="ri-line">{`退回意见 · ${plan.reason}`}</p>
      <p className="ri-line">{`允许改动 · ${plan.scope.join('、')}`}</p>
      <details className="ri-folded">
        <summary>{`原验收条目（${plan.acceptance.length}）`}</summary>
        <ul>
          {plan.acceptance.map((a, i) => (
            <li key={i}>{a}</li>
          ))}
        </ul>
      </details>
      <div className="ri-line">验收命令</div>
      <ul className="ri-commands">
        {plan.commands.map((c, i) => (
          <li key={i} className="pg-mono">
            {JSON.stringify(c)}
          </li>
        ))}
      </ul>
      <FlagChecklist danger={danger} testId="revision-flags" />
      <p className="pg-note">将调用编码和评审模型，可能计费。修订后重新验收，不自动提交或合并。</p>
      <div className="ri-actions">
        <button type="button" className="btn small" disabled={busy} onClick={onCancel}>
          取消
        </button>
        <button type="button" className="btn small primary" disabled={busy || !danger.allAcknowledged} onClick={() => onStart(plan, ticked)}>
          确认派发修订
        </button>
      </div>
    </section>
  );
}

/** The page as the shell shows it, for the view's project. */
export const ReviewInboxEntry = (props: ReviewsEntryProps) => (
  <ReviewInbox
    key={props.view?.kind === 'reviews' ? (props.view.project ?? '') : ''}
    projects={props.config.projects}
    initialProject={props.view?.kind === 'reviews' ? props.view.project : undefined}
    onOpenSession={props.onOpenSession ?? (() => {})}
    onOpenTask={props.onOpenTask}
  />
);
