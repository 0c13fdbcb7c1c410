// The rules of the change review: which diff line an annotation belongs to,
// which annotations went stale, the stored lists and the prompt.
import type { GitDiffFile, GitDiffLine, GitDiffResult } from '../api/types';
import { readReviewNotes, reviewNotesKey, writeReviewNotes, type ReviewNote } from '../storage/local';

export type ReviewAnnotation = ReviewNote;

/** Window event that tells every open review to reread its annotations. */
export const REVIEW_CHANGED_EVENT = 'kovra-review-changed';

/** The number an annotation keeps: the old one for deleted lines, else the new one. */
export const lineNumber = (line: GitDiffLine): number => (line.kind === 'del' ? line.oldLine : line.newLine) ?? 0;

export function matches(a: ReviewAnnotation, file: GitDiffFile, line: GitDiffLine): boolean {
  return a.file === file.path && a.lineKind === line.kind && a.lineNo === lineNumber(line) && a.code === line.content;
}

/** Annotations that match no line of a non-binary file of the diff. */
export function staleAnnotations(notes: ReviewAnnotation[], diff: GitDiffResult | null): ReviewAnnotation[] {
  const files = (diff?.files ?? []).filter((f) => !f.isBinary);
  return notes.filter((a) => !files.some((f) => f.path === a.file && f.hunks.some((h) => h.lines.some((l) => matches(a, f, l)))));
}

export function reviewKey(folder: string, tabId: string | null | undefined, sessionId: string | null | undefined): string {
  return sessionId ? reviewNotesKey(folder, 'session', sessionId) : reviewNotesKey(folder, 'tab', tabId ?? '');
}

export type ReadResult = { ok: true; notes: ReviewAnnotation[] } | { ok: false; error: string };

export const readAnnotations = (key: string): ReadResult => readReviewNotes(key);

/**
 * Moves the annotations kept under the tab's own key to `key`: after the
 * ones there, skipping ids already present; the tab's key is removed.
 */
export function migrateTabNotes(folder: string, tabId: string, key: string): ReadResult {
  const tabKey = reviewNotesKey(folder, 'tab', tabId);
  if (tabKey === key) return readAnnotations(key);
  const old = readAnnotations(tabKey);
  const current = readAnnotations(key);
  if (!current.ok) return current;
  if (!old.ok) return old;
  if (old.notes.length === 0) return current;
  const ids = new Set(current.notes.map((n) => n.id));
  const merged = [...current.notes, ...old.notes.filter((n) => !ids.has(n.id))];
  writeReviewNotes(key, merged);
  writeReviewNotes(tabKey, []);
  return { ok: true, notes: merged };
}

const same = (a: ReviewAnnotation[], b: ReviewAnnotation[]) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Stores `next` when the stored list is still `shown`; otherwise fails with
 * "本地批注已变化，请重新打开评审". Tells the other reviews on success.
 */
export function saveAnnotations(key: string, shown: ReviewAnnotation[], next: ReviewAnnotation[]): string | null {
  const stored = readAnnotations(key);
  if (!stored.ok) return stored.error;
  if (!same(stored.notes, shown)) return '本地批注已变化，请重新打开评审';
  writeReviewNotes(key, next);
  window.dispatchEvent(new Event(REVIEW_CHANGED_EVENT));
  return null;
}

export const storedDiffers = (key: string, shown: ReviewAnnotation[]) => {
  const stored = readAnnotations(key);
  return !stored.ok || !same(stored.notes, shown);
};

function where(a: ReviewAnnotation): string {
  if (a.lineKind === 'add') return `第 ${a.lineNo} 行（新增）`;
  if (a.lineKind === 'del') return `删除的行（原第 ${a.lineNo} 行）`;
  return `第 ${a.lineNo} 行（上下文）`;
}

export function buildReviewPrompt(notes: ReviewAnnotation[]): string {
  const items = notes.map((a, i) => `${i + 1}. 文件「${a.file}」${where(a)}：\n   ${a.code}\n   评审意见：${a.comment}`);
  return ['我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：', '', items.join('\n\n')].join('\n');
}

/** The stale row: file, "原" for deleted lines, the line, the code and the comment. */
export const staleText = (a: ReviewAnnotation) =>
  `${a.file} ${a.lineKind === 'del' ? '原' : ''}第 ${a.lineNo} 行\u3000${a.code}\u3000${a.comment}`;
