// The generic operations every wrapper goes through: invoke a command, listen
// to an event. The transport is the page's bridge socket unless replaced.
import { BridgeClient, bridgeUrl, tokenFromHash, type EventHandler, type Transport, type Unlisten } from './client';

export type { Transport, Unlisten, EventHandler } from './client';

let transport: Transport | null = null;

/** Where the page keeps its window token for a reload; the tab's session storage, never on disk. */
export const TOKEN_SESSION_KEY = 'kovra.bridgeToken';

let token: string | null | undefined;

/** The token the desktop window's view hands its own pages before they run. */
function injectedToken(): string | null {
  const given = (window as { __KOVRA_BRIDGE_TOKEN__?: unknown }).__KOVRA_BRIDGE_TOKEN__;
  return typeof given === 'string' && given ? given : null;
}

/**
 * The window's token: the one the desktop window's view hands the page (it
 * is never kept anywhere by the page), else it is taken out of the address
 * (`#token=`) on the first call, so that no title, dialog or saved address
 * ever shows it, and a reload finds it in the tab's session storage.
 */
export function pageToken(): string | null {
  if (token !== undefined) return token;
  token = injectedToken();
  if (token) return token;
  token = tokenFromHash(window.location.hash);
  try {
    if (token) window.sessionStorage.setItem(TOKEN_SESSION_KEY, token);
    else token = window.sessionStorage.getItem(TOKEN_SESSION_KEY);
  } catch {
    // no storage: the address keeps it
    return token;
  }
  if (tokenFromHash(window.location.hash)) {
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  }
  return token;
}

function pageTransport(): Transport {
  const t = pageToken();
  return new BridgeClient({ url: t ? bridgeUrl(window.location.host, t) : null });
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
