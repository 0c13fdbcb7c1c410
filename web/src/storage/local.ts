// The view preferences kept in the webview's local storage. Every read
// tolerates a missing, unreadable or mistyped value and gives the owner's
// default; every write ignores storage failures.
import type { Engine } from '../api/types';

export const KEYS = {
  sidebarWidth: 'kovra.sidebarWidth.v2',
  sidebarCollapsed: 'kovra.sidebarCollapsed',
  drawerWidth: 'kovra.drawerWidth',
  readResults: 'kovra.readResults.v1',
  worktreeUnread: 'kovra.worktreeUnread.v1',
  agyAccountSlots: 'kovra.agyAccountSlots',
  imagenComposer: 'kovra.imagen.composer.v1',
} as const;

function store(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** False when the value could not be stored. */
export function writeText(key: string, value: string): boolean {
  try {
    const s = store();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // ignored
  }
}

/** The parsed JSON value, undefined when missing or unreadable. */
export function readJson(key: string): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  return writeText(key, JSON.stringify(value));
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';

// Sizes and flags

/** A stored decimal number of pixels, null when unset or not a finite number. */
export function readPixels(key: string): number | null {
  const text = readText(key);
  if (text === null || text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

export function writePixels(key: string, px: number): void {
  writeText(key, String(Math.round(px)));
}

/** "1" collapsed, "0" expanded, null otherwise. */
export function readSidebarCollapsed(): boolean | null {
  const text = readText(KEYS.sidebarCollapsed);
  return text === '1' ? true : text === '0' ? false : null;
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  writeText(KEYS.sidebarCollapsed, collapsed ? '1' : '0');
}

// Inbox read markers

export function readReadResults(): string[] {
  const value = readJson(KEYS.readResults);
  return Array.isArray(value) ? value.filter(isText) : [];
}

export function writeReadResults(keys: string[]): void {
  writeJson(KEYS.readResults, keys);
}

// Unread worktrees

export interface UnreadMark {
  at: number;
  reason: string;
}

export function readWorktreeUnread(): Record<string, UnreadMark> {
  const value = readJson(KEYS.worktreeUnread);
  const out: Record<string, UnreadMark> = {};
  if (!isObject(value)) return out;
  for (const [key, entry] of Object.entries(value)) {
    if (!key || !isObject(entry)) continue;
    const { at, reason } = entry;
    if (typeof at !== 'number' || !Number.isFinite(at) || !isText(reason) || reason === '') continue;
    out[key] = { at, reason };
  }
  return out;
}

export function writeWorktreeUnread(marks: Record<string, UnreadMark>): void {
  writeJson(KEYS.worktreeUnread, marks);
}

// Account switcher slots

export interface AccountSlots {
  A: string;
  B: string;
}

export function readAgyAccountSlots(): AccountSlots {
  const value = readJson(KEYS.agyAccountSlots);
  const slot = (v: unknown) => (isText(v) ? v : '');
  return isObject(value) ? { A: slot(value.A), B: slot(value.B) } : { A: '', B: '' };
}

/** False when the slots could not be stored. */
export function writeAgyAccountSlots(slots: AccountSlots): boolean {
  return writeJson(KEYS.agyAccountSlots, slots);
}

// A paused tab's unsent input across an account switch

export interface PendingQueueCopy {
  queuedItems: unknown[];
  inFlightItems: unknown[];
}

export const accountQueuePendingKey = (recoveryId: string) => `kovra.accountQueuePending.${recoveryId}`;

/** The local copy, null unless both lists are arrays. */
export function readAccountQueuePending(recoveryId: string): PendingQueueCopy | null {
  const value = readJson(accountQueuePendingKey(recoveryId));
  if (!isObject(value) || !Array.isArray(value.queuedItems) || !Array.isArray(value.inFlightItems)) return null;
  return { queuedItems: value.queuedItems, inFlightItems: value.inFlightItems };
}

export function writeAccountQueuePending(recoveryId: string, copy: PendingQueueCopy): boolean {
  return writeJson(accountQueuePendingKey(recoveryId), copy);
}

export function removeAccountQueuePending(recoveryId: string): void {
  removeKey(accountQueuePendingKey(recoveryId));
}

// Remote continuation target of a project

export interface ContinuationMemory {
  host?: string;
  directory?: string;
  account?: string;
}

export const continuationKey = (projectPath: string) => `kovra.continuation.${projectPath}`;

/** Only the text fields are taken. */
export function readContinuation(projectPath: string): ContinuationMemory {
  const value = readJson(continuationKey(projectPath));
  const out: ContinuationMemory = {};
  if (!isObject(value)) return out;
  for (const k of ['host', 'directory', 'account'] as const) if (isText(value[k])) out[k] = value[k] as string;
  return out;
}

/** False when the storage refused the write. */
export function writeContinuation(projectPath: string, target: Required<ContinuationMemory>): boolean {
  return writeJson(continuationKey(projectPath), target);
}

// Default coding tool

const ENGINES: readonly string[] = ['agy', 'codex', 'claude'];

/**
 * The project-path form used in engine keys: a drive-letter or UNC path gets
 * forward slashes and lower case; trailing slashes go; nothing left is "/".
 */
export function normalizeEnginePath(path: string): string {
  let p = path;
  if (/^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\')) p = p.replace(/\\/g, '/').toLowerCase();
  p = p.replace(/\/+$/, '');
  return p === '' ? '/' : p;
}

/** `null` names the global default. */
export const cliDefaultKey = (projectPath: string | null) =>
  projectPath === null ? 'kovra.cli.default.global' : `kovra.cli.default.project:${normalizeEnginePath(projectPath)}`;

/** The stored value of that key, null when unset or not a known tool. */
export function readStoredEngine(projectPath: string | null): Engine | null {
  const text = readText(cliDefaultKey(projectPath));
  return text !== null && ENGINES.includes(text) ? (text as Engine) : null;
}

/** The project's own value, else the global one, else `agy`. */
export function readDefaultEngine(projectPath: string | null): Engine {
  return (projectPath !== null ? readStoredEngine(projectPath) : null) ?? readStoredEngine(null) ?? 'agy';
}

/** An empty or null value clears the key. */
export function writeDefaultEngine(projectPath: string | null, engine: Engine | '' | null): void {
  const key = cliDefaultKey(projectPath);
  if (!engine) removeKey(key);
  else writeText(key, engine);
}

// Image composer memory

export interface ComposerMemory {
  model?: string;
  size?: string;
  n?: number;
  stylePresetId?: string;
  profileId?: string;
}

/** Keeps each field only when it has the right type; `n` only from 1 to 4. */
export function readImagenComposer(): ComposerMemory {
  const value = readJson(KEYS.imagenComposer);
  const out: ComposerMemory = {};
  if (!isObject(value)) return out;
  for (const k of ['model', 'size', 'stylePresetId', 'profileId'] as const) if (isText(value[k])) out[k] = value[k] as string;
  const n = value.n;
  if (typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 4) out.n = n;
  return out;
}

export function writeImagenComposer(memory: ComposerMemory): void {
  writeJson(KEYS.imagenComposer, memory);
}

// Line review notes

export interface ReviewNote {
  id: string;
  file: string;
  lineKind: 'add' | 'del' | 'context';
  lineNo: number;
  code: string;
  comment: string;
}

export const REVIEW_FORMAT_ERROR = '批注数据格式异常';

/** `folder` is the reviewed folder; the tab's session id when it has one, else its tab id. */
export const reviewNotesKey = (folder: string, kind: 'session' | 'tab', id: string) =>
  `kovra.review.v1:${JSON.stringify([folder, kind, id])}`;

function isReviewNote(v: unknown): v is ReviewNote {
  if (!isObject(v)) return false;
  return (
    isText(v.id) &&
    isText(v.file) &&
    (v.lineKind === 'add' || v.lineKind === 'del' || v.lineKind === 'context') &&
    Number.isSafeInteger(v.lineNo) &&
    (v.lineNo as number) > 0 &&
    isText(v.code) &&
    isText(v.comment)
  );
}

export type ReviewNotesRead = { ok: true; notes: ReviewNote[] } | { ok: false; error: string };

/** No key is an empty list; any stored value of another shape is refused. */
export function readReviewNotes(key: string): ReviewNotesRead {
  const text = readText(key);
  if (text === null) return { ok: true, notes: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: REVIEW_FORMAT_ERROR };
  }
  if (!Array.isArray(value) || !value.every(isReviewNote)) return { ok: false, error: REVIEW_FORMAT_ERROR };
  return { ok: true, notes: value };
}

/** An empty list removes the key. */
export function writeReviewNotes(key: string, notes: ReviewNote[]): void {
  if (notes.length === 0) removeKey(key);
  else writeJson(key, notes);
}
