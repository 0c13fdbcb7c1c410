import { describe, expect, it } from 'vitest';
import {
  BridgeClient,
  CONNECTION_LOST_ERROR,
  NO_TOKEN_ERROR,
  bridgeUrl,
  tokenFromHash,
  type SocketLike,
} from './client';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(data);
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  reply(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  sentMessages() {
    return this.sent.map((s) => JSON.parse(s));
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const delays: number[] = [];
  const timers: (() => void)[] = [];
  const client = new BridgeClient({
    url: 'ws://127.0.0.1:4000/bridge?token=t',
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    schedule: (fn, ms) => {
      delays.push(ms);
      timers.push(fn);
    },
    minDelayMs: 100,
    maxDelayMs: 1000,
  });
  const fireTimers = () => timers.splice(0).forEach((fn) => fn());
  return { client, sockets, delays, fireTimers, socket: () => sockets[sockets.length - 1]! };
}

describe('token and address', () => {
  it.each([
    ['#token=abc123', 'abc123'],
    ['#token=abc&x=1', 'abc'],
    ['#x=1&token=ff', 'ff'],
    ['', null],
    ['#', null],
    ['#token=', null],
  ])('tokenFromHash(%j) = %j', (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });

  it('builds the socket address on the page host', () => {
    expect(bridgeUrl('127.0.0.1:4567', 'a b')).toBe('ws://127.0.0.1:4567/bridge?token=a%20b');
  });
});

describe('BridgeClient calls', () => {
  it('queues calls until the socket opens, then sends them in order', async () => {
    const { client, sockets, socket } = setup();
    const a = client.invoke('get_config');
    const b = client.invoke('add_project', { path: '/p' });
    expect(sockets).toHaveLength(1);
    expect(socket().url).toBe('ws://127.0.0.1:4000/bridge?token=t');
    expect(socket().sent).toEqual([]);
    socket().open();
    const [m1, m2] = socket().sentMessages();
    expect(m1).toEqual({ id: m1.id, cmd: 'get_config' });
    expect('args' in m1).toBe(false);
    expect(m2).toEqual({ id: m2.id, cmd: 'add_project', args: { path: '/p' } });
    expect(m2.id).toBeGreaterThan(m1.id);

    socket().reply({ id: m2.id, ok: true, value: { projects: [] } });
    socket().reply({ id: m1.id, ok: false, error: '读取失败: x (os error 2)' });
    await expect(b).resolves.toEqual({ projects: [] });
    await expect(a).rejects.toBe('读取失败: x (os error 2)');
  });

  it('sends at once on an open socket and resolves a reply without value as null', async () => {
    const { client, socket } = setup();
    const first = client.invoke('scrollback_gc');
    socket().open();
    const [m] = socket().sentMessages();
    socket().reply({ id: m.id, ok: true });
    await expect(first).resolves.toBeNull();

    const second = client.invoke('pty_kill', { tabId: 't1' });
    const m2 = socket().sentMessages()[1];
    expect(m2.args).toEqual({ tabId: 't1' });
    socket().reply({ id: m2.id, ok: true, value: 7 });
    await expect(second).resolves.toBe(7);
  });

  it('ignores replies for unknown ids and malformed frames', async () => {
    const { client, socket } = setup();
    const p = client.invoke('get_config');
    socket().open();
    const [m] = socket().sentMessages();
    socket().onmessage?.({ data: 'not json' });
    socket().reply({ id: m.id + 100, ok: true, value: 1 });
    socket().reply({ id: m.id, ok: true, value: 2 });
    await expect(p).resolves.toBe(2);
  });

  it('refuses everything without a token', async () => {
    const client = new BridgeClient({ url: null, createSocket: () => { throw new Error('no socket expected'); } });
    await expect(client.invoke('get_config')).rejects.toBe(NO_TOKEN_ERROR);
    await expect(client.listen('pty-data', () => {})).rejects.toBe(NO_TOKEN_ERROR);
  });
});

describe('BridgeClient events', () => {
  it('hands each listener the payload alone until it stops listening', async () => {
    const { client, socket } = setup();
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const stop = await client.listen('pty-data', (p) => seen.push(p));
    await client.listen('pty-exit', (p) => other.push(p));
    socket().open();
    socket().reply({ event: 'pty-data', payload: { tabId: 't', ptyGen: 3, data: 'aGk=' } });
    socket().reply({ event: 'fs-changed' });
    stop();
    socket().reply({ event: 'pty-data', payload: { tabId: 't', ptyGen: 3, data: 'x' } });
    socket().reply({ event: 'pty-exit', payload: { tabId: 't', ptyGen: 3, exitCode: 0 } });
    expect(seen).toEqual([{ tabId: 't', ptyGen: 3, data: 'aGk=' }]);
    expect(other).toEqual([{ tabId: 't', ptyGen: 3, exitCode: 0 }]);
  });

  it('keeps delivering to other listeners when one throws', async () => {
    const { client, socket } = setup();
    const seen: unknown[] = [];
    const error = console.error;
    console.error = () => {};
    try {
      await client.listen('open-project', () => {
        throw new Error('boom');
      });
      await client.listen('open-project', (p) => seen.push(p));
      socket().open();
      socket().reply({ event: 'open-project', payload: { path: '/p', isNew: true } });
    } finally {
      console.error = error;
    }
    expect(seen).toEqual([{ path: '/p', isNew: true }]);
  });

  it('registers the same handler twice as two listeners', async () => {
    const { client, socket } = setup();
    let count = 0;
    const h = () => count++;
    const stopA = await client.listen('scheduler-changed', h);
    await client.listen('scheduler-changed', h);
    socket().open();
    stopA();
    socket().reply({ event: 'scheduler-changed', payload: null });
    expect(count).toBe(1);
  });
});

describe('BridgeClient reconnect', () => {
  it('fails sent calls, keeps unsent ones, and reconnects with growing pauses', async () => {
    const { client, sockets, delays, fireTimers, socket } = setup();
    const events: unknown[] = [];
    await client.listen('session-status', (p) => events.push(p));
    const inFlight = client.invoke('pty_spawn', { tabId: 'a' });
    socket().open();
    socket().drop();
    await expect(inFlight).rejects.toBe(CONNECTION_LOST_ERROR);
    expect(delays).toEqual([100]);

    // Calls made while disconnected wait for the next socket.
    const waiting = client.invoke('get_config');
    expect(sockets).toHaveLength(1);
    fireTimers();
    expect(sockets).toHaveLength(2);
    socket().drop(); // never opened
    fireTimers();
    socket().drop();
    fireTimers();
    socket().drop();
    fireTimers();
    socket().drop();
    expect(delays).toEqual([100, 200, 400, 800, 1000]);
    fireTimers();

    socket().open();
    const [m] = socket().sentMessages();
    expect(m.cmd).toBe('get_config');
    socket().reply({ id: m.id, ok: true, value: 'ok' });
    await expect(waiting).resolves.toBe('ok');

    // Listeners survive the reconnect, and a later drop starts again at the shortest pause.
    socket().reply({ event: 'session-status', payload: { tabId: 'a' } });
    expect(events).toEqual([{ tabId: 'a' }]);
    socket().drop();
    expect(delays[delays.length - 1]).toBe(100);
  });

  it('ignores frames and closes of a replaced socket', async () => {
    const { client, fireTimers, sockets, socket } = setup();
    const seen: unknown[] = [];
    await client.listen('pty-data', (p) => seen.push(p));
    socket().open();
    const old = socket();
    old.drop();
    fireTimers();
    socket().open();
    old.reply({ event: 'pty-data', payload: 1 });
    old.onclose?.({});
    expect(sockets).toHaveLength(2);
    socket().reply({ event: 'pty-data', payload: 2 });
    expect(seen).toEqual([2]);
  });
});
