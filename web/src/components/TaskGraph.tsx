// The dependency graph of a task group: columns of nodes with their edges,
// and the selected node's predecessors, read-only or editable.
import { useId, useState } from 'react';
import { cleanDependencies, closesCycle, GRAPH, layoutGraph, nodeLabel, nodeStageLabel, nodeTitle, toggleDependency, type GraphNode } from '../model/groups';
import './groups.css';

export interface TaskGraphProps {
  nodes: GraphNode[];
  /** Makes the graph editable: the node's new dependency list. */
  onChange?: (index: number, dependencies: number[]) => void;
  onLocate?: (index: number) => void;
}

export function TaskGraph({ nodes, onChange, onLocate }: TaskGraphProps) {
  const [picked, setPicked] = useState(0);
  const arrow = useId().replace(/:/g, '');
  if (nodes.length === 0) return null;
  const selected = Math.min(picked, nodes.length - 1);
  const layout = layoutGraph(nodes);
  const deps = cleanDependencies(nodes.map((n) => n.dependencies));
  const { nodeWidth: W, nodeHeight: H } = GRAPH;
  const current = nodes[selected];
  const toggle = (pred: number, on: boolean) => onChange!(selected, toggleDependency(deps[selected], pred, on));

  return (
    <div className="task-graph" data-testid="task-graph">
      <p className="pg-note">{`前置任务 → 后续任务　${onChange ? '选择节点可编辑前置任务' : '选择节点查看依赖'}`}</p>
      <div className="task-graph-area">
        <div className="task-graph-canvas" style={{ width: layout.width, height: layout.height }}>
          <svg width={layout.width} height={layout.height} aria-hidden="true">
            <defs>
              {['', 'near'].map((kind) => (
                <marker key={kind} id={`${arrow}${kind}`} viewBox="0 0 8 8" refX="7" refY="4" markerWidth="7" markerHeight="7" orient="auto">
                  <path d="M 0 0 L 8 4 L 0 8 z" className={`arrow ${kind}`} />
                </marker>
              ))}
            </defs>
            {layout.edges.map((e) => {
              const near = e.from === selected || e.to === selected;
              return (
                <path
                  key={`${e.from}-${e.to}`}
                  d={e.path}
                  className={near ? 'edge near' : 'edge'}
                  data-testid="task-graph-edge"
                  data-edge={`${e.from}-${e.to}`}
                  markerEnd={`url(#${arrow}${near ? 'near' : ''})`}
                />
              );
            })}
          </svg>
          {nodes.map((n, i) => (
            <button
              key={i}
              type="button"
              className={`task-graph-node${i === selected ? ' on' : ''}${n.integration ? ' integration' : ''}`}
              style={{ left: layout.positions[i].x, top: layout.positions[i].y, width: W, height: H }}
              title={nodeTitle(n, i)}
              aria-pressed={i === selected}
              data-testid="task-graph-node"
              onClick={() => setPicked(i)}
            >
              <span className="line">
                {nodeLabel(i, n.integration)}
                {n.stage && <span className="stage">{nodeStageLabel(n.stage)}</span>}
              </span>
              <span className="line goal">{n.goal.trim() || '未填写目标'}</span>
            </button>
          ))}
        </div>
      </div>
      {layout.cyclic && <p className="pg-error">存在循环依赖，部分连线无法显示。</p>}
      <div className="task-graph-selected" data-testid="task-graph-selected">
        <div className="row">
          <strong>{nodeTitle(current, selected)}</strong>
          {onLocate && (
            <button type="button" className="btn small" onClick={() => onLocate(selected)}>
              定位任务
            </button>
          )}
        </div>
        <div className="row" data-testid="task-graph-preds">
          <span>前置任务</span>
          {onChange
            ? nodes.map((n, j) => {
                if (j === selected) return null;
                const on = deps[selected].includes(j);
                const cycle = !on && closesCycle(deps, j, selected);
                return (
                  <label key={j} className={cycle ? 'check-row dim' : 'check-row'} title={cycle ? '添加后会形成循环依赖' : undefined}>
                    <input type="checkbox" checked={on} disabled={cycle} onChange={(e) => toggle(j, e.target.checked)} />
                    {nodeLabel(j, n.integration) + (cycle ? '（循环）' : '')}
                  </label>
                );
              })
            : deps[selected].length === 0
              ? <span className="pg-note">无</span>
              : deps[selected].map((d) => (
                  <span key={d} className="pg-badge">
                    {nodeLabel(d, nodes[d].integration)}
                  </span>
                ))}
        </div>
      </div>
    </div>
  );
}
