// Edits a new task group (by hand or from a model's draft), previews it and
// starts it once its source, dependencies and dangerous items are confirmed.
import { useRef, useState } from 'react';
import { deliveryGroupPreview, deliveryGroupStart } from '../api/commands';
import { errorText } from '../api/errors';
import { MODEL_FIELDS, type ModelField } from '../model/delivery';
import {
  blankNode,
  buildPlan,
  closesCycle,
  draftNodes,
  isBlankNode,
  MAX_NODES,
  mergedCommands,
  removeNode,
  toggleDependency,
  type EditableNode,
  type GroupDraft,
  type GroupPreview,
  type Integration,
} from '../model/groups';
import { FlagChecklist, useKnownFlags, type Flag } from './DangerFlags';
import { GroupDraftAssistant } from './GroupDraftAssistant';
import { TaskGraph } from './TaskGraph';
import './groups.css';

export interface NewGroupFormProps {
  projectPath: string;
  sourcePath: string;
  onStarted: (groupId: string) => void;
  onClose: () => void;
}

type TextField = 'goal' | 'scope' | 'commands' | 'acceptance' | ModelField;

const FIELDS: [TextField, string, string?][] = [
  ['goal', '任务目标'],
  ['scope', '可修改范围（相对路径，每行一项）'],
  ['commands', '验收命令（JSON 参数数组）', '[["npm","test"]]'],
  ['acceptance', '验收标准（每行一项）'],
];

const NO_FLAGS: Flag[] = [];
const INTEGRATION_ON: Integration = { enabled: true, custom: false, text: '' };

export function NewGroupForm({ projectPath, sourcePath, onStarted, onClose }: NewGroupFormProps) {
  const [goal, setGoal] = useState('');
  const [nodes, setNodes] = useState<EditableNode[]>(() => [blankNode(), blankNode()]);
  const [integration, setIntegration] = useState<Integration>(INTEGRATION_ON);
  const [draftBase, setDraftBase] = useState<string | null>(null);
  const [drafting, setDrafting] = useState(false);
  const [running, setRunning] = useState(false);
  const [preview, setPreview] = useState<GroupPreview | null>(null);
  const [baselineChecked, setBaselineChecked] = useState(false);
  const [independentChecked, setIndependentChecked] = useState(false);
  const [startFailed, setStartFailed] = useState(false);
  const [error, setError] = useState('');
  const cards = useRef<(HTMLDivElement | null)[]>([]);
  const danger = useKnownFlags(preview?.flags ?? NO_FLAGS);

  const locked = drafting || running || !!preview;
  const hasDependencies = nodes.some((n) => n.dependencies.length > 0);
  const integrationOn = integration.enabled || hasDependencies;
  const merged = mergedCommands(nodes);
  const hasEdits = nodes.length !== 2 || nodes.some((n) => !isBlankNode(n)) || integration.text !== '' || !integration.enabled;

  const setNode = (index: number, change: Partial<EditableNode>) => setNodes((list) => list.map((n, i) => (i === index ? { ...n, ...change } : n)));

  const forgetPreview = () => {
    setPreview(null);
    setBaselineChecked(false);
    setIndependentChecked(false);
    danger.clear();
    setStartFailed(false);
    setError('');
  };

  const applyDraft = (draft: GroupDraft) => {
    forgetPreview();
    setDraftBase(draft.base);
    setNodes(draftNodes(draft));
    setIntegration({ enabled: true, custom: true, text: JSON.stringify(draft.integrationCommands) });
  };

  const locate = (index: number) => {
    const card = cards.current[index];
    card?.scrollIntoView?.({ block: 'nearest' });
    card?.querySelector<HTMLElement>('textarea, input[type="text"], input:not([type])')?.focus();
  };

  const runPreview = async () => {
    const plan = buildPlan(nodes, { ...integration, enabled: integrationOn });
    if (typeof plan === 'string') {
      setError(plan);
      return;
    }
    setRunning(true);
    setError('');
    try {
      const reply = (await deliveryGroupPreview({
        projectPath,
        sourcePath,
        goal: goal.trim(),
        requests: plan.requests,
        dependencies: plan.dependencies,
        integrationCommands: plan.integrationCommands,
        draftBase,
      })) as GroupPreview;
      setPreview(reply);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRunning(false);
    }
  };

  const runStart = async () => {
    if (!preview) return;
    setRunning(true);
    setError('');
    try {
      const id = await deliveryGroupStart(
        preview.token,
        preview.flags.filter((f) => danger.acknowledged.includes(f.code)).map((f) => f.code),
        independentChecked,
        baselineChecked,
      );
      onStarted(id);
    } catch (err) {
      setError(errorText(err));
      setStartFailed(true);
    } finally {
      setRunning(false);
    }
  };

  const canStart = !!preview && !running && baselineChecked && independentChecked && danger.allAcknowledged;

  return (
    <div className="group-panel new-group" data-testid="new-group-form">
      <label>
        任务组目标
        <textarea
          className="input"
          value={goal}
          readOnly={locked}
          placeholder="描述预期结果，可由 AI 拆解，也可以手动填写子任务。"
          onChange={(e) => setGoal(e.target.value)}
          data-testid="group-goal"
        />
      </label>
      <GroupDraftAssistant projectPath={projectPath} sourcePath={sourcePath} goal={goal} onApply={applyDraft} onBusy={setDrafting} hasEdits={hasEdits} />
      <p className="pg-note">各任务从同一基线创建独立工作树。前置任务审核通过后自动交接改动。存在先后依赖的任务可修改相同范围，互不依赖的任务可并行，范围不能重叠。不自动提交或合并。</p>
      {draftBase && (
        <div className="row">
          <span className="pg-badge">{`已采用 AI 草稿　基线 ${draftBase.slice(0, 10)}`}</span>
          <button type="button" className="btn small" disabled={locked} onClick={() => setDraftBase(null)}>
            转手动方案并重新核对基线
          </button>
        </div>
      )}
      <TaskGraph
        nodes={nodes.map((n) => ({ goal: n.goal, dependencies: n.dependencies }))}
        onChange={locked ? undefined : (i, deps) => setNode(i, { dependencies: deps })}
        onLocate={locate}
      />
      {nodes.map((node, i) => (
        <div
          key={i}
          className="card"
          data-testid="group-node"
          ref={(el) => {
            cards.current[i] = el;
          }}
        >
          <div className="row">
            <strong>{`任务 ${i + 1}`}</strong>
            <button type="button" className="btn small" disabled={locked || nodes.length <= 2} onClick={() => setNodes(removeNode(nodes, i))}>
              移除
            </button>
          </div>
          <div className="row" data-testid="group-node-preds">
            <span>前置任务（可多选）</span>
            {nodes.map((other, j) => {
              if (j === i) return null;
              const on = node.dependencies.includes(j);
              const cycle = !on && closesCycle(nodes.map((n) => n.dependencies), j, i);
              return (
                <label key={j} className="check-row" title={cycle ? '会形成循环依赖' : other.goal}>
                  <input
                    type="checkbox"
                    checked={on}
                    disabled={locked || cycle}
                    onChange={(e) => setNode(i, { dependencies: toggleDependency(node.dependencies, j, e.target.checked) })}
                  />
                  {`任务 ${j + 1}`}
                </label>
              );
            })}
          </div>
          {FIELDS.map(([key, label, placeholder]) => (
            <label key={key}>
              {label}
              <textarea
                className="input"
                value={node[key]}
                readOnly={locked}
                placeholder={placeholder}
                onChange={(e) => setNode(i, { [key]: e.target.value })}
                data-testid={`group-node-${key}`}
              />
            </label>
          ))}
          <details>
            <summary>模型设置（可选）</summary>
            {MODEL_FIELDS.map(([key, label]) => (
              <label key={key}>
                {label}
                <input className="input" value={node[key]} readOnly={locked} onChange={(e) => setNode(i, { [key]: e.target.value })} />
              </label>
            ))}
          </details>
        </div>
      ))}
      <button type="button" className="btn small" disabled={locked || nodes.length >= MAX_NODES} onClick={() => setNodes([...nodes, blankNode()])}>
        {`添加子任务（${nodes.length}/${MAX_NODES}）`}
      </button>
      <div className="card" data-testid="group-integration">
        <label className="check-row">
          <input
            type="checkbox"
            checked={integrationOn}
            disabled={locked || hasDependencies}
            onChange={(e) => setIntegration({ ...integration, enabled: e.target.checked })}
            data-testid="group-integration-on"
          />
          在独立集成工作树中组合所有审核通过的改动并执行验收
          {hasDependencies && '（有依赖时必选）'}
        </label>
        {integrationOn && (
          <>
            <label className="check-row">
              <input
                type="checkbox"
                checked={integration.custom}
                disabled={locked}
                onChange={(e) => {
                  const custom = e.target.checked;
                  setIntegration({ ...integration, custom, text: custom && integration.text === '' ? JSON.stringify(merged) : integration.text });
                }}
                data-testid="group-integration-custom"
              />
              自定义集成验收命令
            </label>
            {integration.custom ? (
              <label>
                集成验收命令（JSON 参数数组）
                <textarea
                  className="input"
                  value={integration.text}
                  readOnly={locked}
                  onChange={(e) => setIntegration({ ...integration, text: e.target.value })}
                  data-testid="group-integration-text"
                />
              </label>
            ) : (
              <p className="pg-note">{`汇总去重后的子任务验收命令：${JSON.stringify(merged)}`}</p>
            )}
          </>
        )}
      </div>
      {preview && (
        <div className="card" data-testid="group-preview">
          <h4>确认来源与风险</h4>
          <p>{`来源工作区：${sourcePath}`}</p>
          <p>{`基线提交：${preview.base}`}</p>
          {preview.excluded.length > 0 && (
            <div>
              <p className="pg-note">以下范围外改动未纳入基线，子任务无法读取这些改动。</p>
              <ul>
                {preview.excluded.map((path) => (
                  <li key={path}>{path}</li>
                ))}
              </ul>
            </div>
          )}
          <label className="check-row">
            <input type="checkbox" checked={baselineChecked} onChange={(e) => setBaselineChecked(e.target.checked)} data-testid="group-check-baseline" />
            已核对来源工作区和基线，仅使用已提交内容
          </label>
          <label className="check-row">
            <input type="checkbox" checked={independentChecked} onChange={(e) => setIndependentChecked(e.target.checked)} data-testid="group-check-independent" />
            已核对前置关系，确认没有依赖关系的任务可独立执行
          </label>
          <FlagChecklist danger={danger} itemTestId="group-flag" />
          <p className="pg-note">预览有效期 15 分钟。若启动响应丢失，可重发同一请求。重新预览前请先核对历史记录。</p>
        </div>
      )}
      {error && (
        <p className="pg-error" role="alert" data-testid="group-form-error">
          {error}
        </p>
      )}
      <div className="row">
        {preview ? (
          <>
            <button type="button" className="btn primary" disabled={!canStart} onClick={() => void runStart()} data-testid="group-start">
              {running ? '处理中…' : startFailed ? '重发同一请求' : '确认并启动'}
            </button>
            <button type="button" className="btn" disabled={running} onClick={forgetPreview}>
              返回编辑
            </button>
          </>
        ) : (
          <button
            type="button"
            className="btn primary"
            disabled={!goal.trim() || drafting || running}
            onClick={() => void runPreview()}
            data-testid="group-preview-run"
          >
            {running ? '处理中…' : '预览任务组'}
          </button>
        )}
        <button type="button" className="btn" onClick={onClose}>
          放弃新建
        </button>
      </div>
    </div>
  );
}
