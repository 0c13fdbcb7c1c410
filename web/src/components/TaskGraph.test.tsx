import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { GraphNode } from '../model/groups';
import { TaskGraph } from './TaskGraph';

afterEach(cleanup);

const nodes = (deps: number[][], extra: Partial<GraphNode>[] = []): GraphNode[] => deps.map((d, i) => ({ goal: `目标${i + 1}`, dependencies: d, ...extra[i] }));
const nodeButtons = () => screen.getAllByTestId('task-graph-node');
const heading = () => screen.getByTestId('task-graph').querySelector('p')!.textContent;
const preds = () => screen.getByTestId('task-graph-preds');

describe('TaskGraph', () => {
  it('draws nothing without nodes', () => {
    const { container } = render(<TaskGraph nodes={[]} />);
    expect(container.innerHTML).toBe('');
  });

  it('read-only: places the nodes, shows stages, and lists the selected node’s predecessors', () => {
    render(<TaskGraph nodes={nodes([[], [0], [0, 1]], [{ stage: 'ready' }, { stage: 'coding', goal: ' ' }, { integration: true }])} />);
    expect(heading()).toBe('前置任务 → 后续任务　选择节点查看依赖');
    const [a, b, c] = nodeButtons();
    expect([a.style.left, a.style.top, c.style.left]).toEqual(['6px', '13px', '342px']);
    expect(a.textContent).toBe('任务 1已通过目标1');
    expect(b.textContent).toBe('任务 2编码中未填写目标');
    expect(c.title).toBe('集成验收　目标3');
    expect(c.className).toContain('integration');
    // The first node is selected at start.
    expect(screen.getByTestId('task-graph-selected').textContent).toContain('任务 1　目标1');
    expect(preds().textContent).toBe('前置任务无');
    fireEvent.click(c);
    expect(preds().textContent).toBe('前置任务任务 1任务 2');
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(screen.queryByText('定位任务')).toBeNull();
  });

  it('draws the edges touching the selected node as near ones', () => {
    render(<TaskGraph nodes={nodes([[], [0], [1]])} />);
    const near = () => screen.getAllByTestId('task-graph-edge').filter((e) => e.getAttribute('class')!.includes('near')).map((e) => e.getAttribute('data-edge'));
    expect(near()).toEqual(['0-1']);
    fireEvent.click(nodeButtons()[1]);
    expect(near()).toEqual(['0-1', '1-2']);
  });

  it('editable: ticks predecessors in ascending order and refuses one that closes a cycle', () => {
    const onChange = vi.fn();
    render(<TaskGraph nodes={nodes([[], [0], [1], []])} onChange={onChange} />);
    expect(heading()).toBe('前置任务 → 后续任务　选择节点可编辑前置任务');
    // Task 1 may not follow tasks 2 or 3, which already lead back to it.
    const boxes = within(preds()).getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => [b.parentElement!.textContent, b.disabled, b.parentElement!.title])).toEqual([
      ['任务 2（循环）', true, '添加后会形成循环依赖'],
      ['任务 3（循环）', true, '添加后会形成循环依赖'],
      ['任务 4', false, ''],
    ]);
    fireEvent.click(nodeButtons()[2]);
    const [first, , fourth] = within(preds()).getAllByRole('checkbox') as HTMLInputElement[];
    expect([first.checked, first.disabled]).toEqual([false, false]);
    fireEvent.click(fourth);
    expect(onChange).toHaveBeenLastCalledWith(2, [1, 3]);
    fireEvent.click(first);
    expect(onChange).toHaveBeenLastCalledWith(2, [0, 1]);
  });

  it('an existing predecessor can be unticked even in a cycle, which the graph warns about', () => {
    const onChange = vi.fn();
    render(<TaskGraph nodes={nodes([[1], [0]])} onChange={onChange} />);
    expect(screen.getByText('存在循环依赖，部分连线无法显示。')).toBeTruthy();
    const box = within(preds()).getByRole('checkbox') as HTMLInputElement;
    expect([box.checked, box.disabled]).toEqual([true, false]);
    fireEvent.click(box);
    expect(onChange).toHaveBeenCalledWith(0, []);
  });

  it('keeps a selection beyond the last node on the last one, and locates the selected node', () => {
    const onLocate = vi.fn();
    const { rerender } = render(<TaskGraph nodes={nodes([[], [], []])} onLocate={onLocate} />);
    fireEvent.click(nodeButtons()[2]);
    rerender(<TaskGraph nodes={nodes([[], []])} onLocate={onLocate} />);
    expect(screen.getByTestId('task-graph-selected').textContent).toContain('任务 2　目标2');
    fireEvent.click(screen.getByText('定位任务'));
    expect(onLocate).toHaveBeenCalledWith(1);
  });
});
