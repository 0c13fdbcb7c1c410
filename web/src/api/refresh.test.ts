import { describe, expect, it, vi } from 'vitest';
import type { Unlisten } from '../bridge';
import { INBOX_TIMING, RefreshedList, TASK_CENTER_TIMING, type ListState, type Subscribe } from './refresh';

// Manual clock: timers fire only when the test advances it.
class Clock {
  now = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private nextId = 0;
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.nextId;
    this.timers.push({ at: this.now + ms, fn, id });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.now = next.at;
      next.fn();
      await flush();
    }
    this.now = end;
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function fakeEvent() {
  const handlers = new Set<() => void>();
  const subscribe: Subscribe = (h) => {
    handlers.add(h);
    return Promise.resolve<Unlisten>(() => handlers.delete(h));
  };
  return { subscribe, fire: () => handlers.forEach((h) => h()), count: () => handlers.size };
}

function setup(rule: Partial<ConstructorParameters<typeof RefreshedList<string>>[0]> = {}) {
  const clock = new Clock();
  const load = vi.fn(async () => ['row']);
  const states: ListState<string>[] = [];
  const list = new RefreshedList<string>({ load, ...rule }, (s) => states.push(s), clock);
  return { clock, load, states, list };
}

describe('inbox refresh timing', () => {
  it('with the inbox closed: once at start, once a minute, and at once on its event', async () => {
    const delivery = fakeEvent();
    const { clock, load, list } = setup({ events: [delivery.subscribe], ...INBOX_TIMING });
    list.start(false);
    await flush();
    expect(load).toHaveBeenCalledTimes(1);
    await clock.advance(59_000);
    expect(load).toHaveBeenCalledTimes(1);
    await clock.advance(1_000);
    expect(load).toHaveBeenCalledTimes(2);
    delivery.fire();
    await flush();
    expect(load).toHaveBeenCalledTimes(3);
    await clock.advance(120_000);
    expect(load).toHaveBeenCalledTimes(5);
    list.stop();
    expect(delivery.count()).toBe(0);
    await clock.advance(600_000);
    delivery.fire();
    expect(load).toHaveBeenCalledTimes(5);
  });

  it('every 5 seconds while open', async () => {
    const { clock, load, list } = setup(INBOX_TIMING);
    list.start(false);
    await flush();
    list.setOpen(true);
    await clock.advance(15_000);
    expect(load).toHaveBeenCalledTimes(4);
    list.setOpen(false);
    await clock.advance(30_000);
    expect(load).toHaveBeenCalledTimes(4);
  });
});

describe('one load at a time', () => {
  it('runs a reload asked for during a load once after it', async () => {
    const gates: (() => void)[] = [];
    let n = 0;
    const load = vi.fn(
      () =>
        new Promise<string[]>((resolve) => {
          const k = ++n;
          gates.push(() => resolve([`load ${k}`]));
        }),
    );
    const states: ListState<string>[] = [];
    const list = new RefreshedList<string>({ load }, (s) => states.push(s), new Clock());
    list.start();
    list.reload();
    list.reload();
    list.reload();
    expect(load).toHaveBeenCalledTimes(1);
    gates.shift()!();
    await flush();
    expect(load).toHaveBeenCalledTimes(2);
    gates.shift()!();
    await flush();
    expect(load).toHaveBeenCalledTimes(2);
    expect(list.current).toEqual({ items: ['load 2'], error: null, loading: false });
  });

  it('empties the list on a failure and keeps the error text', async () => {
    let fail = false;
    const load = vi.fn(async () => {
      if (fail) throw '读取失败';
      return ['a', 'b'];
    });
    const list = new RefreshedList<string>({ load }, () => {}, new Clock());
    list.start();
    await flush();
    expect(list.current.items).toEqual(['a', 'b']);
    fail = true;
    list.reload();
    await flush();
    expect(list.current).toEqual({ items: [], error: '读取失败', loading: false });
    fail = false;
    list.reload();
    await flush();
    expect(list.current).toEqual({ items: ['a', 'b'], error: null, loading: false });
  });

  it('drops the reply of a load that finishes after stop', async () => {
    let finish!: () => void;
    const load = () => new Promise<string[]>((r) => (finish = () => r(['late'])));
    const states: ListState<string>[] = [];
    const list = new RefreshedList<string>({ load }, (s) => states.push(s), new Clock());
    list.start();
    list.stop();
    finish();
    await flush();
    expect(states.map((s) => s.items)).toEqual([[]]);
  });
});

describe('task centre', () => {
  it('polls every 5 seconds only when the push registration fails', async () => {
    const works = setup({ events: [fakeEvent().subscribe], ...TASK_CENTER_TIMING });
    works.list.start();
    await works.clock.advance(60_000);
    expect(works.load).toHaveBeenCalledTimes(1);

    const refused: Subscribe = () => Promise.reject('not allowed');
    const fails = setup({ events: [refused], ...TASK_CENTER_TIMING });
    fails.list.start();
    await flush();
    await fails.clock.advance(10_000);
    expect(fails.load).toHaveBeenCalledTimes(3);
  });
});
