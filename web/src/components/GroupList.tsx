// The task groups of a project, kept current through the delivery events and,
// while work is in progress, a timer; with the form that creates a new one.
import { useCallback, useEffect, useRef, useState } from 'react';
import { deliveryGroupList } from '../api/commands';
import { errorText } from '../api/errors';
import { onDeliveryChanged } from '../api/events';
import { useEvent } from '../api/listeners';
import { firstLine } from '../model/delivery';
import { groupInProgress, groupProgress, type DeliveryGroup } from '../model/groups';
import { GroupDetail } from './GroupDetail';
import { NewGroupForm } from './NewGroupForm';
import './groups.css';

export const GROUP_POLL_MS = 3000;

export interface GroupListProps {
  projectPath: string;
  sourcePath: string;
  /** Shows only this group. */
  initialGroupId?: string;
}

export function GroupList({ projectPath, sourcePath, initialGroupId }: GroupListProps) {
  const [groups, setGroups] = useState<DeliveryGroup[] | null>(null);
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [expanded, setExpanded] = useState<string[]>(initialGroupId ? [initialGroupId] : []);
  const latest = useRef(0);
  const live = useRef(true);

  const load = useCallback(async () => {
    const n = ++latest.current;
    try {
      const list = (await deliveryGroupList(projectPath)) as DeliveryGroup[];
      if (!live.current || n !== latest.current) return;
      setGroups(list);
      setError('');
    } catch (err) {
      if (live.current && n === latest.current) setError(errorText(err));
    }
  }, [projectPath]);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);
  useEvent(onDeliveryChanged, () => void load());

  const shown = (groups ?? []).filter((g) => !initialGroupId || g.id === initialGroupId);
  const inProgress = shown.some(groupInProgress);
  useEffect(() => {
    if (!inProgress) return;
    const timer = setInterval(() => {
      if (document.visibilityState !== 'hidden') void load();
    }, GROUP_POLL_MS);
    return () => clearInterval(timer);
  }, [inProgress, load]);

  const toggle = (id: string) => setExpanded((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));

  return (
    <div className="group-panel group-list" data-testid="group-list">
      {!initialGroupId && !creating && (
        <div className="row">
          <button type="button" className="btn primary" onClick={() => setCreating(true)} data-testid="group-new">
            新建并行任务组
          </button>
          <span className="pg-note">2 至 8 个任务，可设置前置依赖和集成验收</span>
        </div>
      )}
      {creating && (
        <NewGroupForm
          projectPath={projectPath}
          sourcePath={sourcePath}
          onStarted={(id) => {
            setCreating(false);
            setExpanded((list) => [...list.filter((x) => x !== id), id]);
            void load();
          }}
          onClose={() => setCreating(false)}
        />
      )}
      <div className="row">
        <h4>{initialGroupId ? '并行任务组' : '任务组历史'}</h4>
        <button type="button" className="btn small" onClick={() => void load()}>
          刷新
        </button>
      </div>
      {error && (
        <p className="pg-error" data-testid="group-list-error">
          {error}
        </p>
      )}
      {groups === null && !error && <p className="pg-note">读取中…</p>}
      {groups !== null && shown.length === 0 && <p className="pg-note">{initialGroupId ? '该任务组已不可用' : '暂无任务组'}</p>}
      {shown.map((g) => {
        const open = expanded.includes(g.id);
        return (
          <div key={g.id} className="card" data-testid="group-item" data-stage={g.stage}>
            <div className="row">
              <strong>{firstLine(g.goal)}</strong>
              <span className="pg-badge" data-testid="group-progress">
                {groupProgress(g)}
              </span>
              <button type="button" className="btn small" onClick={() => toggle(g.id)}>
                {open ? '收起' : '详情'}
              </button>
            </div>
            {open && <GroupDetail group={g} onRefresh={() => void load()} />}
          </div>
        );
      })}
    </div>
  );
}
