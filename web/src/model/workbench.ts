// The terminal workbench: pages of up to six panes, each pane empty or
// holding one tab; a tab stands in at most one pane of all pages.

export const MAX_PANES = 6;
export type PaneLayout = 'grid' | 'columns';

export interface WorkbenchPage {
  panes: (string | null)[];
  focused: number;
  layout: PaneLayout;
  /** Percent per row. */
  rowRatios: number[];
  /** Percent per column, per row. */
  colRatios: number[][];
}

export interface Workbench {
  pages: WorkbenchPage[];
  active: number;
}

/** Panes per row for `n` panes in a layout. */
export function rowShape(n: number, layout: PaneLayout): number[] {
  if (n <= 1) return [1];
  if (layout === 'columns') return [n];
  return ({ 2: [2], 3: [2, 1], 4: [2, 2], 5: [3, 2], 6: [3, 3] } as Record<number, number[]>)[n] ?? [n];
}

const equal = (n: number) => Array.from({ length: n }, () => 100 / n);

function withPanes(page: WorkbenchPage, panes: (string | null)[], focused: number, layout = page.layout): WorkbenchPage {
  const shape = rowShape(panes.length, layout);
  const reshaped = panes.length !== page.panes.length || layout !== page.layout;
  return {
    panes,
    focused,
    layout,
    rowRatios: reshaped ? equal(shape.length) : page.rowRatios,
    colRatios: reshaped ? shape.map(equal) : page.colRatios,
  };
}

export function emptyPage(): WorkbenchPage {
  return { panes: [null], focused: 0, layout: 'grid', rowRatios: [100], colRatios: [[100]] };
}

export function initialWorkbench(): Workbench {
  return { pages: [emptyPage()], active: 0 };
}

const mapActive = (wb: Workbench, fn: (p: WorkbenchPage) => WorkbenchPage): Workbench => ({
  ...wb,
  pages: wb.pages.map((p, i) => (i === wb.active ? fn(p) : p)),
});

/** The tab leaves every pane of every page. */
export function removeTabEverywhere(wb: Workbench, tabId: string): Workbench {
  return { ...wb, pages: wb.pages.map((p) => (p.panes.includes(tabId) ? { ...p, panes: p.panes.map((t) => (t === tabId ? null : t)) } : p)) };
}

/** Shows a tab in pane `pane` of the active page (default: its focused pane), which becomes focused. */
export function showInPane(wb: Workbench, tabId: string, pane?: number): Workbench {
  const cleared = removeTabEverywhere(wb, tabId);
  return mapActive(cleared, (p) => {
    const i = pane ?? p.focused;
    return { ...p, panes: p.panes.map((t, j) => (j === i ? tabId : t)), focused: i };
  });
}

/** Where a tab stands: page and pane, or null. */
export function locate(wb: Workbench, tabId: string): { page: number; pane: number } | null {
  for (let page = 0; page < wb.pages.length; page++) {
    const pane = wb.pages[page].panes.indexOf(tabId);
    if (pane >= 0) return { page, pane };
  }
  return null;
}

/** Activates the page holding the tab and focuses its pane; null when no page holds it. */
export function focusTab(wb: Workbench, tabId: string): Workbench | null {
  const at = locate(wb, tabId);
  if (!at) return null;
  return { active: at.page, pages: wb.pages.map((p, i) => (i === at.page ? { ...p, focused: at.pane } : p)) };
}

/**
 * Adds a pane to the active page (below six): it takes the first candidate
 * that no page shows, else stays empty, and becomes focused.
 */
export function addPane(wb: Workbench, candidates: string[]): Workbench {
  const page = wb.pages[wb.active];
  if (page.panes.length >= MAX_PANES) return wb;
  const shown = new Set(wb.pages.flatMap((p) => p.panes).filter((t): t is string => !!t));
  const pick = candidates.find((id) => !shown.has(id)) ?? null;
  const panes = [...page.panes, pick];
  return mapActive(wb, (p) => withPanes(p, panes, panes.length - 1));
}

export function removePane(wb: Workbench, index: number): Workbench {
  const page = wb.pages[wb.active];
  if (page.panes.length <= 1 || index < 0 || index >= page.panes.length) return wb;
  const panes = page.panes.filter((_, i) => i !== index);
  let focused = page.focused > index ? page.focused - 1 : page.focused;
  focused = Math.min(Math.max(focused, 0), panes.length - 1);
  return mapActive(wb, (p) => withPanes(p, panes, focused));
}

export function setLayout(wb: Workbench, layout: PaneLayout): Workbench {
  return mapActive(wb, (p) => (p.layout === layout ? p : withPanes(p, p.panes, p.focused, layout)));
}

export function focusPane(wb: Workbench, index: number): Workbench {
  return mapActive(wb, (p) => (index >= 0 && index < p.panes.length ? { ...p, focused: index } : p));
}

export function newPage(wb: Workbench): Workbench {
  return { pages: [...wb.pages, emptyPage()], active: wb.pages.length };
}

export function closePage(wb: Workbench, index: number): Workbench {
  if (wb.pages.length < 2 || index < 0 || index >= wb.pages.length) return wb;
  const pages = wb.pages.filter((_, i) => i !== index);
  let active = wb.active > index ? wb.active - 1 : wb.active;
  active = Math.min(Math.max(active, 0), pages.length - 1);
  return { pages, active };
}

export function switchPage(wb: Workbench, index: number): Workbench {
  return index >= 0 && index < wb.pages.length ? { ...wb, active: index } : wb;
}

/**
 * Moves the divider after `first` in a pair of ratios by `delta` percent,
 * keeping each at least `min` and the pair's sum.
 */
export function dragDivider(ratios: number[], first: number, delta: number, min: number): number[] {
  const a = ratios[first];
  const b = ratios[first + 1];
  if (a === undefined || b === undefined) return ratios;
  const sum = a + b;
  const nextA = Math.min(Math.max(a + delta, min), sum - min);
  const out = [...ratios];
  out[first] = nextA;
  out[first + 1] = sum - nextA;
  return out;
}

export const ROW_MIN_PERCENT = 15;
export const COL_MIN_PERCENT = 12;

export function dragRowDivider(wb: Workbench, row: number, delta: number): Workbench {
  return mapActive(wb, (p) => ({ ...p, rowRatios: dragDivider(p.rowRatios, row, delta, ROW_MIN_PERCENT) }));
}

export function dragColDivider(wb: Workbench, row: number, col: number, delta: number): Workbench {
  return mapActive(wb, (p) => ({
    ...p,
    colRatios: p.colRatios.map((r, i) => (i === row ? dragDivider(r, col, delta, COL_MIN_PERCENT) : r)),
  }));
}

/** Whether any pane of any page holds a tab. */
export function anyTabShown(wb: Workbench): boolean {
  return wb.pages.some((p) => p.panes.some((t) => t !== null));
}

export function paneHeaderHeight(paneCount: number, large: boolean): number {
  if (large) return 68;
  return paneCount === 1 ? 36 : 64;
}
