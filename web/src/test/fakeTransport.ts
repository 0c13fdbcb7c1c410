// A transport that records every call and lets the test answer it and push events.
import type { EventHandler, Transport, Unlisten } from '../bridge';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve(value: unknown): void;
  reject(error: string): void;
}

export class FakeTransport implements Transport {
  readonly calls: RecordedCall[] = [];
  readonly listeners = new Map<string, Set<EventHandler>>();
  /** Answers calls at once when set: by command name. */
  answers: Record<string, unknown> = {};
  failures: Record<string, string> = {};
  failListen = new Set<string>();

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.calls.push({ cmd, args, resolve, reject });
      if (cmd in this.failures) reject(this.failures[cmd]);
      else if (cmd in this.answers) resolve(this.answers[cmd]);
    });
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.failListen.has(event)) return Promise.reject(`Command listen for ${event} not allowed`);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set!.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  last(): RecordedCall {
    const call = this.calls[this.calls.length - 1];
    if (!call) throw new Error('no call recorded');
    return call;
  }
}
