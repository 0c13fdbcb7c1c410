// One task group: its graph with the nodes' stages, the group's controls,
// and one card per node with its requirements and attempts.
import { useRef, useState } from 'react';
import { deliveryGroupControl, revealInExplorer } from '../api/commands';
import { errorText } from '../api/errors';
import { firstLine, MODEL_FIELDS } from '../model/delivery';
import { currentStage, nodeBadge, nodeLabel, nodeStageLabel, type DeliveryGroup, type GroupAttempt, type GroupNode } from '../model/groups';
import { TaskGraph } from './TaskGraph';
import './groups.css';

export interface GroupDetailProps {
  group: DeliveryGroup;
  onRefresh: () => void;
}

type Action = 'pause' | 'resume' | 'cancel' | 'retry';

const ENDED = ['canceled', 'ready', 'integrated'];
const RETRYABLE = ['paused', 'interrupted', 'canceled'];

const ATTEMPT_FIELDS: [keyof GroupAttempt, string][] = [
  ['id', '任务编号'],
  ['worktree', '工作目录'],
  ['detail', '结果'],
  ['implementation', '实现'],
  ['verification', '验收'],
  ['review', '审核'],
];

export function GroupDetail({ group, onRefresh }: GroupDetailProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [asking, setAsking] = useState(false);
  // The attempt whose old processes the user confirmed stopped.
  const [confirmed, setConfirmed] = useState<string[]>([]);
  const cards = useRef<(HTMLDivElement | null)[]>([]);
  const controllable = !ENDED.includes(group.stage);

  const control = async (action: Action, taskId: string | null = null) => {
    setBusy(true);
    setError('');
    try {
      await deliveryGroupControl(group.id, action, taskId, action === 'retry');
      setAsking(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      onRefresh();
    }
  };

  return (
    <div className="group-panel group-detail" data-testid="group-detail">
      <div className="card">
        <strong>{group.goal}</strong>
        <p className="pg-note">{`来源工作区：${group.sourcePath}`}</p>
        <p className="pg-note">{`基线提交：${group.base}`}</p>
        <p className="pg-note">{`任务组：${group.id}`}</p>
        <TaskGraph
          nodes={group.nodes.map((n) => ({ goal: n.request.goal, dependencies: n.dependencies, integration: n.integration, stage: currentStage(n) }))}
          onLocate={(i) => cards.current[i]?.scrollIntoView?.({ block: 'nearest' })}
        />
        {group.stage === 'attention' && <p className="pg-error">有任务需要处理，其他独立任务继续派发。</p>}
        {group.stage === 'ready' && <p className="pg-note">各任务已单独通过，请手动整合结果并进行集成验证。</p>}
      </div>
      {controllable && (
        <div className="card" data-testid="group-controls">
          <p className="pg-note">暂停派发不影响已运行的任务。暂停期间重试的任务将在继续派发后执行。</p>
          <div className="row">
            {group.stage === 'paused' ? (
              <button type="button" className="btn small" disabled={busy} onClick={() => void control('resume')}>
                继续派发
              </button>
            ) : (
              <button type="button" className="btn small" disabled={busy} onClick={() => void control('pause')}>
                暂停派发
              </button>
            )}
            {!asking && (
              <button type="button" className="btn small danger" disabled={busy} onClick={() => setAsking(true)}>
                取消任务组
              </button>
            )}
          </div>
          {asking && (
            <div className="row" data-testid="group-cancel-confirm">
              <span>取消后不可恢复。</span>
              <button type="button" className="btn small danger" disabled={busy} onClick={() => void control('cancel')}>
                确认取消任务组
              </button>
              <button type="button" className="btn small" disabled={busy} onClick={() => setAsking(false)}>
                返回
              </button>
            </div>
          )}
        </div>
      )}
      {error && (
        <p className="pg-error" role="alert" data-testid="group-detail-error">
          {error}
        </p>
      )}
      {group.nodes.map((node, i) => (
        <NodeCard
          key={i}
          group={group}
          index={i}
          node={node}
          refCard={(el) => {
            cards.current[i] = el;
          }}
          retry={
            controllable && RETRYABLE.includes(currentStage(node))
              ? {
                  confirmed: confirmed.includes(node.attempts.at(-1)!.id),
                  setConfirmed: (on) => {
                    const id = node.attempts.at(-1)!.id;
                    setConfirmed((list) => (on ? [...list.filter((x) => x !== id), id] : list.filter((x) => x !== id)));
                  },
                  run: () => void control('retry', node.attempts.at(-1)!.id),
                  disabled: busy,
                }
              : null
          }
          onReveal={(path) => void revealInExplorer(path).catch((err) => setError(errorText(err)))}
        />
      ))}
    </div>
  );
}

interface Retry {
  confirmed: boolean;
  setConfirmed: (on: boolean) => void;
  run: () => void;
  disabled: boolean;
}

function NodeCard({
  group,
  index,
  node,
  refCard,
  retry,
  onReveal,
}: {
  group: DeliveryGroup;
  index: number;
  node: GroupNode;
  refCard: (el: HTMLDivElement | null) => void;
  retry: Retry | null;
  onReveal: (path: string) => void;
}) {
  const label = nodeLabel(index, node.integration);
  const stage = currentStage(node);
  const last = node.attempts.at(-1);
  const request = node.request;
  return (
    <div className="card" data-testid="group-node-card" data-stage={stage} ref={refCard}>
      <div className="row">
        <strong>{`${label}　${request.goal}`}</strong>
        <span className="pg-badge" data-testid="group-node-badge">
          {nodeBadge(group, index)}
        </span>
      </div>
      <p className="pg-note">{`前置任务：${node.dependencies.map((d) => d + 1).join('、')}`}</p>
      {node.integration && (
        <>
          <p className="pg-note">{`集成工作树：${last?.worktree || '尚未创建'}`}</p>
          <p className="pg-note">{`组合验收命令：${JSON.stringify(request.commands)}`}</p>
          {last?.verification && <pre>{last.verification}</pre>}
          {stage === 'integrated' && <p className="pg-note">组合验收通过，未自动提交或合并。</p>}
        </>
      )}
      {stage === 'paused' && <p className="pg-note">重试将创建新工作树，不会沿用失败目录的手动修改。如需改变前置代码或命令，请修订基线或计划后新建任务组。</p>}
      <details>
        <summary>任务要求</summary>
        <p>{request.goal}</p>
        <p>{`范围：${request.scope.join('、')}`}</p>
        <p>{`验收命令：${JSON.stringify(request.commands)}`}</p>
        <pre>{`验收标准：${request.acceptance.join('\n')}`}</pre>
        {MODEL_FIELDS.filter(([key]) => request[key]).map(([key, name]) => (
          <p key={key}>{`${name}：${request[key]}`}</p>
        ))}
      </details>
      {last?.detail && <pre data-testid="group-node-detail">{stage === 'paused' ? last.detail : firstLine(last.detail)}</pre>}
      {node.attempts.map((a, n) => (
        <details key={a.id} data-testid="group-attempt">
          <summary>{`第 ${n + 1} 次执行　${nodeStageLabel(a.stage)}`}</summary>
          {ATTEMPT_FIELDS.filter(([key]) => a[key]).map(([key, name]) => (
            <pre key={key}>{`${name}：${a[key]}`}</pre>
          ))}
          {a.worktree && (
            <button type="button" className="btn small" onClick={() => onReveal(a.worktree!)}>
              打开工作目录
            </button>
          )}
        </details>
      ))}
      {retry && (
        <div className="row" data-testid="group-retry">
          <label className="check-row">
            <input type="checkbox" checked={retry.confirmed} onChange={(e) => retry.setConfirmed(e.target.checked)} />
            {`已核对${label} 第 ${node.attempts.length} 次执行的旧进程全部结束`}
          </label>
          <button type="button" className="btn small" disabled={!retry.confirmed || retry.disabled} onClick={retry.run}>
            {`重试${label}`}
          </button>
        </div>
      )}
    </div>
  );
}
