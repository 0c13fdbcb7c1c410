import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

let failure: unknown = null;
let renders = 0;

function Fragile() {
  renders += 1;
  if (failure !== null) throw failure;
  return <p>视图内容</p>;
}

let logged: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  failure = null;
  renders = 0;
  // React reports the caught error on the console too.
  logged = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  logged.mockRestore();
});

function shell(resetKey?: string) {
  return (
    <div>
      <nav>侧栏</nav>
      <ErrorBoundary resetKey={resetKey}>
        <Fragile />
      </ErrorBoundary>
    </div>
  );
}

describe('ErrorBoundary', () => {
  it.each([
    ['an Error', new Error('读取记录失败'), '界面出错：读取记录失败'],
    ['a thrown text', '坏数据', '界面出错：坏数据'],
    ['nothing to say', new Error(''), '界面出错'],
  ])('shows the panel in place of a view that throws %s, keeps the rest and logs it', (_what, thrown, text) => {
    failure = thrown;
    render(shell());
    expect(screen.getByRole('alert').querySelector('p')!.textContent).toBe(text);
    expect(screen.getByText('侧栏')).toBeTruthy();
    expect(screen.queryByText('视图内容')).toBeNull();
    expect(logged.mock.calls.some((c) => c[0] === '界面出错' && c[1] === failure)).toBe(true);
  });

  it('"重试" renders the view again, which stays once it stops throwing', () => {
    failure = new Error('第一次');
    render(shell());
    // Still failing: the panel comes back.
    fireEvent.click(screen.getByText('重试'));
    expect(screen.getByRole('alert').textContent).toContain('第一次');
    failure = null;
    const before = renders;
    fireEvent.click(screen.getByText('重试'));
    expect(renders).toBeGreaterThan(before);
    expect(screen.getByText('视图内容')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('another view in its place starts without the panel', () => {
    failure = new Error('坏了');
    const { rerender } = render(shell('a'));
    expect(screen.getByRole('alert')).toBeTruthy();
    failure = null;
    rerender(shell('a'));
    expect(screen.getByRole('alert')).toBeTruthy();
    rerender(shell('b'));
    expect(screen.getByText('视图内容')).toBeTruthy();
  });
});
