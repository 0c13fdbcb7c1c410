// The page's side of the native bridge: one WebSocket to the loopback server
// of the executable, carrying command calls, their replies and the events.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

/** What the command and event wrappers need of the bridge. */
export interface Transport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

/** The part of the browser's WebSocket that the client uses. */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;
export type Scheduler = (fn: () => void, ms: number) => void;

const OPEN = 1;

export const NO_TOKEN_ERROR = 'Bridge token missing';
export const CONNECTION_LOST_ERROR = 'Bridge connection lost';

/** The window's token from a location hash such as "#token=ab12". */
export function tokenFromHash(hash: string): string | null {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const token = params.get('token');
  return token ? token : null;
}

/** The bridge socket's address on the server that served the page. */
export function bridgeUrl(host: string, token: string): string {
  return `ws://${host}/bridge?token=${encodeURIComponent(token)}`;
}

interface PendingCall {
  message: string;
  sent: boolean;
  resolve(value: unknown): void;
  reject(error: string): void;
}

export interface BridgeClientOptions {
  /** The socket address; null when the page has no token and may call nothing. */
  url: string | null;
  createSocket?: SocketFactory;
  schedule?: Scheduler;
  minDelayMs?: number;
  maxDelayMs?: number;
}

/**
 * Calls wait in order until the socket is open; a dropped socket is opened
 * again after a growing pause, and the calls it had sent fail (their replies
 * are gone with it).
 */
export class BridgeClient implements Transport {
  private readonly url: string | null;
  private readonly createSocket: SocketFactory;
  private readonly schedule: Scheduler;
  private readonly minDelayMs: number;
  private readonly maxDelayMs: number;

  private socket: SocketLike | null = null;
  private reconnectPending = false;
  private failures = 0;
  private nextId = 0;
  private readonly pending = new Map<number, PendingCall>();
  private readonly handlers = new Map<string, Set<{ handler: EventHandler }>>();

  constructor(options: BridgeClientOptions) {
    this.url = options.url;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.schedule = options.schedule ?? ((fn, ms) => void setTimeout(fn, ms));
    this.minDelayMs = options.minDelayMs ?? 250;
    this.maxDelayMs = options.maxDelayMs ?? 5000;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    if (this.url === null) return Promise.reject(NO_TOKEN_ERROR);
    const id = ++this.nextId;
    const message = JSON.stringify(args === undefined ? { id, cmd } : { id, cmd, args });
    return new Promise((resolve, reject) => {
      const call: PendingCall = { message, sent: false, resolve, reject };
      this.pending.set(id, call);
      this.ensureSocket();
      if (this.socket?.readyState === OPEN) this.send(call);
    });
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.url === null) return Promise.reject(NO_TOKEN_ERROR);
    const entry = { handler };
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(entry);
    this.ensureSocket();
    return Promise.resolve(() => {
      const current = this.handlers.get(event);
      current?.delete(entry);
      if (current?.size === 0) this.handlers.delete(event);
    });
  }

  private ensureSocket(): void {
    if (this.socket || this.reconnectPending || this.url === null) return;
    const socket = this.createSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.failures = 0;
      for (const call of this.pending.values()) if (!call.sent) this.send(call);
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.receive(ev.data);
    };
    socket.onerror = () => {};
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.dropSentCalls();
      this.scheduleReconnect();
    };
  }

  private send(call: PendingCall): void {
    try {
      this.socket?.send(call.message);
      call.sent = true;
    } catch {
      // Left unsent: it goes out when the socket opens again.
    }
  }

  private dropSentCalls(): void {
    for (const [id, call] of this.pending) {
      if (!call.sent) continue;
      this.pending.delete(id);
      call.reject(CONNECTION_LOST_ERROR);
    }
  }

  private scheduleReconnect(): void {
    const delay = Math.min(this.maxDelayMs, this.minDelayMs * 2 ** this.failures);
    this.failures += 1;
    this.reconnectPending = true;
    this.schedule(() => {
      this.reconnectPending = false;
      this.ensureSocket();
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      this.dispatch(m.event, m.payload);
      return;
    }
    if (typeof m.id !== 'number') return;
    const call = this.pending.get(m.id);
    if (!call) return;
    this.pending.delete(m.id);
    if (m.ok === true) call.resolve(m.value === undefined ? null : m.value);
    else call.reject(typeof m.error === 'string' ? m.error : String(m.error ?? 'unknown error'));
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const { handler } of [...set]) {
      try {
        handler(payload === undefined ? null : payload);
      } catch (err) {
        console.error(`listener of ${event} failed`, err);
      }
    }
  }
}
