// The background items that wait for the user: delivery tasks and groups,
// scheduled runs and agent proposals of the registered projects, each kept
// current by its own list, with the read markers of finished results.
import { useMemo, useState } from 'react';
import { deliveryProposals, inboxTasks, schedulerList } from '../api/commands';
import { onDeliveryChanged, onDeliveryProposal, onSchedulerChanged } from '../api/events';
import { INBOX_TIMING, useRefreshedList, type Subscribe } from '../api/refresh';
import type { InboxTaskRow } from '../api/types';
import { readReadResults, writeReadResults } from '../storage/local';
import { ACTIVE_STAGES } from './delivery';

export interface BackgroundItem {
  key: string;
  id: string;
  project: string;
  title: string;
  label: string;
  result: boolean;
  source: 'delivery' | 'schedule' | 'proposal';
  worktree?: string;
}

export interface ScheduledRunRow {
  id: string;
  name: string;
  projectPath: string;
  workDir?: string;
  status: string;
  deliveryId?: string | null;
}

export interface ProposalRow {
  id: string;
  goal: string;
  project: string;
}

const GROUP_LABELS: Record<string, string> = {
  paused: '任务组已暂停派发',
  attention: '任务组需要处理',
  ready: '任务组待集成验证',
  integrated: '任务组集成验收通过',
};
const TASK_LABELS: Record<string, string> = {
  paused: '交付已暂停',
  interrupted: '交付中断',
  completed: '交付已完成',
  ready: '交付待查看',
};
const RUN_LABELS: Record<string, string> = {
  pending: '任务待确认',
  paused: '任务已暂停',
  failed: '任务失败',
  interrupted: '任务中断',
  succeeded: '任务已完成',
};

const pathKey = (p: string) => p.trim().replace(/[\\/]+$/, '');

export interface InboxSources {
  projects: string[];
  tasks: InboxTaskRow[];
  runs: ScheduledRunRow[];
  proposals: ProposalRow[];
  read: string[];
}

/** Proposals, then deliveries, then runs of registered projects; each key once; read ones left out. */
export function buildInboxItems(s: InboxSources): { active: boolean; items: BackgroundItem[] } {
  const registered = new Set(s.projects.map(pathKey));
  const known = (p: string) => registered.has(pathKey(p));
  let active = false;
  const out: BackgroundItem[] = [];
  for (const p of s.proposals) {
    if (known(p.project))
      out.push({ key: `proposal:${p.id}`, id: p.id, project: p.project, title: p.goal, label: '提议待确认', result: false, source: 'proposal' });
  }
  const runs = s.runs.filter((r) => known(r.projectPath));
  const fromRuns = new Set(runs.map((r) => r.deliveryId).filter((id): id is string => !!id));
  for (const t of s.tasks) {
    if (!known(t.projectPath) || fromRuns.has(t.id)) continue;
    if (t.groupActive || ACTIVE_STAGES.has(t.stage)) active = true;
    const label = (t.id.startsWith('group:') ? GROUP_LABELS : TASK_LABELS)[t.stage];
    if (!label) continue;
    out.push({
      key: `delivery:${t.id}:${t.stage}`,
      id: t.id,
      project: t.projectPath,
      title: t.goal,
      label,
      result: t.stage === 'completed' || t.stage === 'ready' || t.stage === 'integrated',
      source: 'delivery',
      ...(t.worktree ? { worktree: t.worktree } : {}),
    });
  }
  for (const r of runs) {
    if (r.status === 'running') active = true;
    const label = RUN_LABELS[r.status];
    if (!label) continue;
    out.push({
      key: `schedule:${r.id}:${r.status}`,
      id: r.id,
      project: r.projectPath,
      title: r.name,
      label,
      result: r.status !== 'pending',
      source: 'schedule',
      ...(r.workDir && pathKey(r.workDir) !== pathKey(r.projectPath) ? { worktree: r.workDir } : {}),
    });
  }
  const read = new Set(s.read);
  const seen = new Set<string>();
  const items = out.filter((i) => !read.has(i.key) && !seen.has(i.key) && (seen.add(i.key), true));
  return { active, items };
}

/** The read markers with `key` moved to the end. */
export const markedRead = (read: string[], key: string): string[] => [...read.filter((k) => k !== key), key];

export interface InboxSummary {
  active: boolean;
  items: BackgroundItem[];
  error: string;
  markRead: (item: BackgroundItem) => void;
}

/** The background items of the registered projects, kept current. */
export function useInboxSummary(projects: string[], open: boolean): InboxSummary {
  const key = JSON.stringify(projects);
  const tasks = useRefreshedList<InboxTaskRow>({ load: inboxTasks, events: [onDeliveryChanged as Subscribe], ...INBOX_TIMING }, open, key);
  const runs = useRefreshedList<ScheduledRunRow>(
    { load: async () => (await schedulerList()).runs as ScheduledRunRow[], events: [onSchedulerChanged as Subscribe], ...INBOX_TIMING },
    open,
    key,
  );
  const proposals = useRefreshedList<ProposalRow>(
    {
      load: async () => {
        const lists = await Promise.all(
          projects.map(async (project) => ((await deliveryProposals(project)) as { id: string; goal: string }[]).map((p) => ({ id: p.id, goal: p.goal, project }))),
        );
        return lists.flat();
      },
      events: [onDeliveryProposal as Subscribe, onDeliveryChanged as Subscribe],
      ...INBOX_TIMING,
    },
    open,
    key,
  );
  const [read, setRead] = useState<string[]>(() => readReadResults());
  const { active, items } = useMemo(
    () => buildInboxItems({ projects, tasks: tasks.items, runs: runs.items, proposals: proposals.items, read }),
    // The project list counts by its content, not by its identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key, tasks.items, runs.items, proposals.items, read],
  );
  const error = [tasks.error, runs.error, proposals.error].filter((e): e is string => !!e).join(' ');
  const markRead = (item: BackgroundItem) => {
    if (!item.result) return;
    setRead((prev) => {
      const next = markedRead(prev, item.key);
      writeReadResults(next);
      return next;
    });
  };
  return { active, items, error, markRead };
}
