// Process-wide registries of the live terminal views, keyed by tab id, and the
// operations the rest of the front end performs on a tab's terminal. A tab
// without a live view makes each operation a no-op returning the empty value.
import { ptyResize, ptyWrite, scrollbackDelete, scrollbackSave } from '../api/commands';
import type { TerminalFeed } from './feed';
import type { TerminalHandle } from './factory';
import { recentLocalAddresses as scanAddresses } from './links';
import { recolorBackgrounds } from './recolor';
import { ScrollbackStore } from './scrollbackStore';

export const PASTE_START = '\x1b[200~';
export const PASTE_END = '\x1b[201~';
export const SUBMIT_DELAY_MS = 60;
export const CAPTURE_WAIT_MS = 300;
export const CAPTURE_ROWS = 8000;

interface Registered {
  handle: TerminalHandle;
  /** Captures still running on this emulator; teardown waits for them. */
  captures: Set<Promise<unknown>>;
  focus(): void;
}

const views = new Map<string, Registered>();
const feeds = new Map<string, TerminalFeed>();

export function registerView(tabId: string, handle: TerminalHandle, focus: () => void): Registered {
  const entry: Registered = { handle, captures: new Set(), focus };
  views.set(tabId, entry);
  return entry;
}

export function unregisterView(tabId: string, entry: Registered): void {
  if (views.get(tabId) === entry) views.delete(tabId);
}

export function registerFeed(feed: TerminalFeed): void {
  feeds.set(feed.tabId, feed);
}

export function unregisterFeed(feed: TerminalFeed): void {
  if (feeds.get(feed.tabId) === feed) feeds.delete(feed.tabId);
}

export function feedOf(tabId: string): TerminalFeed | undefined {
  return feeds.get(tabId);
}

export const scrollbackStore = new ScrollbackStore({
  capture: (tabId) => captureTerminal(tabId),
  save: (projectPath, sessionId, data) => scrollbackSave(projectPath, sessionId, data),
  remove: (projectPath, sessionId) => scrollbackDelete(projectPath, sessionId),
});

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function focusInsideComposer(): boolean {
  const el = document.activeElement;
  return !!el && !!el.closest?.('.terminal-composer');
}

/** Writes one `pty-data` chunk through the tab's feed (or raw without one). */
export function writeChunk(tabId: string, data: string): void {
  const view = views.get(tabId);
  if (!view) return;
  const feed = feeds.get(tabId);
  if (!feed) {
    const bytes = Uint8Array.from(atobSafe(data), (c) => c.charCodeAt(0));
    if (bytes.length > 0) view.handle.term.write(bytes);
    return;
  }
  const text = feed.decode(data);
  if (text === null) return;
  if (text) view.handle.term.write(recolorBackgrounds(text, feed.isDark()));
  scrollbackStore.mark(tabId);
}

function atobSafe(data: string): string {
  try {
    return atob(data);
  } catch {
    return '';
  }
}

/**
 * Writes text on the user's behalf under the generation check; with
 * `submit`, a carriage return follows 60 ms later under the same check.
 */
export async function sendToTerminal(tabId: string, text: string, submit: boolean, gen?: number): Promise<boolean> {
  const feed = feeds.get(tabId);
  if (!feed || !views.has(tabId)) return false;
  const g = gen ?? feed.gen;
  const may = () => feeds.get(tabId) === feed && g !== undefined && feed.gen === g && !feed.starting && feed.allow(g);
  if (!may()) return false;
  const data = text.includes('\n') ? PASTE_START + text + PASTE_END : text;
  try {
    await ptyWrite(tabId, data, g!, true);
    if (submit) {
      await sleep(SUBMIT_DELAY_MS);
      if (!may()) return false;
      await ptyWrite(tabId, '\r', g!, true);
    }
  } catch {
    return false;
  }
  if (!focusInsideComposer()) views.get(tabId)?.focus();
  return true;
}

/** A grey line in the terminal. */
export function writeTerminalNotice(tabId: string, text: string): void {
  const view = views.get(tabId);
  if (!view) return;
  view.handle.term.write(`\r\n\x1b[90m${text}\x1b[0m\r\n`);
  scrollbackStore.mark(tabId);
}

export function focusTerminal(tabId: string): void {
  views.get(tabId)?.focus();
}

export function refitTerminal(tabId: string): void {
  const view = views.get(tabId);
  if (!view) return;
  try {
    view.handle.fit();
    const { cols, rows } = view.handle.term;
    ptyResize(tabId, cols, rows).catch(() => {});
  } catch {
    // ignored
  }
}

export function terminalSize(tabId: string): { cols: number; rows: number } | null {
  const view = views.get(tabId);
  return view ? { cols: view.handle.term.cols, rows: view.handle.term.rows } : null;
}

export function terminalSelection(tabId: string): string {
  return views.get(tabId)?.handle.term.getSelection().trim() ?? '';
}

/** The last min(n, rows) rows of the bottom page, blank rows at both ends removed. */
export function terminalTail(tabId: string, n = 20): string {
  const view = views.get(tabId);
  if (!view) return '';
  const { term } = view.handle;
  const buffer = term.buffer.active;
  const bottom = buffer.baseY + term.rows;
  const count = Math.min(n, term.rows);
  const lines: string[] = [];
  for (let y = Math.max(0, bottom - count); y < bottom; y++) lines.push(buffer.getLine(y)?.translateToString(true) ?? '');
  while (lines.length && lines[0].trim() === '') lines.shift();
  while (lines.length && lines[lines.length - 1].trim() === '') lines.pop();
  return lines.join('\n');
}

export function recentLocalAddresses(tabId: string, n = 5, rows = 500): string[] {
  const view = views.get(tabId);
  return view ? scanAddresses(view.handle.term.buffer.active, n, rows) : [];
}

/** The plain text of the last `CAPTURE_ROWS` rows: wrapped rows joined, others by CR LF. */
export function plainCapture(handle: TerminalHandle): string {
  const buffer = handle.term.buffer.active;
  let out = '';
  const first = Math.max(0, buffer.length - CAPTURE_ROWS);
  for (let y = first; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const nextWrapped = buffer.getLine(y + 1)?.isWrapped ?? false;
    const text = line.translateToString(!nextWrapped);
    if (y > first && !line.isWrapped) out += '\r\n';
    out += text;
  }
  return out.replace(/(\r\n)+$/, '');
}

const lineCount = (text: string) => text.split('\n').length;

/**
 * The styled capture when it covers the plain text well enough, else the plain
 * text. Without `keepModes` the input modes (cursor keys, mouse, paste, focus)
 * are left out: replayed before a new session, they would change what its keys send.
 */
export function computeCapture(handle: TerminalHandle, keepModes = false): string {
  const plain = plainCapture(handle);
  let styled = '';
  try {
    styled = handle.serialize({ excludeModes: !keepModes });
  } catch {
    return plain;
  }
  if (styled && lineCount(styled) >= 0.8 * lineCount(plain)) return styled.replace(/[ \t]+(?=\r?\n|\r?$)/g, '');
  return plain;
}

/**
 * Resolves to the capture once the emulator has processed the writes queued
 * before it, or after 300 ms at most.
 */
export function captureTerminal(tabId: string, mark = true, keepModes = false): Promise<string> {
  const view = views.get(tabId);
  if (!view) return Promise.resolve('');
  const run = new Promise<string>((resolve, reject) => {
    let done = false;
    const take = () => {
      done = true;
      try {
        resolve(computeCapture(view.handle, keepModes));
      } catch (err) {
        reject(err);
      }
    };
    const fallback = setTimeout(take, CAPTURE_WAIT_MS);
    view.handle.term.write('', () => {
      if (!done) {
        clearTimeout(fallback);
        take();
      } else if (mark && views.get(tabId) === view) {
        scrollbackStore.mark(tabId);
      }
    });
  });
  view.captures.add(run);
  const settle = () => view.captures.delete(run);
  run.then(settle, settle);
  return run;
}

// The phone's mirror of the live session keeps its modes.
export function snapshotTerminal(tabId: string): Promise<string> {
  return captureTerminal(tabId, false, true).catch(() => '');
}

export function beginRestart(tabId: string): void {
  feeds.get(tabId)?.beginRestart();
}

/** Makes `gen` the live generation and writes the chunks of it held meanwhile. */
export function adoptGeneration(tabId: string, gen: number): void {
  const feed = feeds.get(tabId);
  if (!feed) return;
  for (const chunk of feed.adopt(gen)) writeChunk(tabId, chunk.data);
}

/** Settles when the captures running on that emulator have. */
export function capturesSettled(entry: Registered): Promise<void> {
  return Promise.allSettled([...entry.captures]).then(() => undefined);
}

