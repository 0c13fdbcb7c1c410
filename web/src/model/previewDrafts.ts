// The unsaved text of a file preview while its section is not shown: the
// preview is unmounted then, and the edits come back when it shows again.
export interface PreviewDraft {
  text: string;
  /** The text on disk the edits started from. */
  baseText: string;
  /** The modification time the edits started from, for the save's check. */
  baseMtime: number;
  mdMode: 'render' | 'edit';
}

const drafts = new Map<string, PreviewDraft>();

export function keepPreviewDraft(path: string, draft: PreviewDraft): void {
  drafts.set(path, draft);
}

/** The kept draft of `path`, handed over once. */
export function takePreviewDraft(path: string): PreviewDraft | undefined {
  const draft = drafts.get(path);
  drafts.delete(path);
  return draft;
}

export function dropPreviewDraft(path: string): void {
  drafts.delete(path);
}
