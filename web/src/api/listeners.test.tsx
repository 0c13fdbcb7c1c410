import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport, type Unlisten } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { onFsChanged, onPtyData } from './events';
import { ListenerScope, useEvent } from './listeners';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('ListenerScope', () => {
  it('stops a listener whose registration completes after the scope closed', async () => {
    const scope = new ListenerScope();
    const late = deferred<Unlisten>();
    const stopLate = vi.fn();
    const stopEarly = vi.fn();
    const early = scope.add(Promise.resolve(stopEarly));
    await expect(early).resolves.toBe(true);
    const kept = scope.add(late.promise);
    scope.close();
    expect(stopEarly).toHaveBeenCalledOnce();
    late.resolve(stopLate);
    await expect(kept).resolves.toBe(false);
    expect(stopLate).toHaveBeenCalledOnce();
  });

  it('passes a failed registration to the caller', async () => {
    const scope = new ListenerScope();
    await expect(scope.add(Promise.reject('not allowed'))).rejects.toBe('not allowed');
  });
});

describe('useEvent', () => {
  let fake: FakeTransport;
  beforeEach(() => {
    fake = new FakeTransport();
    setTransport(fake);
  });
  afterEach(() => setTransport(null));

  function Probe({ onData }: { onData: (p: unknown) => void }) {
    useEvent(onPtyData, onData);
    return null;
  }

  it('listens while mounted and runs the latest handler', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Probe onData={first} />);
    await act(async () => {});
    expect(fake.listenerCount('pty-data')).toBe(1);
    view.rerender(<Probe onData={second} />);
    fake.emit('pty-data', { tabId: 't', ptyGen: 1, data: '' });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ tabId: 't', ptyGen: 1, data: '' });
    view.unmount();
    expect(fake.listenerCount('pty-data')).toBe(0);
  });

  it('does not keep the listener of a view closed before its registration completed', async () => {
    const pending = deferred<Unlisten>();
    const stop = vi.fn();
    const subscribe = vi.fn(() => pending.promise);
    function Slow() {
      useEvent(subscribe, () => {});
      return null;
    }
    const view = render(<Slow />);
    view.unmount();
    await act(async () => pending.resolve(stop));
    expect(stop).toHaveBeenCalledOnce();
  });

  it('reports a failed registration to onError', async () => {
    fake.failListen.add('fs-changed');
    const onError = vi.fn();
    function Failing() {
      useEvent(onFsChanged, () => {}, { onError });
      return null;
    }
    render(<Failing />);
    await act(async () => {});
    expect(onError).toHaveBeenCalledWith(expect.stringContaining('fs-changed'));
  });
});
