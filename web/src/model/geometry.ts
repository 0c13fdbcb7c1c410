// Where each pane of a page sits, in percent of the workbench area.
import { rowShape, type WorkbenchPage } from './workbench';

export interface PaneBox {
  index: number;
  row: number;
  col: number;
  top: number;
  left: number;
  width: number;
  height: number;
}

export function paneBoxes(page: WorkbenchPage): PaneBox[] {
  const shape = rowShape(page.panes.length, page.layout);
  const boxes: PaneBox[] = [];
  let index = 0;
  let top = 0;
  shape.forEach((count, row) => {
    const height = page.rowRatios[row] ?? 100 / shape.length;
    let left = 0;
    for (let col = 0; col < count; col++) {
      const width = page.colRatios[row]?.[col] ?? 100 / count;
      boxes.push({ index, row, col, top, left, width, height });
      left += width;
      index++;
    }
    top += height;
  });
  return boxes;
}
