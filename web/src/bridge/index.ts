// The generic operations every wrapper goes through: invoke a command, listen
// to an event. The transport is the page's bridge socket unless replaced.
import { BridgeClient, bridgeUrl, tokenFromHash, type EventHandler, type Transport, type Unlisten } from './client';

export type { Transport, Unlisten, EventHandler } from './client';

let transport: Transport | null = null;

function pageTransport(): Transport {
  const token = tokenFromHash(window.location.hash);
  return new BridgeClient({ url: token ? bridgeUrl(window.location.host, token) : null });
}

function current(): Transport {
  if (!transport) transport = pageTransport();
  return transport;
}

/** Replaces the transport (tests, other hosts); null goes back to the page's bridge. */
export function setTransport(next: Transport | null): void {
  transport = next;
}

/** Calls a command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

/** Registers a listener; resolves to the function that stops it. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return current().listen(event, handler as EventHandler);
}
