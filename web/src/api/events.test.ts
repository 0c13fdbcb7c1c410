import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import * as events from './events';

const EVENTS = [
  'pty-data',
  'pty-exit',
  'session-status',
  'open-project',
  'app-quitting',
  'account-switch-state',
  'mobile-inbound',
  'design-picked',
  'engineering-state',
  'delivery-changed',
  'delivery-proposal',
  'fs-changed',
  'imagen-task',
  'imagen:settings-updated',
  'scheduler-changed',
  'preview-ui-refresh',
];

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => setTransport(null));

describe('event wrappers', () => {
  it('listen to each of the sixteen events once, handing over the payload alone', async () => {
    const wrappers = Object.values(events) as ((h: (p: unknown) => void) => Promise<() => void>)[];
    expect(wrappers).toHaveLength(EVENTS.length);
    const got = new Map<string, unknown>();
    for (const subscribe of wrappers) {
      const before = new Set(fake.listeners.keys());
      await subscribe((p) => got.set(name, p));
      const name = [...fake.listeners.keys()].find((k) => !before.has(k))!;
      expect(EVENTS).toContain(name);
      fake.emit(name, { of: name });
    }
    expect([...fake.listeners.keys()].sort()).toEqual([...EVENTS].sort());
    for (const name of EVENTS) expect(got.get(name)).toEqual({ of: name });
  });

  it('stop listening with the returned function', async () => {
    const seen: unknown[] = [];
    const stop = await events.onAppQuitting((n) => seen.push(n));
    fake.emit('app-quitting', 3);
    stop();
    fake.emit('app-quitting', 4);
    expect(seen).toEqual([3]);
  });

  it('reject when the registration fails', async () => {
    fake.failListen.add('pty-data');
    await expect(events.onPtyData(() => {})).rejects.toMatch(/pty-data/);
  });
});
