// Saves the terminal text of each conversation so that a resumed session
// shows its earlier output. Marks are coalesced by one shared timer; the
// file operations of one conversation run strictly one after another.

export const SAVE_DELAY_MS = 15000;

export interface ScrollbackOps {
  capture(tabId: string): Promise<string>;
  save(projectPath: string, sessionId: string, data: string): Promise<unknown>;
  remove(projectPath: string, sessionId: string): Promise<unknown>;
}

interface Entry {
  id: string;
  projectPath: string;
  sessionId: string;
  version: number;
  saved: number;
  pending?: Promise<void>;
  capturing?: number;
}

export interface ScrollbackTab {
  id: string;
  projectPath: string;
  sessionId: string;
}

const fileKey = (projectPath: string, sessionId: string) => JSON.stringify([projectPath, sessionId]);

export class ScrollbackStore {
  private readonly entries = new Map<string, Entry>();
  private readonly dirty = new Set<Entry>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly files = new Map<string, Promise<void>>();

  constructor(private readonly ops: ScrollbackOps) {}

  attach(id: string, projectPath: string, sessionId: string): void {
    this.detach(id);
    this.entries.set(id, { id, projectPath, sessionId, version: 0, saved: 0 });
  }

  detach(id: string): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    this.entries.delete(id);
    this.unschedule(entry);
  }

  /** The tab's session id was first set or changed. */
  bind(tab: ScrollbackTab): void {
    const entry = this.entries.get(tab.id);
    if (!entry || !tab.sessionId || entry.sessionId === tab.sessionId) return;
    if (entry.sessionId) {
      this.attach(tab.id, tab.projectPath, tab.sessionId);
      this.mark(tab.id);
      return;
    }
    entry.sessionId = tab.sessionId;
    if (entry.version > 0) this.schedule(entry);
  }

  mark(id: string): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    entry.version += 1;
    if (entry.sessionId && !entry.pending && !this.dirty.has(entry)) this.schedule(entry);
  }

  flush(id: string): Promise<void> {
    const entry = this.entries.get(id);
    if (!entry || !entry.sessionId || entry.saved === entry.version) return Promise.resolve();
    if (entry.pending && entry.capturing === entry.version) return entry.pending;
    this.unschedule(entry);
    const version = entry.version;
    const captured = this.ops.capture(id);
    const run = this.enqueue(entry.projectPath, entry.sessionId, async () => {
      const text = await captured;
      if (text) await this.ops.save(entry.projectPath, entry.sessionId, text);
      entry.saved = Math.max(entry.saved, version);
    });
    entry.pending = run;
    entry.capturing = version;
    const settle = () => {
      if (entry.pending === run) {
        entry.pending = undefined;
        entry.capturing = undefined;
      }
      if (this.entries.get(id) === entry && entry.saved < entry.version && !entry.pending) this.schedule(entry);
    };
    run.then(settle, settle);
    return run;
  }

  remove(tab: ScrollbackTab): Promise<void> {
    this.detach(tab.id);
    return this.enqueue(tab.projectPath, tab.sessionId, async () => {
      await this.ops.remove(tab.projectPath, tab.sessionId);
    });
  }

  /** Settles when every earlier file operation of that conversation has ended. */
  beforeLoad(projectPath: string, sessionId: string): Promise<void> {
    return this.files.get(fileKey(projectPath, sessionId)) ?? Promise.resolve();
  }

  /**
   * Flushes everything unsaved, in at most two passes while `keepGoing`
   * holds; the first pass also waits for `extra`.
   */
  async drain(keepGoing: () => boolean, extra?: Promise<unknown>): Promise<void> {
    const flushedAt = new Map<Entry, number>();
    for (let pass = 0; pass < 2 && keepGoing(); pass++) {
      const waits: Promise<unknown>[] = [...this.files.values()];
      for (const entry of [...this.entries.values()]) {
        if (!entry.sessionId || entry.version === entry.saved || flushedAt.get(entry) === entry.version) continue;
        flushedAt.set(entry, entry.version);
        waits.push(this.flush(entry.id));
      }
      if (pass === 0 && extra) waits.push(extra);
      await Promise.allSettled(waits);
    }
  }

  /** For tests and the quit path: whether an entry still has unsaved marks. */
  isDirty(id: string): boolean {
    const entry = this.entries.get(id);
    return !!entry && entry.saved !== entry.version;
  }

  has(id: string): boolean {
    return this.entries.has(id);
  }

  private enqueue(projectPath: string, sessionId: string, op: () => Promise<void>): Promise<void> {
    const key = fileKey(projectPath, sessionId);
    const prev = this.files.get(key) ?? Promise.resolve();
    const run = prev.then(op);
    const tail = run.catch(() => {});
    this.files.set(key, tail);
    void tail.then(() => {
      if (this.files.get(key) === tail) this.files.delete(key);
    });
    return run;
  }

  private schedule(entry: Entry): void {
    this.dirty.add(entry);
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const due = [...this.dirty];
      this.dirty.clear();
      for (const e of due) this.flush(e.id).catch((err) => console.warn('scrollback save failed', err));
    }, SAVE_DELAY_MS);
  }

  private unschedule(entry: Entry): void {
    this.dirty.delete(entry);
    if (this.dirty.size === 0 && this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }
}
