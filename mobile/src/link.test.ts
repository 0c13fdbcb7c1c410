import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Link, type LinkHost, type SocketLike } from './link';
import type { Conn } from './logic';

class FakeSocket implements SocketLike {
  readyState = 0;
  binaryType = 'blob';
  sent: Record<string, unknown>[] = [];
  onopen: SocketLike['onopen'] = null;
  onclose: SocketLike['onclose'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onerror: SocketLike['onerror'] = null;
  constructor(public url: string) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  // What the far side does.
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  recv(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
  drop(code = 1006) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  types() {
    return this.sent.map((m) => m.type);
  }
}

function setup(view = 'list') {
  const sockets: FakeSocket[] = [];
  const calls: string[] = [];
  let attached: string | null = null;
  const host: LinkHost = {
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    pageHost: () => 'desk.example:8443',
    pageSecure: () => true,
    currentView: () => view,
    attachedTab: () => attached,
    helloOk: (r) => calls.push('helloOk:' + r),
    ended: (t, forGood) => calls.push(`ended:${t}:${forGood}`),
    setBar: (t) => calls.push('bar:' + t),
    peerOffline: () => calls.push('peerOffline'),
    socketGone: () => calls.push('gone'),
    message: (m) => calls.push('msg:' + m.type),
    binary: () => calls.push('binary'),
    alert: (t) => calls.push('alert:' + t),
    requestQuota: (f) => calls.push('quota:' + f),
  };
  const link = new Link(host);
  return { link, sockets, calls, last: () => sockets[sockets.length - 1], attach: (t: string | null) => { attached = t; } };
}

const lan: Conn = { name: '', addr: 'ws://127.0.0.1:45920', token: 'tok' };
const relay: Conn = { name: '', kind: 'relay', addr: 'https://relay.example/x', room: 'room1234', token: 'rt' };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('LAN connection', () => {
  it('says hello first and lists after the ok', () => {
    const t = setup();
    t.link.connect(lan);
    expect(t.last().url).toBe('ws://127.0.0.1:45920');
    expect(t.last().binaryType).toBe('arraybuffer');
    t.last().open();
    expect(t.last().sent).toEqual([{ type: 'hello', token: 'tok' }]);
    t.last().recv({ type: 'ok', what: 'hello' });
    expect(t.link.sessionActive).toBe(true);
    expect(t.calls).toContain('helloOk:null');
    t.last().recv('not json');
    t.last().recv({ type: 'data', tabId: 'a', data: '' });
    expect(t.calls.filter((c) => c.startsWith('msg:'))).toEqual(['msg:data']);
  });

  it('drops requests while the socket is not open', () => {
    const t = setup();
    t.link.connect(lan);
    expect(t.link.send({ type: 'list' })).toBe(false);
    expect(t.last().sent).toEqual([]);
  });

  it('reconnects with growing waits and keeps the tab to restore', () => {
    const t = setup();
    t.link.connect(lan);
    t.last().open();
    t.last().recv({ type: 'ok' });
    t.attach('tab-7');
    const waits = [960, 1536, 2458, 3932, 6291, 10066, 10066];
    for (const wait of waits) {
      const before = t.sockets.length;
      t.last().drop();
      expect(t.calls).toContain('bar:连接已断开，正在重连…');
      vi.advanceTimersByTime(wait - 1);
      expect(t.sockets.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(t.sockets.length).toBe(before + 1);
    }
    t.last().open();
    t.last().recv({ type: 'ok' });
    expect(t.link.attempts).toBe(0);
    expect(t.calls).toContain('helloOk:tab-7');
    expect(t.link.takeRestore()).toEqual({ pending: true, tab: 'tab-7' });
    expect(t.link.takeRestore()).toEqual({ pending: false, tab: null });
  });

  it('does not retry a first connection that never said ok', () => {
    const t = setup();
    t.link.connect(lan);
    t.last().open();
    t.last().drop();
    vi.advanceTimersByTime(60000);
    expect(t.sockets.length).toBe(1);
    expect(t.calls).toContain('ended:null:false');
  });

  it.each([
    ['code 4000', 4000, false, 'ended:连接已在别处打开（另一标签页/App），本页已断开:true'],
    ['code 4001', 4001, false, 'ended:null:true'],
    ['an authentication error', 1000, true, 'ended:null:true'],
  ])('ends for good on %s', (_name, code, authError, ended) => {
    const t = setup();
    t.link.connect(lan);
    t.last().open();
    t.last().recv({ type: 'ok' });
    if (authError) t.last().recv({ type: 'error', message: '鉴权失败' });
    t.last().drop(code);
    vi.advanceTimersByTime(60000);
    expect(t.sockets.length).toBe(1);
    expect(t.calls).toContain(ended);
    expect(t.link.conn).toBeNull();
    expect(t.link.fatalAuth).toBe(false);
  });

  it('pings every 25 s and closes after 70 s of silence', () => {
    const t = setup();
    t.link.connect(lan);
    const s = t.last();
    s.open();
    s.recv({ type: 'ok' });
    vi.advanceTimersByTime(25000);
    expect(s.types().filter((x) => x === 'ping').length).toBe(1);
    vi.advanceTimersByTime(25000);
    expect(s.types().filter((x) => x === 'ping').length).toBe(2);
    expect(s.readyState).toBe(1);
    vi.advanceTimersByTime(25000); // 75 s without a frame
    expect(s.readyState).toBe(3);
    expect(s.types().filter((x) => x === 'ping').length).toBe(2);
  });

  it('on coming to the foreground reconnects a dead socket at once', () => {
    const t = setup('term');
    t.link.connect(lan);
    t.last().open();
    t.last().recv({ type: 'ok' });
    t.attach('tab-1');
    t.last().drop();
    t.link.foreground();
    expect(t.sockets.length).toBe(2);
    expect(t.link.attempts).toBe(0);
    // The scheduled timer was cancelled.
    vi.advanceTimersByTime(20000);
    expect(t.sockets.length).toBe(2);
    t.last().open();
    expect(t.last().sent).toEqual([{ type: 'hello', token: 'tok' }]);
  });

  it('does nothing after a user disconnect', () => {
    const t = setup();
    t.link.connect(lan);
    const s = t.last();
    s.open();
    s.recv({ type: 'ok' });
    t.link.disconnect();
    expect(s.readyState).toBe(3);
    s.onclose?.({ code: 1000 });
    t.link.foreground();
    vi.advanceTimersByTime(60000);
    expect(t.sockets.length).toBe(1);
    expect(t.calls).not.toContain('ended:null:false');
  });
});

describe('relay connection', () => {
  it('registers as guest and says hello when the desktop is online', () => {
    const t = setup();
    t.link.connect(relay);
    const s = t.last();
    expect(s.url).toBe('wss://relay.example/');
    s.open();
    expect(s.sent).toEqual([{ type: 'register', role: 'guest', room: 'room1234', token: 'rt' }]);
    s.recv({ type: 'registered' });
    // Waiting for the desktop: no ping, no silence rule.
    vi.advanceTimersByTime(100000);
    expect(s.types()).toEqual(['register']);
    expect(s.readyState).toBe(1);
    s.recv({ type: 'peer-online' });
    expect(s.sent[1]).toEqual({ type: 'hello', token: 'rt' });
    s.recv({ type: 'peer-offline' });
    expect(t.calls).toContain('bar:电脑端已离线，等待其上线…');
    expect(t.calls).toContain('peerOffline');
  });

  it('uses the page origin for an empty address', () => {
    const t = setup();
    t.link.connect({ ...relay, addr: '' } as Conn);
    expect(t.last().url).toBe('wss://desk.example:8443/');
  });

  it('reports an address the browser refuses', () => {
    const t = setup();
    const host = (t.link as unknown as { host: LinkHost }).host;
    host.openSocket = () => {
      throw new SyntaxError('bad');
    };
    t.link.connect(lan);
    expect(t.calls).toContain('alert:地址无效');
    t.link.connect(relay);
    expect(t.calls).toContain('alert:中继地址无效');
  });
});
