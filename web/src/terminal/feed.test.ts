import { describe, expect, it } from 'vitest';
import { MAX_BUFFERED_CHARS, TerminalFeed } from './feed';

const feed = (replayOnly = false) => new TerminalFeed('t1', replayOnly, () => true, () => true);
const p = (data: string, ptyGen?: number | null, tabId = 't1') => ({ tabId, data, ptyGen });

describe('TerminalFeed', () => {
  it('holds chunks while starting and writes only those of the adopted generation, in order', () => {
    const f = feed();
    expect(f.offer(p('old', 3))).toBeNull();
    expect(f.offer(p('a', 7))).toBeNull();
    expect(f.offer(p('b', 7))).toBeNull();
    expect(f.bufferedSize).toBe(5);
    expect(f.adopt(7).map((c) => c.data)).toEqual(['a', 'b']);
    expect(f.buffered).toEqual([]);
    expect(f.bufferedSize).toBe(0);
    expect(f.offer(p('c', 7))?.data).toBe('c');
    expect(f.offer(p('late', 3))).toBeNull();
  });

  it('never passes a chunk without a generation or of another tab', () => {
    const f = feed();
    for (const gen of [0, null, undefined]) f.offer(p('x', gen));
    f.offer(p('y', 5, 'other'));
    expect(f.buffered).toEqual([]);
    f.adopt(5);
    for (const gen of [0, null, undefined]) expect(f.offer(p('x', gen))).toBeNull();
    expect(f.offer(p('y', 5, 'other'))).toBeNull();
  });

  it('drops the oldest held chunks beyond 786432 Base64 characters', () => {
    const f = feed();
    const big = 'A'.repeat(300000);
    f.offer(p(`1${big}`, 2));
    f.offer(p(`2${big}`, 2));
    expect(f.buffered).toHaveLength(2);
    f.offer(p(`3${big}`, 2));
    expect(f.buffered.map((c) => c.data[0])).toEqual(['2', '3']);
    expect(f.bufferedSize).toBe(600002);
    f.offer(p('4'.repeat(MAX_BUFFERED_CHARS), 2));
    expect(f.buffered.map((c) => c.data[0])).toEqual(['4']);
    expect(f.bufferedSize).toBe(MAX_BUFFERED_CHARS);
  });

  it('holds again after beginRestart and adopts the next generation', () => {
    const f = feed();
    f.adopt(4);
    f.beginRestart();
    expect(f.live).toBe(false);
    expect(f.offer(p('x', 4))).toBeNull();
    expect(f.offer(p('y', 9))).toBeNull();
    expect(f.adopt(9).map((c) => c.data)).toEqual(['y']);
    expect(f.live).toBe(true);
  });

  it('is never starting when replay-only', () => {
    const f = feed(true);
    expect(f.starting).toBe(false);
    expect(f.live).toBe(false);
  });

  it('decodes chunks into whole characters and whole escape sequences', () => {
    const f = feed();
    const bytes = new TextEncoder().encode('\x1b[31m红\x1b[0m');
    // Split inside the escape sequence and inside the character.
    const parts = [bytes.slice(0, 3), bytes.slice(3, 6), bytes.slice(6, 10), bytes.slice(10)];
    const written = parts.map((b) => f.decode(btoa(String.fromCharCode(...b))));
    expect(written.join('')).toBe('\x1b[31m红\x1b[0m');
    expect(written[0]).toBe('');
    expect(f.decode('')).toBeNull();
  });
});
