import { beforeEach, describe, expect, it, vi } from 'vitest';

// Each case loads the module afresh: the token is read once per page load.
const load = async () => {
  vi.resetModules();
  return import('./index');
};

beforeEach(() => {
  delete (window as { __KOVRA_BRIDGE_TOKEN__?: unknown }).__KOVRA_BRIDGE_TOKEN__;
  sessionStorage.clear();
  window.history.replaceState(null, '', '/index.html');
});

describe('the window token', () => {
  it('leaves the address on the first read and stays for a reload of the tab', async () => {
    window.history.replaceState(null, '', '/index.html?x=1#token=abc123');
    const first = await load();
    expect(first.pageToken()).toBe('abc123');
    expect(window.location.hash).toBe('');
    expect(window.location.href).not.toContain('abc123');
    expect(window.location.search).toBe('?x=1');
    expect(document.title).not.toContain('abc123');
    expect(first.pageToken()).toBe('abc123');

    const reloaded = await load();
    expect(reloaded.pageToken()).toBe('abc123');
  });

  it('is none without one in the address or the tab', async () => {
    const m = await load();
    expect(m.pageToken()).toBeNull();
  });

  it('a new token in the address replaces the kept one', async () => {
    sessionStorage.setItem('kovra.bridgeToken', 'old');
    window.history.replaceState(null, '', '/index.html#token=new');
    const m = await load();
    expect(m.pageToken()).toBe('new');
    expect(sessionStorage.getItem('kovra.bridgeToken')).toBe('new');
  });

  it('the one the window hands its page wins and is kept nowhere', async () => {
    (window as { __KOVRA_BRIDGE_TOKEN__?: unknown }).__KOVRA_BRIDGE_TOKEN__ = 'handed';
    window.history.replaceState(null, '', '/index.html#token=other');
    const m = await load();
    expect(m.pageToken()).toBe('handed');
    expect(sessionStorage.getItem('kovra.bridgeToken')).toBeNull();
  });
});
