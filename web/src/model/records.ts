// The logic of the conversation views: folding messages, resolving links in
// assistant text, the history page's clean-up filter and texts, the artifact
// center's trust check, pages and snapshot comparison, the conversation
// search's groups and highlights, the drawer's sizes and times, and the
// annotations of a session's artifacts.
import type { SessionSummary } from '../api/types';

// Messages

export interface Message {
  role: string;
  text: string;
  images?: string[];
}

export type DisplayItem = { kind: 'tools'; items: Message[]; index: number } | { kind: 'message'; msg: Message; index: number };

/** A run of consecutive tool messages becomes one item; every other message is its own. */
export function foldMessages(messages: Message[]): DisplayItem[] {
  const out: DisplayItem[] = [];
  messages.forEach((msg, index) => {
    const last = out[out.length - 1];
    if (msg.role === 'tool') {
      if (last?.kind === 'tools') last.items.push(msg);
      else out.push({ kind: 'tools', items: [msg], index });
    } else out.push({ kind: 'message', msg, index });
  });
  return out;
}

// Links in assistant text

export type LinkTarget = { kind: 'web'; url: string } | { kind: 'local'; path: string };

const DRIVE = /^[A-Za-z]:[\\/]/;
const isDrive = (p: string) => DRIVE.test(p) || /^[A-Za-z]:$/.test(p);

/** Where a link of an assistant message leads, relative paths against `base`. */
export function resolveLink(href: string, base: string | null | undefined): LinkTarget | null {
  const raw = href.trim();
  if (!raw || raw.startsWith('#')) return null;
  if (/^https?:\/\//i.test(raw)) return { kind: 'web', url: raw };
  let path = raw;
  let fromFile = false;
  if (/^file:\/\//i.test(raw)) {
    fromFile = true;
    let rest = raw.slice(7);
    const slash = rest.indexOf('/');
    const host = slash < 0 ? rest : rest.slice(0, slash);
    if (host !== '' && host.toLowerCase() !== 'localhost') return null;
    rest = rest.slice(host.length);
    path = rest;
  }
  path = path.split(/[?#]/)[0];
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  path = path.replace(/:\d+(:\d+)?$/, '');
  // eslint-disable-next-line no-control-regex
  if (!path || /[\u0000-\u001f\u007f]/.test(path) || /^[\\/]{2}/.test(path)) return null;
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(path) && !isDrive(path)) return null;
  const baseText = (base ?? '').trim();
  const windows = isDrive(path) || isDrive(baseText);
  if (windows) {
    path = path.replace(/\//g, '\\');
    if (path.startsWith('\\') && isDrive(baseText)) path = baseText.slice(0, 2) + path;
  }
  const absolute = isDrive(path) || path.startsWith('/') || path.startsWith('\\') || path.startsWith('~/');
  if (!absolute) {
    if (!baseText || fromFile) return null;
    const sep = windows ? '\\' : '/';
    const root = baseText.replace(/[\\/]+$/, '');
    const rel = path.replace(/^\.[\\/]/, '');
    return { kind: 'local', path: `${windows ? root.replace(/\//g, '\\') : root}${sep}${rel}` };
  }
  return { kind: 'local', path };
}

const NOT_PREVIEWED = /\.(dmg|app|pkg|zip|tar|gz|tgz|7z|rar|exe|msi|bin|iso)$/i;

/** A local target the workbench may preview (else it is shown in the file manager). */
export const canPreviewLocal = (path: string) => !/[\\/]$/.test(path) && !NOT_PREVIEWED.test(path);

/** URL-valued attributes of rendered assistant text: these schemes, drive paths and texts without a scheme. */
export const SAFE_URL = /^(?:(?:https?|ftps?|mailto|tel|file):|[A-Za-z]:[\\/]|(?![A-Za-z][A-Za-z0-9+.-]*:))/i;

export const allowedUrl = (value: string) => SAFE_URL.test(value.trim());

/** The context menu's place: kept 210 by 150 pixels inside the window and 8 from its top-left edges. */
export function menuPlace(x: number, y: number, vw: number, vh: number): { left: number; top: number } {
  return { left: Math.max(8, Math.min(x, vw - 210)), top: Math.max(8, Math.min(y, vh - 150)) };
}

// Texts and numbers

const pad2 = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD HH:mm in local time. */
export function dateTimeText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** MM-DD HH:mm in local time. */
export function shortDateTime(ms: number): string {
  const d = new Date(ms);
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Month and day without leading zeros, then HH:mm; nothing for a missing time. */
export function searchTime(ms: number | null | undefined): string {
  if (!ms) return '';
  const d = new Date(ms);
  return `${d.getMonth() + 1}-${d.getDate()} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}


/** YYYY-MM-DDTHH:mm of a time, for a local date-time field. */
export function localInputValue(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export const grouped = (n: number) => n.toLocaleString();

/** The export file's default name: the title with unsafe characters replaced, cut to 60, plus ".md". */
export function exportFileName(title: string): string {
  return `${Array.from(title.replace(/[\\/:*?"<>|]/g, '_')).slice(0, 60).join('')}.md`;
}

/** The title a session shows: the user's override, else its own. */
export const displayTitle = (overrides: Record<string, string> | undefined, id: string, title: string) => overrides?.[id] ?? title;

// History clean-up filter

export interface CleanupFilter {
  inactiveDays: number;
  shallow: boolean;
  shallowCalls: number;
  empty: boolean;
  all: boolean;
}

export const DEFAULT_CLEANUP: CleanupFilter = { inactiveDays: 30, shallow: true, shallowCalls: 2, empty: true, all: false };
export const SHALLOW_TOKENS = 50000;
const SHALLOW_BYTES = 1048576;
const DAY_MS = 86400000;

/** The rules that count: switched on (inactivity only with more than 0 days). */
function rules(f: CleanupFilter, now: number): ((s: SessionSummary) => boolean)[] {
  const out: ((s: SessionSummary) => boolean)[] = [];
  if (f.inactiveDays > 0) out.push((s) => now - s.mtime >= f.inactiveDays * DAY_MS);
  if (f.shallow)
    out.push((s) => (s.modelCallCount ?? 0) <= f.shallowCalls && (s.totalTokens ?? 0) <= SHALLOW_TOKENS && s.size <= SHALLOW_BYTES);
  if (f.empty) out.push((s) => !!s.empty);
  return out;
}

/** Whether any rule of the filter counts. */
export const filterCounts = (f: CleanupFilter, now: number) => rules(f, now).length > 0;

/** Whether a session is a hit of the filter; running sessions never are. */
export function cleanupHit(s: SessionSummary, f: CleanupFilter, now: number, running: ReadonlySet<string>): boolean {
  const list = rules(f, now);
  if (list.length === 0 || running.has(s.id)) return false;
  return f.all ? list.every((r) => r(s)) : list.some((r) => r(s));
}

/** The batch-delete confirmation's message. */
export function batchDeleteMessage(titles: string[]): string {
  const n = titles.length;
  let text = `将通过 agy conversations clean 永久清理选中的 ${n} 个会话及其子代理记录：\n${titles.slice(0, 8).join('\n')}`;
  if (n > 8) text += `\n…另有 ${n - 8} 个`;
  return `${text}\n\n运行中的会话不会出现在选择里。此操作不可恢复。`;
}

/** The notice after a batch delete. */
export const batchDeleteNotice = (n: number, failures: string[]) =>
  failures.length ? `批量删除部分失败（${failures.length}）：${failures[0]}` : `已删除 ${n} 个会话`;

// Artifact center

export interface ArtifactHit {
  id: number;
  project: string;
  session: string;
  source: string;
  rel: string;
  kind: string;
  updated: number;
  size: number;
  summary: string;
  favorite: boolean;
  missing: boolean;
}

export const targetOf = (h: ArtifactHit) => ({ project: h.project, session: h.session, source: h.source, rel: h.rel });

const SESSION_ID = /^[A-Za-z0-9_-]{1,128}$/;

/** Whether an opened path is the hit's own file. */
export function trustedPath(hit: ArtifactHit, path: string | null | undefined): boolean {
  if (!hit.project || !SESSION_ID.test(hit.session)) return false;
  if (hit.source !== 'antigravity-cli' && hit.source !== 'antigravity') return false;
  const name = hit.rel.startsWith('scratch/') ? hit.rel.slice(8) : hit.rel;
  // eslint-disable-next-line no-control-regex
  if (!name || name.startsWith('.') || /[/\\:\u0000]/.test(name) || name.endsWith('.metadata.json')) return false;
  if (!path) return false;
  const p = path.replace(/\\/g, '/');
  if (!(p.startsWith('/') || /^[A-Za-z]:\//.test(p))) return false;
  if (/\/\.{1,2}(\/|$)/.test(p)) return false;
  return p.endsWith(`/${hit.source}/brain/${hit.session}/${hit.rel}`);
}

export interface ArtifactFilter {
  projects: string[];
  project: string;
  kind: string;
  scratch: boolean;
  favorites: boolean;
}

/** The reply filtered again to registered projects and the chosen filters. */
export function shownHits(hits: ArtifactHit[], f: ArtifactFilter): ArtifactHit[] {
  const known = new Set(f.projects);
  return hits.filter(
    (h) =>
      known.has(h.project) &&
      (f.scratch || !h.rel.startsWith('scratch/')) &&
      (!f.project || h.project === f.project) &&
      (!f.kind || h.kind === f.kind) &&
      (!f.favorites || h.favorite),
  );
}

export const ARTIFACT_PAGE = 80;
export const pageCount = (n: number) => Math.max(1, Math.ceil(n / ARTIFACT_PAGE));
export const pageOf = <T>(list: T[], page: number) => list.slice(page * ARTIFACT_PAGE, (page + 1) * ARTIFACT_PAGE);

/** A snapshot's option text: its time and its number from 1 in full-width parentheses. */
export const snapshotLabel = (captured: number, index: number) => `${new Date(captured).toLocaleString()}（${index + 1}）`;

export type SnapshotDiff = { same: true } | { same: false; from: number; before: string[]; after: string[] };

/** The lines that differ, with the common head and then the common tail removed. */
export function compareSnapshots(a: string, b: string): SnapshotDiff {
  if (a === b) return { same: true };
  const x = a.split(/\r?\n/);
  const y = b.split(/\r?\n/);
  let head = 0;
  while (head < x.length && head < y.length && x[head] === y[head]) head++;
  let tail = 0;
  while (tail < x.length - head && tail < y.length - head && x[x.length - 1 - tail] === y[y.length - 1 - tail]) tail++;
  return { same: false, from: head + 1, before: x.slice(head, x.length - tail), after: y.slice(head, y.length - tail) };
}

// Conversation search

export const ROLE_LABELS: Record<string, string> = { user: '用户', assistant: 'Antigravity', tool: '工具', output: '输出' };
export const roleLabel = (role: string) => ROLE_LABELS[role] ?? role;

export interface SearchRow {
  projectPath: string;
  sessionId: string;
  title: string;
  mtime: number;
  resumable: boolean;
  role?: string;
  snippet: string;
  tsMs?: number;
}

export interface SearchHit {
  role: string | null;
  snippet: string;
  time: number | null;
}

export interface SearchGroup {
  projectPath: string;
  sessionId: string;
  title: string;
  mtime: number;
  resumable: boolean;
  hits: SearchHit[];
}

/** Rows grouped by project and session in reply order, at most 4 hits a group. */
export function groupRows(rows: SearchRow[]): SearchGroup[] {
  const map = new Map<string, SearchGroup>();
  for (const r of rows) {
    const key = `${r.projectPath}\u0000${r.sessionId}`;
    let g = map.get(key);
    if (!g) {
      g = { projectPath: r.projectPath, sessionId: r.sessionId, title: r.title, mtime: r.mtime, resumable: r.resumable, hits: [] };
      map.set(key, g);
    }
    if (g.hits.length < 4) g.hits.push({ role: r.role ?? null, snippet: r.snippet, time: r.tsMs ?? null });
  }
  return [...map.values()];
}

/** The fallback scan's rows: one group each, one hit without role. */
export const fallbackGroups = (rows: SearchRow[]): SearchGroup[] =>
  rows.map((r) => ({ ...r, hits: [{ role: null, snippet: r.snippet, time: null }] }));

export interface Segment {
  text: string;
  mark: boolean;
}

/** The parts of a snippet, marked between `<b>` and `</b>`, else at the query's first occurrence. */
export function highlight(snippet: string, query: string): Segment[] {
  if (snippet.includes('<b>')) {
    const out: Segment[] = [];
    for (const [i, part] of snippet.split(/<\/?b>/).entries()) if (part) out.push({ text: part, mark: i % 2 === 1 });
    return out;
  }
  const q = query.trim();
  const at = q ? snippet.toLowerCase().indexOf(q.toLowerCase()) : -1;
  if (at < 0) return snippet ? [{ text: snippet, mark: false }] : [];
  return [
    { text: snippet.slice(0, at), mark: false },
    { text: snippet.slice(at, at + q.length), mark: true },
    { text: snippet.slice(at + q.length), mark: false },
  ].filter((s) => s.text !== '');
}

// Session drawer and artifacts

export type DrawerPage = 'engineering' | 'delegation' | 'diff' | 'queue' | 'artifacts' | 'record';
export const DRAWER_PAGES: [DrawerPage, string][] = [
  ['engineering', '工程'],
  ['delegation', '委派'],
  ['diff', '改动'],
  ['queue', '队列'],
  ['artifacts', '产物'],
  ['record', '记录'],
];

export const DRAWER_MIN = 280;
export const DRAWER_MAX = 680;
export const DRAWER_DEFAULT = 368;

/** A stored width within the limits, else the default. */
export const drawerWidthOf = (stored: number | null) =>
  stored !== null && stored >= DRAWER_MIN && stored <= DRAWER_MAX ? stored : DRAWER_DEFAULT;
export const clampDrawer = (w: number) => Math.min(DRAWER_MAX, Math.max(DRAWER_MIN, w));

export interface Annotation {
  id: string;
  relPath: string;
  lineNo: number;
  lineText: string;
  comment: string;
}

/** Adds, replaces or (for a blank comment) removes the annotation of one line. */
export function annotate(list: Annotation[], a: Omit<Annotation, 'id'>, id: string): Annotation[] {
  const at = list.findIndex((x) => x.relPath === a.relPath && x.lineNo === a.lineNo);
  if (!a.comment.trim()) return at < 0 ? list : list.filter((_, i) => i !== at);
  if (at >= 0) return list.map((x, i) => (i === at ? { ...x, comment: a.comment } : x));
  return [...list, { ...a, id }];
}

/** The text that sends the annotations to the session. */
export function annotationText(list: Annotation[]): string {
  const items = list.map(
    (a, i) => `${i + 1}. 产物「${a.relPath}」第 ${a.lineNo} 行：\n   ${a.lineText.trim() || '(空行)'}\n   修改意见：${a.comment}`,
  );
  return ['我对当前会话生成的产物文档做了逐行批注，请逐条理解并更新对应方案或实现：', '', items.join('\n\n')].join('\n');
}

/** The file an image of a rendered artifact refers to, or null when it needs no reading. */
export function artifactImagePath(src: string, artifactPath: string): string | null {
  const s = src.trim();
  if (!s || /^data:/i.test(s) || /^https?:/i.test(s)) return null;
  let p: string;
  if (/^file:\/\/\//i.test(s)) {
    try {
      p = decodeURIComponent(s.slice(7));
    } catch {
      p = s.slice(7);
    }
  } else {
    try {
      p = decodeURIComponent(s);
    } catch {
      p = s;
    }
  }
  if (/^\/[A-Za-z]:/.test(p)) p = p.slice(1);
  if (DRIVE.test(p) || p.startsWith('/')) return p;
  const dir = artifactPath.replace(/\\/g, '/');
  return `${dir.slice(0, dir.lastIndexOf('/') + 1)}${p.replace(/^\.\//, '')}`;
}
