// The connection to the desktop: socket, handshake, heartbeat, reconnection
// and restore. What the page shows is left to its host.
import { type Conn, isRelay, reconnectDelay, relayBase } from './logic';

export interface SocketLike {
  readyState: number;
  binaryType: string;
  send(data: string): void;
  close(code?: number): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

const OPEN = 1;
const CLOSING = 2;

export const HEARTBEAT_MS = 25000;
export const SILENCE_MS = 70000;
export const FOREGROUND_SILENCE_MS = 60000;

export interface LinkHost {
  openSocket(url: string): SocketLike;
  /** Host (and port) and scheme of the page itself. */
  pageHost(): string;
  pageSecure(): boolean;
  currentView(): string;
  attachedTab(): string | null;
  /** The hello was answered; `restore` is the tab to re-attach, if any. */
  helloOk(restore: string | null): void;
  /** The connection ended for good or never came up: show the connection screen. */
  ended(toast: string | null, forGood: boolean): void;
  setBar(text: string | null): void;
  peerOffline(): void;
  /** The socket closed or was dropped (a running download is aborted). */
  socketGone(): void;
  message(msg: Record<string, unknown>): void;
  binary(data: ArrayBuffer): void;
  alert(text: string): void;
  requestQuota(force: boolean): void;
}

export class Link {
  conn: Conn | null = null;
  ws: SocketLike | null = null;
  sessionActive = false;
  manualClose = false;
  attempts = 0;
  pendingRestore: string | null = null;
  lastRx = 0;
  peerOn = false;
  fatalAuth = false;
  relayCreds: { room: string; token: string } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;

  constructor(private host: LinkHost) {}

  /** Makes a connection current and opens it. */
  connect(conn: Conn): void {
    this.dropSocket();
    this.cancelTimer();
    this.conn = conn;
    this.manualClose = false;
    this.sessionActive = false;
    this.attempts = 0;
    this.open();
  }

  /** Sends one request while the socket is open; drops it otherwise. */
  send(msg: Record<string, unknown>): boolean {
    if (!this.ws || this.ws.readyState !== OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  isOpen(): boolean {
    return !!this.ws && this.ws.readyState === OPEN;
  }

  /** A relay socket whose desktop is not online. */
  waitingForPeer(): boolean {
    return !!this.relayCreds && !this.peerOn;
  }

  disconnect(): void {
    this.manualClose = true;
    this.cancelTimer();
    this.host.setBar(null);
    this.conn = null;
    this.pendingRestore = null;
    this.dropSocket();
  }

  /** Coming to the foreground: reconnect a dead socket, probe a silent one. */
  foreground(): void {
    if (this.manualClose || !this.conn) return;
    if (!this.ws || this.ws.readyState >= CLOSING) {
      this.cancelTimer();
      this.attempts = 0;
      if (this.pendingRestore == null) this.pendingRestore = this.host.attachedTab();
      this.open();
      return;
    }
    if (this.ws.readyState === OPEN && Date.now() - this.lastRx > FOREGROUND_SILENCE_MS && !this.waitingForPeer()) {
      this.ws.close();
      return;
    }
    this.host.requestQuota(false);
  }

  /** The tab of a pending restore, taken once. */
  takeRestore(): { pending: boolean; tab: string | null } {
    const had = this.restorePending;
    this.restorePending = false;
    const tab = this.pendingRestore;
    this.pendingRestore = null;
    return { pending: had, tab };
  }

  private restorePending = false;

  private open(): void {
    const conn = this.conn;
    if (!conn) return;
    let url: string;
    if (isRelay(conn)) {
      url = relayBase(conn.addr) || `${this.host.pageSecure() ? 'wss' : 'ws'}://${this.host.pageHost()}/`;
    } else {
      url = conn.addr;
    }
    let ws: SocketLike;
    try {
      ws = this.host.openSocket(url);
    } catch {
      this.conn = null;
      this.host.ended(null, false);
      this.host.alert(isRelay(conn) ? '中继地址无效' : '地址无效');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    this.peerOn = false;
    this.relayCreds = isRelay(conn) ? { room: conn.room, token: conn.token } : null;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.lastRx = Date.now();
      this.startHeartbeat();
      if (isRelay(conn)) this.send({ type: 'register', role: 'guest', room: conn.room, token: conn.token });
      else this.send({ type: 'hello', token: conn.token });
    };
    ws.onmessage = (ev) => {
      if (ws !== this.ws) return;
      this.lastRx = Date.now();
      if (typeof ev.data !== 'string') {
        if (ev.data instanceof ArrayBuffer) this.host.binary(ev.data);
        return;
      }
      let msg: unknown;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object' && !Array.isArray(msg)) this.route(msg as Record<string, unknown>);
    };
    ws.onclose = (ev) => this.closed(ws, ev.code);
    ws.onerror = () => {};
  }

  private route(msg: Record<string, unknown>): void {
    switch (msg.type) {
      case 'registered':
        return;
      case 'peer-online':
        this.peerOn = true;
        if (this.relayCreds) this.send({ type: 'hello', token: this.relayCreds.token });
        return;
      case 'peer-offline':
        this.peerOn = false;
        this.host.setBar('电脑端已离线，等待其上线…');
        this.host.peerOffline();
        return;
      case 'ok': {
        this.sessionActive = true;
        this.attempts = 0;
        this.host.setBar(null);
        const restore =
          this.pendingRestore ?? (this.host.currentView() === 'term' ? this.host.attachedTab() : null);
        this.pendingRestore = restore;
        this.restorePending = restore != null;
        this.host.helloOk(restore);
        return;
      }
      case 'error': {
        const text = typeof msg.message === 'string' ? msg.message : '';
        if (/鉴权失败|未鉴权|令牌不匹配/.test(text)) this.fatalAuth = true;
        this.host.message(msg);
        return;
      }
      default:
        this.host.message(msg);
    }
  }

  private closed(ws: SocketLike, code: number): void {
    if (ws !== this.ws) return;
    this.ws = null;
    this.relayCreds = null;
    this.stopHeartbeat();
    this.peerOn = false;
    this.host.socketGone();
    if (code === 4000 || code === 4001 || this.fatalAuth) {
      this.fatalAuth = false;
      this.host.setBar(null);
      this.conn = null;
      this.pendingRestore = null;
      this.host.ended(code === 4000 ? '连接已在别处打开（另一标签页/App），本页已断开' : null, true);
      return;
    }
    if (!this.sessionActive || !this.conn) {
      this.conn = null;
      this.pendingRestore = null;
      this.host.ended(null, false);
      return;
    }
    const tab = this.host.attachedTab();
    if (tab != null) this.pendingRestore = tab;
    this.schedule();
  }

  private schedule(): void {
    if (this.timer || this.manualClose || !this.conn) return;
    this.attempts++;
    this.host.setBar('连接已断开，正在重连…');
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.manualClose || !this.conn) return;
      if (this.ws && this.ws.readyState < CLOSING) return;
      this.open();
    }, reconnectDelay(this.attempts));
  }

  private cancelTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private startHeartbeat(): void {
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => {
      const ws = this.ws;
      if (!ws || ws.readyState !== OPEN) return;
      if (this.waitingForPeer()) return;
      if (Date.now() - this.lastRx > SILENCE_MS) ws.close();
      else this.send({ type: 'ping' });
    }, HEARTBEAT_MS);
  }

  private stopHeartbeat(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  /** Forgets the socket without handling its close event. */
  private dropSocket(): void {
    this.stopHeartbeat();
    this.peerOn = false;
    this.relayCreds = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      this.host.socketGone();
      try {
        ws.close();
      } catch {
        /* already closed */
      }
    }
  }
}
