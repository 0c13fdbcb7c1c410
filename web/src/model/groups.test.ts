import { describe, expect, it } from 'vitest';
import {
  blankNode,
  buildPlan,
  closesCycle,
  groupInProgress,
  groupProgress,
  layoutGraph,
  mergedCommands,
  nodeBadge,
  nodeTitle,
  reachable,
  removeNode,
  type DeliveryGroup,
  type EditableNode,
  type GroupNode,
} from './groups';

const graph = (deps: unknown[][]) => layoutGraph(deps.map((d) => ({ goal: '', dependencies: d as number[] })));

describe('layoutGraph', () => {
  it('centres a single first-column node between the two that depend on it', () => {
    const l = graph([[], [0], [0]]);
    expect(l.columns).toEqual([[0], [1, 2]]);
    expect(l.positions).toEqual([
      { x: 6, y: 34 },
      { x: 174, y: 6 },
      { x: 174, y: 62 },
    ]);
    expect([l.width, l.height, l.cyclic]).toEqual([306, 116, false]);
    // Neighbouring columns: a curve from the source's right middle to 2 px before the target.
    expect(l.edges).toEqual([
      { from: 0, to: 1, path: 'M 132 58 C 152 58 152 30 172 30' },
      { from: 0, to: 2, path: 'M 132 58 C 152 58 152 86 172 86' },
    ]);
  });

  it('routes an edge that skips a column through a lane above the nodes', () => {
    const l = graph([[], [0], [0, 1]]);
    expect(l.columns).toEqual([[0], [1], [2]]);
    expect(l.positions.map((p) => p.y)).toEqual([13, 13, 13]);
    expect(l.edges.find((e) => e.from === 0 && e.to === 2)!.path).toBe('M 132 37 H 144 V 6 H 328 V 37 H 340');
    expect([l.width, l.height]).toEqual([474, 67]);
  });

  it('gives every distinct source of a skipping edge its own lane, 7 px apart', () => {
    // Task 4 skips a column from tasks 1 and 2; the two edges from task 1 share its lane.
    const l = graph([[], [], [0], [0, 1, 2], [0]]);
    expect(l.columns).toEqual([[0, 1], [2, 4], [3]]);
    const top = 6 + 7 * 2;
    expect(l.positions[0].y).toBe(top);
    expect(l.edges.find((e) => e.from === 0 && e.to === 3)!.path).toContain(' V 6 ');
    expect(l.edges.find((e) => e.from === 1 && e.to === 3)!.path).toContain(' V 13 ');
    expect(l.height).toBe(top + 2 * 56 - 8 + 6);
  });

  it.each([
    ['a two-node cycle', [[1], [0], []], [[2], [0, 1]], 0],
    ['a task listing itself', [[0], []], [[1], [0]], 0],
    ['a cycle fed by an earlier task', [[1, 2], [0], []], [[2], [0, 1]], 1],
  ])('%s: the rest forms one last column marked cyclic; only edges from earlier columns are drawn', (_, deps, columns, edges) => {
    const l = graph(deps);
    expect(l.cyclic).toBe(true);
    expect(l.columns).toEqual(columns);
    expect(l.edges).toHaveLength(edges);
  });

  it('keeps only distinct integer dependencies naming existing nodes', () => {
    const l = graph([[], [0, 0, 7, -1, 0.5, '0']]);
    expect(l.edges.map((e) => [e.from, e.to])).toEqual([[0, 1]]);
    expect(l.cyclic).toBe(false);
  });

  it('has the width of one column without nodes', () => {
    expect(graph([]).width).toBe(138);
  });
});

describe('reachability', () => {
  const deps = [[], [0], [1], []];
  it.each([
    [0, 0, true],
    [2, 0, true],
    [2, 1, true],
    [0, 2, false],
    [3, 0, false],
  ])('from %i reaches %i: %s', (from, to, want) => {
    expect(reachable(deps, from, to)).toBe(want);
  });

  it.each([
    ['a task whose chain leads back', 2, 0, true],
    ['a direct reverse edge', 1, 0, true],
    ['the task itself', 3, 3, true],
    ['an unrelated task', 3, 0, false],
    ['a later task following an earlier one', 0, 2, false],
  ])('adding %s as a predecessor closes a cycle: %s', (_, pred, node, want) => {
    expect(closesCycle(deps, pred as number, node as number)).toBe(want);
  });

  it('visits each node once in a cyclic graph', () => {
    expect(reachable([[1], [0], []], 0, 2)).toBe(false);
  });
});

const node = (over: Partial<EditableNode>): EditableNode => ({ ...blankNode(), goal: 'g', scope: 'src/', commands: '[["npm","test"]]', acceptance: 'ok', ...over });

describe('removeNode', () => {
  it('drops the node from every list and lowers the higher indices', () => {
    const after = removeNode([node({}), node({ dependencies: [0] }), node({ dependencies: [0, 1] })], 1);
    expect(after.map((n) => n.dependencies)).toEqual([[], [0]]);
  });
});

describe('buildPlan', () => {
  const on = { enabled: true, custom: false, text: '' };
  it.each([
    ['a missing goal', [node({}), node({ goal: '  ' })], '任务 2 请填写目标、可修改范围和验收标准。'],
    ['a blank scope', [node({ scope: ' \n ' }), node({})], '任务 1 请填写目标、可修改范围和验收标准。'],
    ['a blank acceptance', [node({}), node({ acceptance: '\n' })], '任务 2 请填写目标、可修改范围和验收标准。'],
    ['commands that are no JSON', [node({ commands: 'npm test' }), node({})], '任务 1 请提供至少一条验收命令，例如 [["npm","test"]]。'],
    ['an empty command list', [node({}), node({ commands: '[]' })], '任务 2 请提供至少一条验收命令，例如 [["npm","test"]]。'],
    ['an empty command', [node({ commands: '[[]]' }), node({})], '任务 1 请提供至少一条验收命令，例如 [["npm","test"]]。'],
    ['a blank program', [node({ commands: '[[" ","x"]]' }), node({})], '任务 1 请提供至少一条验收命令，例如 [["npm","test"]]。'],
    ['a number argument', [node({ commands: '[["npm",1]]' }), node({})], '任务 1 请提供至少一条验收命令，例如 [["npm","test"]]。'],
  ])('refuses %s', (_, nodes, text) => {
    expect(buildPlan(nodes, on)).toBe(text);
  });

  it('checks the nodes in order before the custom integration commands', () => {
    expect(buildPlan([node({}), node({ goal: '' })], { enabled: true, custom: true, text: '[]' })).toBe('任务 2 请填写目标、可修改范围和验收标准。');
    expect(buildPlan([node({}), node({})], { enabled: true, custom: true, text: '[]' })).toBe('集成验收 请提供至少一条验收命令，例如 [["npm","test"]]。');
  });

  it('builds trimmed requests without auto-commit, with only the set models', () => {
    const plan = buildPlan(
      [node({ goal: ' 登录 ', scope: ' src/a.ts \n\n src/b/ ', acceptance: '可登录\n ', reviewModel: ' m1 ', codingModel: '  ' }), node({ dependencies: [0], commands: '[["npm","test"],["make"]]' })],
      on,
    );
    expect(plan).toEqual({
      requests: [
        { goal: '登录', scope: ['src/a.ts', 'src/b/'], acceptance: ['可登录'], commands: [['npm', 'test']], autoCommit: false, reviewModel: 'm1' },
        { goal: 'g', scope: ['src/'], acceptance: ['ok'], commands: [['npm', 'test'], ['make']], autoCommit: false },
      ],
      dependencies: [[], [0]],
      integrationCommands: [['npm', 'test'], ['make']],
    });
  });

  it.each([
    ['off', { enabled: false, custom: true, text: '[["x"]]' }, []],
    ['merged', { enabled: true, custom: false, text: '[["x"]]' }, [['npm', 'test']]],
    ['custom', { enabled: true, custom: true, text: '[["x","y"]]' }, [['x', 'y']]],
  ])('integration %s', (_, integration, commands) => {
    const plan = buildPlan([node({}), node({})], integration);
    expect(typeof plan === 'string' ? plan : plan.integrationCommands).toEqual(commands);
  });
});

describe('mergedCommands', () => {
  it('keeps each parsable command once, in order of first appearance', () => {
    const nodes = [node({ commands: '[["npm","test"],["make","a"]]' }), node({ commands: 'not json' }), node({ commands: '[["make","a"],["go","vet"],[1]]' })];
    expect(mergedCommands(nodes)).toEqual([
      ['npm', 'test'],
      ['make', 'a'],
      ['go', 'vet'],
    ]);
  });
});

const attempt = (stage: string, id = stage) => ({ id, stage });
const gnode = (stages: string[], dependencies: number[] = [], integration = false): GroupNode => ({
  request: { goal: 'g', scope: [], commands: [], acceptance: [] },
  attempts: stages.map((s, i) => attempt(s, `${s}${i}`)),
  dependencies,
  integration,
});
const group = (stage: string, nodes: GroupNode[]): DeliveryGroup => ({ id: 'g1', goal: '目标', sourcePath: '/p', base: 'b', stage, nodes });

describe('node badges', () => {
  it.each([
    ['a waiting node whose predecessor codes', [gnode(['coding']), gnode(['waiting'], [0])], 1, '等待前置通过'],
    ['a waiting node whose predecessor paused', [gnode(['paused']), gnode(['waiting'], [0])], 1, '前置阻塞'],
    ['a waiting node whose predecessor waits on a canceled node', [gnode(['canceled']), gnode(['waiting'], [0]), gnode(['waiting'], [1])], 2, '前置阻塞'],
    ['a waiting node whose predecessors passed', [gnode(['ready']), gnode(['waiting'], [0])], 1, '等待派发'],
    ['a stopped node beside a still-pending predecessor', [gnode(['paused']), gnode(['coding']), gnode(['waiting'], [1])], 2, '等待前置通过'],
    ['a node at work', [gnode(['paused', 'reviewing'])], 0, '审核中'],
    ['an unknown stage', [gnode(['weird'])], 0, 'weird'],
  ])('%s', (_, nodes, index, badge) => {
    expect(nodeBadge(group('running', nodes), index)).toBe(badge);
  });
});

describe('group progress', () => {
  it.each([
    ['a node at work', 'running', [gnode(['ready']), gnode(['verifying'])], true],
    ['a node that may be dispatched', 'running', [gnode(['ready']), gnode(['waiting'], [0])], true],
    ['a dispatchable node of a group needing attention', 'attention', [gnode(['paused']), gnode(['waiting'])], true],
    ['a dispatchable node of a paused group', 'paused', [gnode(['ready']), gnode(['waiting'], [0])], false],
    ['a node waiting on a failed one', 'attention', [gnode(['paused']), gnode(['waiting'], [0])], false],
    ['everything through', 'integrated', [gnode(['ready']), gnode(['integrated'], [0], true)], false],
  ])('%s: in progress %s', (_, stage, nodes, want) => {
    expect(groupInProgress(group(stage, nodes))).toBe(want);
  });

  it('counts passed work nodes, not the integration node', () => {
    expect(groupProgress(group('ready', [gnode(['ready']), gnode(['paused', 'ready']), gnode(['waiting'], [0, 1], true)]))).toBe('待集成验证　子任务 2/2 通过');
    expect(groupProgress(group('attention', [gnode(['ready']), gnode(['paused'])]))).toBe('需要处理　子任务 1/2 通过');
  });

  it('titles a node by its place, or the integration check', () => {
    expect(nodeTitle({ goal: '  ' }, 1)).toBe('任务 2　未填写目标');
    expect(nodeTitle({ goal: ' 组合 ', integration: true }, 3)).toBe('集成验收　组合');
  });
});
