import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SAVE_DELAY_MS, ScrollbackStore } from './scrollbackStore';

interface Deferred {
  resolve(): void;
  reject(e: unknown): void;
}

function setup() {
  const log: string[] = [];
  const held: Deferred[] = [];
  let holdSaves = false;
  let failSaves = false;
  let captureText = 'screen';
  const store = new ScrollbackStore({
    capture: async (id) => {
      log.push(`capture ${id}`);
      return captureText;
    },
    save: (p, s, data) => {
      log.push(`save ${p} ${s} ${data}`);
      if (failSaves) return Promise.reject('disk full');
      if (!holdSaves) return Promise.resolve();
      return new Promise<void>((resolve, reject) => held.push({ resolve, reject }));
    },
    remove: async (p, s) => {
      log.push(`remove ${p} ${s}`);
    },
  });
  return {
    store,
    log,
    held,
    hold: (on: boolean) => (holdSaves = on),
    fail: (on: boolean) => (failSaves = on),
    setCapture: (t: string) => (captureText = t),
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ScrollbackStore', () => {
  it('coalesces marks into one save after the shared 15 s timer', async () => {
    const { store, log } = setup();
    store.attach('a', '/p', 's1');
    store.attach('b', '/p', 's2');
    store.mark('a');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1000);
    store.mark('a');
    store.mark('b');
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(log).toEqual(['capture a', 'capture b', 'save /p s1 screen', 'save /p s2 screen']);
    expect(store.isDirty('a')).toBe(false);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(log).toHaveLength(4);
  });

  it('waits for a session id before saving, then schedules the earlier marks', async () => {
    const { store, log } = setup();
    store.attach('a', '/p', '');
    store.mark('a');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(log).toEqual([]);
    store.bind({ id: 'a', projectPath: '/p', sessionId: 's9' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(log).toEqual(['capture a', 'save /p s9 screen']);
  });

  it('starts a fresh entry when the session id changes', async () => {
    const { store, log } = setup();
    store.attach('a', '/p', 'old');
    store.bind({ id: 'a', projectPath: '/p', sessionId: 'new' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(log).toEqual(['capture a', 'save /p new screen']);
    store.bind({ id: 'a', projectPath: '/p', sessionId: 'new' });
    store.bind({ id: 'missing', projectPath: '/p', sessionId: 'x' });
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(log).toHaveLength(2);
  });

  it('skips an empty capture but counts it saved', async () => {
    const { store, log, setCapture } = setup();
    setCapture('');
    store.attach('a', '/p', 's');
    store.mark('a');
    await store.flush('a');
    expect(log).toEqual(['capture a']);
    expect(store.isDirty('a')).toBe(false);
  });

  it('reschedules after a failed save', async () => {
    const { store, log, fail } = setup();
    store.attach('a', '/p', 's');
    store.mark('a');
    fail(true);
    await expect(store.flush('a')).rejects.toBe('disk full');
    await settle();
    expect(store.isDirty('a')).toBe(true);
    fail(false);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(2);
    expect(store.isDirty('a')).toBe(false);
  });

  it('returns the running flush for the same version, and marks during it save again later', async () => {
    const { store, log, held, hold } = setup();
    hold(true);
    store.attach('a', '/p', 's');
    store.mark('a');
    const first = store.flush('a');
    expect(store.flush('a')).toBe(first);
    await settle();
    store.mark('a');
    held[0].resolve();
    await first;
    await settle();
    expect(store.isDirty('a')).toBe(true);
    hold(false);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(log.filter((l) => l.startsWith('save'))).toHaveLength(2);
  });

  it('runs the file operations of one conversation in order and lets a replay wait for them', async () => {
    const { store, log, held, hold } = setup();
    hold(true);
    store.attach('a', '/p', 's');
    store.mark('a');
    const saving = store.flush('a');
    const removing = store.remove({ id: 'a', projectPath: '/p', sessionId: 's' });
    let loaded = false;
    void store.beforeLoad('/p', 's').then(() => (loaded = true));
    let other = false;
    void store.beforeLoad('/p', 'unrelated').then(() => (other = true));
    await settle();
    expect(log).toEqual(['capture a', 'save /p s screen']);
    expect(loaded).toBe(false);
    expect(other).toBe(true);
    held[0].reject('boom');
    await expect(saving).rejects.toBe('boom');
    await removing;
    await settle();
    expect(log).toEqual(['capture a', 'save /p s screen', 'remove /p s']);
    expect(store.has('a')).toBe(false);
  });

  it('drains every unsaved entry and waits for the extra work', async () => {
    const { store, log } = setup();
    store.attach('a', '/p', 's1');
    store.attach('b', '/p', '');
    store.mark('a');
    store.mark('b');
    let extraDone = false;
    const extra = new Promise<void>((r) => setTimeout(() => ((extraDone = true), r()), 100));
    const drained = store.drain(() => true, extra);
    await vi.advanceTimersByTimeAsync(100);
    await drained;
    expect(extraDone).toBe(true);
    expect(log).toEqual(['capture a', 'save /p s1 screen']);
    await store.drain(() => false);
    expect(log).toHaveLength(2);
  });
});
