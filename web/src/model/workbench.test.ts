import { describe, expect, it } from 'vitest';
import { paneBoxes } from './geometry';
import * as wb from './workbench';

const withPanes = (panes: (string | null)[], focused = 0): wb.Workbench => {
  let w = wb.initialWorkbench();
  for (let i = 1; i < panes.length; i++) w = wb.addPane(w, []);
  return { ...w, pages: [{ ...w.pages[0], panes, focused }] };
};

describe('workbench pages and panes', () => {
  it('adds panes up to six; the seventh is refused', () => {
    let w = wb.initialWorkbench();
    for (let i = 0; i < 8; i++) w = wb.addPane(w, []);
    expect(w.pages[0].panes).toHaveLength(wb.MAX_PANES);
    expect(w.pages[0].focused).toBe(5);
  });

  it('fills a new pane with the first candidate that no page shows', () => {
    let w = wb.showInPane(wb.initialWorkbench(), 'a');
    w = wb.addPane(w, ['a', 'b', 'c']);
    expect(w.pages[0].panes).toEqual(['a', 'b']);
    expect(w.pages[0].focused).toBe(1);
  });

  it.each([
    [1, 'grid', [1]],
    [2, 'grid', [2]],
    [3, 'grid', [2, 1]],
    [4, 'grid', [2, 2]],
    [5, 'grid', [3, 2]],
    [6, 'grid', [3, 3]],
    [1, 'columns', [1]],
    [4, 'columns', [4]],
  ] as const)('%i panes in %s → rows %o', (n, layout, shape) => {
    expect(wb.rowShape(n, layout)).toEqual(shape);
  });

  it('resets the ratios when the pane count or layout changes', () => {
    let w = withPanes(['a', 'b', 'c']);
    w = wb.addPane(wb.addPane(wb.initialWorkbench(), []), []);
    w = wb.dragRowDivider(w, 0, 10);
    expect(w.pages[0].rowRatios).toEqual([60, 40]);
    w = wb.setLayout(w, 'columns');
    expect(w.pages[0].rowRatios).toEqual([100]);
    expect(w.pages[0].colRatios[0].map(Math.round)).toEqual([33, 33, 33]);
  });

  it('keeps dividers within their minimum and the pair sum', () => {
    expect(wb.dragDivider([50, 50], 0, 60, 15)).toEqual([85, 15]);
    expect(wb.dragDivider([50, 50], 0, -60, 12)).toEqual([12, 88]);
    expect(wb.dragDivider([30, 30, 40], 1, 5, 15)).toEqual([30, 35, 35]);
  });

  it('moves the focus down when a pane before it goes; one pane is never removed', () => {
    const w = withPanes(['a', 'b', 'c'], 2);
    expect(wb.removePane(w, 0).pages[0]).toMatchObject({ panes: ['b', 'c'], focused: 1 });
    expect(wb.removePane(w, 2).pages[0]).toMatchObject({ panes: ['a', 'b'], focused: 1 });
    const one = wb.initialWorkbench();
    expect(wb.removePane(one, 0)).toBe(one);
  });

  it('closing page i while page i+1 is active keeps that page active', () => {
    let w = wb.newPage(wb.newPage(wb.initialWorkbench()));
    w = wb.showInPane(w, 'z');
    expect(w.active).toBe(2);
    w = wb.closePage(w, 1);
    expect(w.active).toBe(1);
    expect(w.pages[1].panes).toEqual(['z']);
    expect(wb.closePage({ pages: [w.pages[0]], active: 0 }, 0).pages).toHaveLength(1);
  });

  it('keeps a tab in at most one pane of all pages', () => {
    let w = wb.showInPane(wb.initialWorkbench(), 't');
    w = wb.newPage(w);
    w = wb.showInPane(w, 't');
    expect(w.pages.map((p) => p.panes)).toEqual([[null], ['t']]);
    expect(wb.focusTab(wb.switchPage(w, 0), 't')?.active).toBe(1);
  });

  it('places panes by the ratios', () => {
    const w = withPanes(['a', 'b', 'c']);
    const page = { ...w.pages[0], rowRatios: [50, 50], colRatios: [[50, 50], [100]] };
    expect(paneBoxes(page).map((b) => [b.top, b.left, b.width, b.height])).toEqual([
      [0, 0, 50, 50],
      [0, 50, 50, 50],
      [50, 0, 100, 50],
    ]);
  });
});
