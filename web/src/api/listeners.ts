// Listener lifetime: a view registers its listeners when shown and stops them
// when removed; a registration that completes after the view has gone is
// stopped at once.
import { useEffect, useRef } from 'react';
import type { Unlisten } from '../bridge';

export class ListenerScope {
  private readonly stops: Unlisten[] = [];
  private closed = false;

  /**
   * Keeps the listener until `close`. Resolves to false when the scope closed
   * before the registration completed; rejects when the registration failed.
   */
  async add(registration: Promise<Unlisten>): Promise<boolean> {
    const stop = await registration;
    if (this.closed) {
      stop();
      return false;
    }
    this.stops.push(stop);
    return true;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const stop of this.stops.splice(0)) stop();
  }

  get isClosed(): boolean {
    return this.closed;
  }
}

type Subscribe<T> = (handler: (payload: T) => void) => Promise<Unlisten>;

/**
 * Listens with one of the event wrappers while the component is mounted; the
 * latest `handler` always runs. `onError` hears a failed registration.
 */
export function useEvent<T>(
  subscribe: Subscribe<T>,
  handler: (payload: T) => void,
  options: { enabled?: boolean; onError?: (err: unknown) => void } = {},
): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  const onErrorRef = useRef(options.onError);
  onErrorRef.current = options.onError;
  const enabled = options.enabled ?? true;

  useEffect(() => {
    if (!enabled) return;
    const scope = new ListenerScope();
    scope.add(subscribe((payload) => handlerRef.current(payload))).catch((err) => {
      if (onErrorRef.current) onErrorRef.current(err);
      else console.warn('event registration failed', err);
    });
    return () => scope.close();
  }, [subscribe, enabled]);
}
