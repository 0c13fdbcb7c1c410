// The code editor in jsdom: ranges to measure, and the editor on the page.
import { EditorView } from '@codemirror/view';

/** jsdom does no layout; the editor measures text ranges. Call in beforeAll. */
export function allowEditorMeasure(): void {
  const empty = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getClientRects ??= empty;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
}

/** The view of the first editor on the page; throws while there is none. */
export function shownEditor(): EditorView {
  const el = document.querySelector('.cm-editor');
  if (!el) throw new Error('no editor');
  const view = EditorView.findFromDOM(el as HTMLElement);
  if (!view) throw new Error('no editor view');
  return view;
}
