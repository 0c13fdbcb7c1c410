// Delivery groups as the panels show them: stage labels, the dependency
// graph's reachability and layout, and the plan a new-group form becomes.
import { lines, MODEL_FIELDS, NO_MODELS, type DeliveryFlag, type Models } from './delivery';

/** A node of the drawn graph. */
export interface GraphNode {
  goal: string;
  dependencies: number[];
  integration?: boolean;
  stage?: string;
}

export interface GroupRequest {
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  codingModel?: string;
  reviewModel?: string;
  codingFallbackModel?: string;
  reviewFallbackModel?: string;
  [key: string]: unknown;
}

export interface GroupAttempt {
  id: string;
  stage: string;
  worktree?: string | null;
  detail?: string;
  implementation?: string;
  verification?: string | null;
  review?: string | null;
}

export interface GroupNode {
  request: GroupRequest;
  attempts: GroupAttempt[];
  dependencies: number[];
  integration: boolean;
}

export interface DeliveryGroup {
  id: string;
  goal: string;
  sourcePath: string;
  base: string;
  stage: string;
  nodes: GroupNode[];
}

export interface GroupDraftNode {
  goal: string;
  scope: string[];
  commands: string[][];
  acceptance: string[];
  dependencies: number[];
}

export interface GroupDraft {
  base: string;
  questions: string[];
  nodes: GroupDraftNode[];
  integrationCommands: string[][];
}

export interface GroupPreview {
  token: string;
  base: string;
  excluded: string[];
  flags: DeliveryFlag[];
}

const GROUP_STAGES: Record<string, string> = {
  running: '执行中',
  paused: '已暂停派发',
  canceled: '已取消',
  integrated: '集成验收通过',
  ready: '待集成验证',
  attention: '需要处理',
};

const NODE_STAGES: Record<string, string> = {
  waiting: '等待派发',
  queued: '排队中',
  coding: '编码中',
  verifying: '验收中',
  reviewing: '审核中',
  integrated: '集成验收通过',
  ready: '已通过',
  paused: '已暂停',
  interrupted: '已中断',
  canceled: '已取消',
};

export const groupStageLabel = (stage: string): string => GROUP_STAGES[stage] ?? stage;
export const nodeStageLabel = (stage: string): string => NODE_STAGES[stage] ?? stage;

/** The stage of a node's last attempt; "waiting" before its first. */
export const currentStage = (node: GroupNode): string => node.attempts.at(-1)?.stage ?? 'waiting';

/** A node is through when its last attempt passed (or passed the combined check). */
export const nodeReady = (node: GroupNode): boolean => ['ready', 'integrated'].includes(currentStage(node));

export const nodeLabel = (index: number, integration?: boolean): string => (integration ? '集成验收' : `任务 ${index + 1}`);

export const nodeTitle = (node: { goal: string; integration?: boolean }, index: number): string =>
  `${nodeLabel(index, node.integration)}　${node.goal.trim() || '未填写目标'}`;

/** Each node's distinct dependencies that name existing nodes. */
export function cleanDependencies(deps: readonly (readonly unknown[])[]): number[][] {
  const n = deps.length;
  return deps.map((list) => [...new Set(list.filter((d): d is number => Number.isInteger(d) && (d as number) >= 0 && (d as number) < n))]);
}

/** Whether node `to` is `from` or lies among its dependencies, followed transitively. */
export function reachable(deps: readonly (readonly number[])[], from: number, to: number): boolean {
  const seen = new Set<number>();
  const stack = [from];
  while (stack.length > 0) {
    const at = stack.pop()!;
    if (at === to) return true;
    if (seen.has(at)) continue;
    seen.add(at);
    for (const d of deps[at] ?? []) if (!seen.has(d)) stack.push(d);
  }
  return false;
}

/** A dependency list with `pred` added or removed, in ascending order. */
export const toggleDependency = (list: readonly number[], pred: number, on: boolean): number[] =>
  [...list.filter((d) => d !== pred), ...(on ? [pred] : [])].sort((a, b) => a - b);

/** Adding `pred` as a predecessor of `node` would close a cycle. */
export const closesCycle = (deps: readonly (readonly number[])[], pred: number, node: number): boolean => reachable(deps, pred, node);

export const GRAPH = { nodeWidth: 126, nodeHeight: 48, columnGap: 42, rowGap: 8, margin: 6, lane: 7 } as const;

export interface GraphEdge {
  from: number;
  to: number;
  path: string;
}

export interface GraphLayout {
  /** Node indices by column. */
  columns: number[][];
  positions: { x: number; y: number }[];
  edges: GraphEdge[];
  width: number;
  height: number;
  cyclic: boolean;
}

/** Columns, node positions, edge routes and size of the dependency graph. */
export function layoutGraph(nodes: readonly GraphNode[]): GraphLayout {
  const { nodeWidth: W, nodeHeight: H, columnGap, rowGap, margin, lane } = GRAPH;
  const deps = cleanDependencies(nodes.map((n) => n.dependencies));
  const columnOf: number[] = new Array(nodes.length).fill(-1);
  const columns: number[][] = [];
  let cyclic = false;
  let remaining = nodes.map((_, i) => i);
  while (remaining.length > 0) {
    let column = remaining.filter((i) => deps[i].every((d) => columnOf[d] >= 0));
    if (column.length === 0) {
      column = remaining;
      cyclic = true;
    }
    for (const i of column) columnOf[i] = columns.length;
    columns.push(column);
    remaining = remaining.filter((i) => columnOf[i] < 0);
  }

  const links: [number, number][] = [];
  deps.forEach((list, to) => {
    for (const from of list) if (columnOf[from] < columnOf[to]) links.push([from, to]);
  });
  const lanes: number[] = [];
  for (const [from, to] of links) if (columnOf[to] - columnOf[from] >= 2 && !lanes.includes(from)) lanes.push(from);
  const top = margin + lane * lanes.length;

  const tallest = Math.max(0, ...columns.map((c) => c.length));
  const positions = nodes.map(() => ({ x: 0, y: 0 }));
  columns.forEach((column, c) =>
    column.forEach((i, k) => {
      positions[i] = { x: margin + c * (W + columnGap), y: top + (k + (tallest - column.length) / 2) * (H + rowGap) };
    }),
  );

  const edges = links.map(([from, to]) => {
    const x1 = positions[from].x + W;
    const y1 = positions[from].y + H / 2;
    const x2 = positions[to].x - 2;
    const y2 = positions[to].y + H / 2;
    if (columnOf[to] - columnOf[from] === 1) {
      const m = (x1 + x2) / 2;
      return { from, to, path: `M ${x1} ${y1} C ${m} ${y1} ${m} ${y2} ${x2} ${y2}` };
    }
    const laneY = margin + lane * lanes.indexOf(from);
    return { from, to, path: `M ${x1} ${y1} H ${x1 + 12} V ${laneY} H ${x2 - 12} V ${y2} H ${x2}` };
  });

  return {
    columns,
    positions,
    edges,
    width: 2 * margin + Math.max(1, columns.length) * (W + columnGap) - columnGap,
    height: top + tallest * (H + rowGap) - rowGap + margin,
    cyclic,
  };
}

/** A node of the new-group form: texts as typed. */
export interface EditableNode extends Models {
  dependencies: number[];
  goal: string;
  scope: string;
  commands: string;
  acceptance: string;
}

export const MAX_NODES = 8;

export const blankNode = (): EditableNode => ({ dependencies: [], goal: '', scope: '', commands: '', acceptance: '', ...NO_MODELS });

export const isBlankNode = (n: EditableNode): boolean =>
  n.dependencies.length === 0 && (['goal', 'scope', 'commands', 'acceptance', ...MODEL_FIELDS.map(([k]) => k)] as const).every((k) => n[k] === '');

/** The form's nodes without node `index`; higher indices move down by one. */
export function removeNode(nodes: readonly EditableNode[], index: number): EditableNode[] {
  return nodes
    .filter((_, i) => i !== index)
    .map((n) => ({ ...n, dependencies: n.dependencies.filter((d) => d !== index).map((d) => (d > index ? d - 1 : d)) }));
}

/** A draft's nodes as form nodes: lists one per line, commands as JSON. */
export const draftNodes = (draft: GroupDraft): EditableNode[] =>
  draft.nodes.map((n) => ({
    ...blankNode(),
    dependencies: [...n.dependencies],
    goal: n.goal,
    scope: n.scope.join('\n'),
    commands: JSON.stringify(n.commands),
    acceptance: n.acceptance.join('\n'),
  }));

/** Commands typed for the group: a non-empty array of non-empty arrays of texts, each with a program. */
export function groupCommands(text: string): string[][] | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  const valid =
    Array.isArray(v) &&
    v.length > 0 &&
    v.every((c) => Array.isArray(c) && c.length > 0 && c.every((a) => typeof a === 'string') && (c[0] as string).trim() !== '');
  return valid ? (v as string[][]) : null;
}

/** Every node's parsable commands, de-duplicated by their JSON text, in order of first appearance. */
export function mergedCommands(nodes: readonly EditableNode[]): string[][] {
  const seen = new Set<string>();
  const out: string[][] = [];
  for (const n of nodes) {
    let v: unknown;
    try {
      v = JSON.parse(n.commands);
    } catch {
      continue;
    }
    if (!Array.isArray(v)) continue;
    for (const c of v) {
      if (!Array.isArray(c) || !c.every((a) => typeof a === 'string')) continue;
      const key = JSON.stringify(c);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(c as string[]);
    }
  }
  return out;
}

const commandsError = (label: string) => `${label} 请提供至少一条验收命令，例如 [["npm","test"]]。`;

export interface Integration {
  enabled: boolean;
  custom: boolean;
  text: string;
}

export interface GroupPlan {
  requests: GroupRequest[];
  dependencies: number[][];
  integrationCommands: string[][];
}

/** The plan of the form's nodes, or the first validation failure. */
export function buildPlan(nodes: readonly EditableNode[], integration: Integration): GroupPlan | string {
  const requests: GroupRequest[] = [];
  for (const [i, n] of nodes.entries()) {
    const label = nodeLabel(i);
    if (!n.goal.trim() || lines(n.scope).length === 0 || lines(n.acceptance).length === 0) return `${label} 请填写目标、可修改范围和验收标准。`;
    const commands = groupCommands(n.commands);
    if (!commands) return commandsError(label);
    const request: GroupRequest = { goal: n.goal.trim(), scope: lines(n.scope), acceptance: lines(n.acceptance), commands, autoCommit: false };
    for (const [key] of MODEL_FIELDS) {
      const v = n[key].trim();
      if (v) request[key] = v;
    }
    requests.push(request);
  }
  let integrationCommands: string[][] = [];
  if (integration.enabled && integration.custom) {
    const commands = groupCommands(integration.text);
    if (!commands) return commandsError(nodeLabel(0, true));
    integrationCommands = commands;
  } else if (integration.enabled) integrationCommands = mergedCommands(nodes);
  return { requests, dependencies: nodes.map((n) => [...n.dependencies]), integrationCommands };
}

const STOPPED = ['paused', 'interrupted', 'canceled'];
const ACTIVE = ['queued', 'coding', 'verifying', 'reviewing'];

/**
 * The badge of a node: for a waiting node whose predecessors are not all
 * through, whether one of them (or a node it reaches) has stopped; else its stage.
 */
export function nodeBadge(group: DeliveryGroup, index: number): string {
  const node = group.nodes[index];
  const stage = currentStage(node);
  const preds = cleanDependencies(group.nodes.map((n) => n.dependencies));
  const pending = preds[index].filter((p) => !nodeReady(group.nodes[p]));
  if (stage !== 'waiting' || pending.length === 0) return nodeStageLabel(stage);
  const stopped = group.nodes.some((n, j) => STOPPED.includes(currentStage(n)) && pending.some((p) => reachable(preds, p, j)));
  return stopped ? '前置阻塞' : '等待前置通过';
}

/** A node is at work, or about to be dispatched, so the list should look again soon. */
export function groupInProgress(group: DeliveryGroup): boolean {
  const live = group.stage === 'running' || group.stage === 'attention';
  return group.nodes.some((n) => {
    const stage = currentStage(n);
    if (ACTIVE.includes(stage)) return true;
    return live && stage === 'waiting' && n.dependencies.every((d) => group.nodes[d] && nodeReady(group.nodes[d]));
  });
}

/** "子任务 ready/total 通过", counting work nodes only. */
export function groupProgress(group: DeliveryGroup): string {
  const work = group.nodes.filter((n) => !n.integration);
  return `${groupStageLabel(group.stage)}　子任务 ${work.filter(nodeReady).length}/${work.length} 通过`;
}
