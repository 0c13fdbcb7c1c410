// Box drawing under the DOM renderer. The emulator draws these characters
// with the font, whose glyphs end at the font's own line box; at a line
// height of 1.3 that leaves a gap between rows. Each run of them is wrapped
// in a span that the style sheet stretches to the full cell height, so that
// lines and blocks join.

/** Box drawing (U+2500–U+257F) and block elements (U+2580–U+259F). */
const BOX = /[\u2500-\u259f]+/g;
const ANY_BOX = /[\u2500-\u259f]/;

export const BOX_CLASS = 'xterm-box';

/** Wraps the box-drawing runs of one rendered row. */
export function stretchRow(row: Element): void {
  if (!ANY_BOX.test(row.textContent ?? '')) return;
  const doc = row.ownerDocument;
  const walker = doc.createTreeWalker(row, 4 /* NodeFilter.SHOW_TEXT */);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
  for (const text of texts) {
    const parent = text.parentElement;
    const value = text.data;
    if (!parent || parent.classList.contains(BOX_CLASS) || !ANY_BOX.test(value)) continue;
    const out = doc.createDocumentFragment();
    let last = 0;
    for (const m of value.matchAll(BOX)) {
      const at = m.index ?? 0;
      if (at > last) out.append(value.slice(last, at));
      const span = doc.createElement('span');
      span.className = BOX_CLASS;
      span.textContent = m[0];
      out.append(span);
      last = at + m[0].length;
    }
    if (last < value.length) out.append(value.slice(last));
    text.replaceWith(out);
  }
}

/**
 * Keeps the rows of the emulator under `host` wrapped: the renderer replaces
 * a row's children whenever it draws it, so every change is seen through a
 * mutation observer (before the next paint). Returns the stop.
 */
export function watchBoxDrawing(host: Element): () => void {
  if (typeof MutationObserver === 'undefined') return () => {};
  const observer = new MutationObserver((records) => {
    const rows = new Set<Element>();
    for (const r of records) {
      const el = r.target instanceof Element ? r.target : r.target.parentElement;
      const row = el?.closest('.xterm-rows > div');
      if (row) rows.add(row);
      else if (el?.classList.contains('xterm-rows')) for (const n of r.addedNodes) if (n instanceof Element) rows.add(n);
    }
    for (const row of rows) stretchRow(row);
  });
  observer.observe(host, { childList: true, subtree: true });
  return () => observer.disconnect();
}
