import { Terminal } from '@xterm/xterm';
import { describe, expect, it, vi } from 'vitest';
import { findPlainLinks, isLocalHost, linkAction, linksOnRow, recentLocalAddresses } from './links';

// jsdom has no canvas; the emulator only probes it.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = () => null;
});

async function terminalWith(text: string, cols = 20, rows = 6): Promise<Terminal> {
  const t = new Terminal({ cols, rows, allowProposedApi: true });
  await new Promise<void>((resolve) => t.write(text, resolve));
  return t;
}

describe('findPlainLinks', () => {
  it.each([
    ['see http://localhost:3000/a.', ['http://localhost:3000/a']],
    ['(http://localhost:5173/).', ['http://localhost:5173/']],
    ['open https://x.dev/wiki/Foo_(bar) now', ['https://x.dev/wiki/Foo_(bar)']],
    ['中文：https://a.cn/路径，后面', ['https://a.cn/路径']],
    ['"https://q.io/x"', ['https://q.io/x']],
    ['file:///tmp/a.txt; ftp://no', ['file:///tmp/a.txt']],
    ['https:// nothing', []],
    ['<https://a.io/b>', ['https://a.io/b']],
  ])('%s', (text, urls) => {
    expect(findPlainLinks(text).map((l) => l.url)).toEqual(urls);
  });
});

describe('linksOnRow', () => {
  it('offers a loopback address wrapped over two rows on both rows, without ")." after it', async () => {
    // 20 columns: the address starts on row 0 and wraps into row 1.
    const t = await terminalWith('run (http://localhost:3000/app).');
    const row0 = linksOnRow(t.buffer.active, 0, t.cols);
    const row1 = linksOnRow(t.buffer.active, 1, t.cols);
    expect(row0.map((l) => l.url)).toEqual(['http://localhost:3000/app']);
    expect(row1).toEqual(row0);
    expect(row0[0].range).toEqual({ start: { x: 6, y: 1 }, end: { x: 10, y: 2 } });
    expect(linksOnRow(t.buffer.active, 2, t.cols)).toEqual([]);
  });

  it('counts a wide character as one cell', async () => {
    const t = await terminalWith('中 https://a.io', 40);
    expect(linksOnRow(t.buffer.active, 0, t.cols)[0].range.start).toEqual({ x: 4, y: 1 });
  });
});

describe('link activation', () => {
  it.each([
    ['localhost', true],
    ['127.0.0.1', true],
    ['0.0.0.0', true],
    ['[::1]', true],
    ['printer.local', true],
    ['10.1.2.3', true],
    ['192.168.1.9', true],
    ['172.16.0.1', true],
    ['172.31.9.9', true],
    ['172.32.0.1', false],
    ['172.15.0.1', false],
    ['example.com', false],
  ])('host %s local: %s', (host, local) => {
    expect(isLocalHost(host)).toBe(local);
  });

  it.each([
    ['http://localhost:3000/x', { kind: 'preview', url: 'http://localhost:3000/x' }],
    ['https://example.com', { kind: 'external', url: 'https://example.com' }],
    ['file:///tmp/a.ts', { kind: 'local', target: 'file:///tmp/a.ts' }],
    ['C:\\src\\a.ts', { kind: 'local', target: 'C:\\src\\a.ts' }],
    ['src/main.ts:12', { kind: 'local', target: 'src/main.ts:12' }],
    ['mailto:a@b.c', { kind: 'ignore' }],
    ['javascript:alert(1)', { kind: 'ignore' }],
  ])('%s', (text, action) => {
    expect(linkAction(text)).toEqual(action);
  });
});

describe('recentLocalAddresses', () => {
  it('lists distinct loopback addresses newest first, cleaned', async () => {
    const t = await terminalWith(
      [
        'a http://localhost:5173/',
        'b http://0.0.0.0:8080/docs).',
        'c https://example.com:1',
        'd http://127.0.0.1:9000 then http://localhost:5173',
        'e http://localhost:5173/',
      ].join('\r\n'),
      80,
      5,
    );
    expect(recentLocalAddresses(t.buffer.active)).toEqual(['http://localhost:5173', 'http://localhost:8080/docs']);
    expect(recentLocalAddresses(t.buffer.active, 1)).toEqual(['http://localhost:5173']);
    expect(recentLocalAddresses(t.buffer.active, 5, 2)).toEqual(['http://localhost:5173']);
  });
});
