// A list that keeps itself current: loaded at once, reloaded when one of its
// events arrives and on a timer; never two loads at once.
import { useEffect, useRef, useState } from 'react';
import type { Unlisten } from '../bridge';
import { errorText } from './errors';

export type Subscribe = (handler: () => void) => Promise<Unlisten>;

export interface RefreshRule<T> {
  load: () => Promise<T[]>;
  /** Event wrappers whose events reload the list. */
  events?: Subscribe[];
  /** Timer while the owner is open / closed; absent: no timer. */
  openIntervalMs?: number;
  closedIntervalMs?: number;
  /** Timer used instead of the events when one of their registrations fails. */
  fallbackIntervalMs?: number;
}

/** The inbox lists: every 5 s while the inbox is open, every minute otherwise. */
export const INBOX_TIMING = { openIntervalMs: 5000, closedIntervalMs: 60000 } as const;
/** The task centre: pushes only, polling every 5 s when the push registration fails. */
export const TASK_CENTER_TIMING = { fallbackIntervalMs: 5000 } as const;

export interface ListState<T> {
  items: T[];
  /** The last load's failure; the list is then empty. */
  error: string | null;
  loading: boolean;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class RefreshedList<T> {
  private state: ListState<T> = { items: [], error: null, loading: false };
  private open = false;
  private running = false;
  private again = false;
  private stopped = true;
  private pushFailed = false;
  private timer: unknown = null;
  private generation = 0;
  private unlistens: Unlisten[] = [];

  constructor(
    private readonly rule: RefreshRule<T>,
    private readonly onChange: (state: ListState<T>) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  get current(): ListState<T> {
    return this.state;
  }

  start(open = false): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.open = open;
    this.pushFailed = false;
    const generation = ++this.generation;
    const current = () => !this.stopped && this.generation === generation;
    this.reload();
    for (const subscribe of this.rule.events ?? []) {
      subscribe(() => this.reload()).then(
        (stop) => (current() ? this.unlistens.push(stop) : stop()),
        () => {
          if (!current() || this.pushFailed) return;
          this.pushFailed = true;
          this.arm();
        },
      );
    }
    this.arm();
  }

  stop(): void {
    this.stopped = true;
    this.disarm();
    for (const stop of this.unlistens.splice(0)) stop();
  }

  setOpen(open: boolean): void {
    if (open === this.open) return;
    this.open = open;
    this.arm();
  }

  /** Loads now, or once more after the load that is running. */
  reload(): void {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    void this.run();
  }

  private async run(): Promise<void> {
    this.running = true;
    this.set({ ...this.state, loading: true });
    let next: ListState<T>;
    try {
      next = { items: await this.rule.load(), error: null, loading: false };
    } catch (err) {
      next = { items: [], error: errorText(err), loading: false };
    }
    this.running = false;
    if (this.stopped) return;
    this.set(next);
    if (this.again) {
      this.again = false;
      this.reload();
    }
  }

  private interval(): number | undefined {
    const r = this.rule;
    const regular = this.open ? r.openIntervalMs : r.closedIntervalMs;
    if (regular !== undefined) return regular;
    return this.pushFailed ? r.fallbackIntervalMs : undefined;
  }

  private arm(): void {
    this.disarm();
    const ms = this.interval();
    if (this.stopped || ms === undefined) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.reload();
      this.arm();
    }, ms);
  }

  private disarm(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private set(state: ListState<T>): void {
    this.state = state;
    this.onChange(state);
  }
}

/**
 * A `RefreshedList` for the life of the component; `open` switches its timer
 * and a new `restartKey` starts the list afresh.
 */
export function useRefreshedList<T>(rule: RefreshRule<T>, open = false, restartKey = ''): ListState<T> & { reload: () => void } {
  const [state, setState] = useState<ListState<T>>({ items: [], error: null, loading: false });
  const ruleRef = useRef(rule);
  ruleRef.current = rule;
  const listRef = useRef<RefreshedList<T> | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    const list = new RefreshedList<T>(
      { ...ruleRef.current, load: () => ruleRef.current.load() },
      setState,
    );
    listRef.current = list;
    list.start(openRef.current);
    return () => list.stop();
    // The rule is read through the ref: only mounting or a new key starts a list.
  }, [restartKey]);

  useEffect(() => listRef.current?.setOpen(open), [open]);

  return { ...state, reload: () => listRef.current?.reload() };
}
