// Asks the model to split a group goal into tasks, shows the candidate
// draft read-only, and hands it to the form when the user takes it.
import { useEffect, useRef, useState } from 'react';
import { deliveryGroupDraft, deliveryGroupDraftCancel } from '../api/commands';
import { errorText } from '../api/errors';
import type { GroupDraft } from '../model/groups';
import { randomId } from '../ui/common';
import { TaskGraph } from './TaskGraph';

export interface GroupDraftAssistantProps {
  projectPath: string;
  sourcePath: string;
  goal: string;
  onApply: (draft: GroupDraft) => void;
  onBusy: (busy: boolean) => void;
  hasEdits: boolean;
}

export function GroupDraftAssistant({ projectPath, sourcePath, goal, onApply, onBusy, hasEdits }: GroupDraftAssistantProps) {
  const request = useRef<string | null>(null);
  const [busy, setBusyState] = useState(false);
  const [shown, setShown] = useState<{ draft: GroupDraft; goal: string } | null>(null);
  const [error, setError] = useState('');
  const onBusyRef = useRef(onBusy);
  onBusyRef.current = onBusy;
  const setBusy = (on: boolean) => {
    setBusyState(on);
    onBusyRef.current(on);
  };

  // Leaving the form stops a draft still in progress.
  useEffect(
    () => () => {
      const id = request.current;
      request.current = null;
      if (id) deliveryGroupDraftCancel(id).catch(() => {});
    },
    [],
  );

  const start = async () => {
    const id = randomId();
    const asked = goal.trim();
    request.current = id;
    setError('');
    setBusy(true);
    try {
      const draft = (await deliveryGroupDraft(projectPath, sourcePath, asked, id)) as GroupDraft;
      if (request.current !== id) return;
      setShown({ draft, goal: asked });
    } catch (err) {
      if (request.current === id) setError(errorText(err));
    } finally {
      if (request.current === id) {
        request.current = null;
        setBusy(false);
      }
    }
  };

  const cancel = async () => {
    const id = request.current;
    if (!id) return;
    request.current = null;
    setBusy(false);
    try {
      await deliveryGroupDraftCancel(id);
    } catch (err) {
      if (request.current === null) setError(`已忽略生成结果，未能确认模型已停止：${errorText(err)}`);
    }
  };

  const draft = shown?.draft;
  const goalChanged = !!shown && goal.trim() !== shown.goal;
  return (
    <div className="group-draft" data-testid="group-draft">
      <div className="row">
        {busy ? (
          <button type="button" className="btn" onClick={() => void cancel()} data-testid="group-draft-run">
            取消拆解
          </button>
        ) : (
          <button
            type="button"
            className="btn"
            disabled={!goal.trim()}
            onClick={() => void start()}
            data-testid="group-draft-run"
          >
            {shown ? '重新拆解' : 'AI 拆解目标'}
          </button>
        )}
        <span className="pg-note">{busy ? '正在只读分析项目…' : '使用默认模型生成草稿，消耗模型额度。不会启动任务。'}</span>
      </div>
      {error && <p className="pg-error" data-testid="group-draft-error">{error}</p>}
      {draft && (
        <div className="card" data-testid="group-draft-result">
          <div className="row">
            <strong>AI 候选草稿</strong>
            <span className="pg-badge">{`基线 ${draft.base.slice(0, 10)}`}</span>
          </div>
          {draft.questions.length > 0 && (
            <div>
              <p className="pg-note">请在上方目标中补充以下信息后重新拆解</p>
              <ul>
                {draft.questions.map((q, i) => (
                  <li key={i}>{q}</li>
                ))}
              </ul>
            </div>
          )}
          <TaskGraph nodes={draft.nodes.map((n) => ({ goal: n.goal, dependencies: n.dependencies }))} />
          {draft.nodes.map((n, i) => (
            <details key={i}>
              <summary>{`任务 ${i + 1}　${n.goal}`}</summary>
              <p>{`范围　${n.scope.join('、')}`}</p>
              <p>{`验收命令　${JSON.stringify(n.commands)}`}</p>
              <p>验收标准</p>
              <pre>{n.acceptance.join('\n')}</pre>
            </details>
          ))}
          <p>{`集成验收　${JSON.stringify(draft.integrationCommands)}`}</p>
          {!goalChanged && hasEdits && <p className="pg-note">采用后将替换下方任务、模型设置及集成命令。</p>}
          {goalChanged && <p className="pg-error">目标已更改，请重新拆解。</p>}
          <div className="row">
            {draft.nodes.length > 0 && (
              <button
                type="button"
                className="btn primary"
                disabled={busy || goalChanged || draft.questions.length > 0}
                onClick={() => onApply(draft)}
                data-testid="group-draft-apply"
              >
                采用草稿并编辑
              </button>
            )}
            <button type="button" className="btn" onClick={() => setShown(null)}>
              舍弃草稿
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
