import { act, cleanup, render } from '@testing-library/react';
import { Terminal } from '@xterm/xterm';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { CONNECTION_LOST_ERROR } from '../bridge/client';
import { FakeTransport } from '../test/fakeTransport';
import { setTerminalFactory, type TerminalHandle } from './factory';
import { feedOf, scrollbackStore, sendToTerminal, terminalTail } from './registry';
import { REPLAY_SEPARATOR, TerminalView, type TerminalTab, type TerminalViewProps } from './TerminalView';

// jsdom has no canvas; the emulator only probes it.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = () => null;
});

vi.mock('@xterm/addon-serialize', () => ({ SerializeAddon: class {} }));

let fake: FakeTransport;
let handles: TerminalHandle[];
let keyHandler: ((e: KeyboardEvent) => boolean) | null;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  handles = [];
  keyHandler = null;
  setTerminalFactory((options) => {
    const term = new Terminal({ ...options, cols: 80, rows: 6 });
    const attach = term.attachCustomKeyEventHandler.bind(term);
    term.attachCustomKeyEventHandler = (fn) => {
      keyHandler = fn;
      attach(fn);
    };
    const handle: TerminalHandle = { term, open: () => {}, fit: () => {}, serialize: () => '' };
    handles.push(handle);
    return handle;
  });
});

afterEach(() => {
  cleanup();
  setTransport(null);
  setTerminalFactory(null);
  vi.useRealTimers();
});

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
const flush = () => act(async () => {});
const written = (h: TerminalHandle) =>
  new Promise<string>((resolve) =>
    h.term.write('', () => {
      const b = h.term.buffer.active;
      const rows: string[] = [];
      for (let y = 0; y < b.length; y++) rows.push(b.getLine(y)!.translateToString(true));
      resolve(rows.join('\n').trimEnd());
    }),
  );

function view(tab: Partial<TerminalTab> = {}, props: Partial<TerminalViewProps> = {}) {
  const spawned = vi.fn();
  const failed = vi.fn();
  const outlived = vi.fn();
  const t: TerminalTab = { id: 't1', projectPath: '/proj', sessionId: '', args: ['--x'], title: 'T', ...tab };
  const r = render(
    <TerminalView
      tab={t}
      paneStyle={{}}
      focused={false}
      dark
      replayOnly={false}
      canApplicationWrite={() => true}
      onPtySpawned={spawned}
      onPtySpawnFailed={failed}
      onPtySpawnOutlived={outlived}
      {...props}
    />,
  );
  return { ...r, spawned, failed, outlived };
}

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe('TerminalView start-up', () => {
  it('listens before spawning, holds chunks until the generation is known, then writes that generation only', async () => {
    const { spawned } = view();
    await flush();
    expect(fake.listenerCount('pty-data')).toBe(1);
    const spawn = calls('pty_spawn')[0];
    expect(spawn.args).toMatchObject({ tabId: 't1', cwd: '/proj', args: ['--x'], cols: 80, rows: 6, colorScheme: 'dark', engine: null, projectPath: '/proj' });
    expect(calls('scrollback_load')).toHaveLength(0);

    fake.emit('pty-data', { tabId: 't1', ptyGen: 3, data: b64('stale ') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 7, data: b64('one ') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 0, data: b64('zero ') });
    fake.emit('pty-data', { tabId: 't1', data: b64('none ') });
    fake.emit('pty-data', { tabId: 't2', ptyGen: 7, data: b64('other ') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 7, data: b64('two ') });
    expect(await written(handles[0])).toBe('');
    await act(async () => spawn.resolve(7));
    fake.emit('pty-data', { tabId: 't1', ptyGen: 7, data: b64('three') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 3, data: b64(' late') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 0, data: b64(' zero') });
    expect(await written(handles[0])).toBe('one two three');
    expect(spawned).toHaveBeenCalledWith('t1', 7);
  });

  it('replays the saved output with the separator before spawning', async () => {
    view({ sessionId: 's1', worktreePath: '/wt' });
    await flush();
    const load = calls('scrollback_load')[0];
    expect(load.args).toEqual({ projectPath: '/proj', sessionId: 's1' });
    expect(calls('pty_spawn')).toHaveLength(0);
    await act(async () => load.resolve('earlier'));
    expect(calls('pty_spawn')[0].args).toMatchObject({ cwd: '/wt' });
    const text = await written(handles[0]);
    expect(text).toContain('earlier');
    expect(text).toContain('------ 以上为上次会话回放，以下为本次输出 ------');
    expect(REPLAY_SEPARATOR.startsWith('\r\n\r\n\x1b[90m')).toBe(true);
  });

  it('writes no separator without saved output, and a replay-only view spawns nothing', async () => {
    view({ sessionId: 's1' });
    await flush();
    await act(async () => calls('scrollback_load')[0].resolve(null));
    expect(await written(handles[0])).toBe('');
    cleanup();
    fake.calls.length = 0;
    view({ sessionId: 's2' }, { replayOnly: true });
    await flush();
    await act(async () => calls('scrollback_load')[0].resolve('old'));
    expect(await written(handles[1])).toBe('old');
    expect(calls('pty_spawn')).toHaveLength(0);
  });

  it.each([
    ['after its replay', (c: { resolve(v: unknown): void }) => c.resolve('earlier')],
    ['when its replay fails', (c: { reject(e: string): void }) => c.reject('读取回放失败')],
  ])('takes up the generation the tab already runs without a spawn %s', async (_when, answer) => {
    const { spawned, failed } = view({ sessionId: 's1' }, { liveGen: 9 });
    await flush();
    fake.emit('pty-data', { tabId: 't1', ptyGen: 8, data: b64('old ') });
    fake.emit('pty-data', { tabId: 't1', ptyGen: 9, data: b64('held ') });
    await act(async () => answer(calls('scrollback_load')[0]));
    fake.emit('pty-data', { tabId: 't1', ptyGen: 9, data: b64('live') });
    const text = await written(handles[0]);
    expect(text).toContain('held live');
    expect(text).not.toContain('old');
    expect(text).not.toContain('失败');
    handles[0].term.input('y');
    expect(calls('pty_write').map((c) => c.args)).toEqual([{ tabId: 't1', data: 'y', ptyGen: 9, application: false }]);
    expect(calls('pty_spawn')).toHaveLength(0);
    expect(spawned).not.toHaveBeenCalled();
    expect(failed).not.toHaveBeenCalled();
  });

  it('reports a failed spawn with the red line', async () => {
    const { failed, spawned } = view({ engine: 'claude' });
    await flush();
    await act(async () => calls('pty_spawn')[0].reject('没有找到 claude'));
    expect(await written(handles[0])).toContain('启动 Claude Code 失败: 没有找到 claude');
    expect(failed).toHaveBeenCalledWith('t1', '没有找到 claude');
    expect(spawned).not.toHaveBeenCalled();
  });

  it.each([
    ['while the spawn is on its way, it may have started', 'pty_spawn', '启动 agy 时与本机程序的连接中断，无法确认会话是否已启动；关闭标签或重新启动都会结束它'],
    ['while the replay loads, nothing was started', 'scrollback_load', '启动 agy 失败: Bridge connection lost'],
  ])('says what a connection lost %s', async (_what, lost, line) => {
    const { failed } = view({ sessionId: 's1' });
    await flush();
    if (lost === 'pty_spawn') await act(async () => calls('scrollback_load')[0].resolve(null));
    await act(async () => calls(lost)[0].reject(CONNECTION_LOST_ERROR));
    expect((await written(handles[0])).replace(/\n/g, '')).toBe(line);
    expect(failed).toHaveBeenCalledTimes(1);
    expect(`启动 agy ${lost === 'pty_spawn' ? '时' : '失败: '}${failed.mock.calls[0][1]}`).toBe(line);
  });

  it('hands a spawn answered after the view was removed to the shell as outlived, and a failed one to nobody', async () => {
    for (const answer of [7, 'fail'] as const) {
      const { unmount, spawned, failed, outlived } = view();
      await flush();
      const spawn = calls('pty_spawn').at(-1)!;
      unmount();
      await act(async () => (answer === 'fail' ? spawn.reject('没有找到 agy') : spawn.resolve(answer)));
      expect(outlived.mock.calls).toEqual(answer === 'fail' ? [] : [['t1']]);
      expect(spawned).not.toHaveBeenCalled();
      expect(failed).not.toHaveBeenCalled();
    }
  });
});

async function liveView(props: Partial<TerminalViewProps> = {}) {
  const r = view({}, props);
  await flush();
  await act(async () => calls('pty_spawn')[0].resolve(5));
  fake.calls.length = 0;
  return r;
}

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent('keydown', { key: k, ...mods });

describe('TerminalView input', () => {
  it('sends typed data with the live generation', async () => {
    await liveView();
    handles[0].term.input('ls\r');
    expect(calls('pty_write').map((c) => c.args)).toEqual([{ tabId: 't1', data: 'ls\r', ptyGen: 5, application: false }]);
  });

  it('pastes bracketed text once for two pastes within 150 ms', async () => {
    fake.answers.clipboard_get_text = 'echo hi';
    await liveView();
    expect(keyHandler!(key('v', { ctrlKey: true }))).toBe(false);
    expect(keyHandler!(key('v', { ctrlKey: true }))).toBe(false);
    await flush();
    expect(calls('clipboard_get_text')).toHaveLength(1);
    expect(calls('pty_write').map((c) => c.args!.data)).toEqual(['\x1b[200~echo hi\x1b[201~']);
  });

  it('pastes the clipboard image as a quoted path when there is no text', async () => {
    fake.answers.clipboard_get_text = '';
    fake.answers.clipboard_image_to_temp = "/run/user/1/kovra/clip 1's.png";
    await liveView();
    keyHandler!(key('v', { ctrlKey: true }));
    await flush();
    expect(calls('pty_write')[0].args!.data).toBe("\x1b[200~'/run/user/1/kovra/clip 1'\\''s.png'\x1b[201~");
  });

  it('lets Ctrl+C through without a selection and only copies with one', async () => {
    fake.answers.clipboard_set_text = null;
    await liveView();
    expect(keyHandler!(key('c', { ctrlKey: true }))).toBe(true);
    const term = handles[0].term;
    vi.spyOn(term, 'hasSelection').mockReturnValue(true);
    vi.spyOn(term, 'getSelection').mockReturnValue('picked');
    const clear = vi.spyOn(term, 'clearSelection');
    expect(keyHandler!(key('c', { ctrlKey: true }))).toBe(false);
    expect(calls('clipboard_set_text').map((c) => c.args)).toEqual([{ text: 'picked' }]);
    expect(clear).toHaveBeenCalled();
    expect(calls('pty_write')).toHaveLength(0);
  });

  it('copies OSC 52 text, ignores its read request, and answers colour queries', async () => {
    fake.answers.clipboard_set_text = null;
    await liveView();
    const term = handles[0].term;
    await new Promise<void>((r) => term.write(`\x1b]52;c;?\x07\x1b]52;c;${b64('剪贴板')}\x07\x1b]52;c;%%%\x07`, r));
    expect(calls('clipboard_set_text').map((c) => c.args)).toEqual([{ text: '剪贴板' }]);
    await new Promise<void>((r) => term.write('\x1b]11;?\x07\x1b]10;?\x07', r));
    expect(calls('pty_write').map((c) => c.args!.data)).toEqual(['\x1b]11;rgb:1d1d/1c1c/1e1e\x1b\\', '\x1b]10;rgb:e2e2/e1e1/e5e5\x1b\\']);
  });
});

describe('TerminalView after the session ends', () => {
  const ALT_ON = '\x1b[?1049h';
  const ALT_OFF = '\x1b[?1049l';

  // A live view that gets `output`, then the ended flag; resolves to its screen.
  async function endWith(output: string, ended: boolean, beforeEnd: () => void = () => {}) {
    const tab: TerminalTab = { id: 't1', projectPath: '/proj', sessionId: '', args: [], title: 'T' };
    const at = (ended: boolean) => (
      <TerminalView
        tab={tab}
        paneStyle={{}}
        focused={false}
        dark
        replayOnly={false}
        ended={ended}
        canApplicationWrite={() => true}
        onPtySpawned={() => {}}
        onPtySpawnFailed={() => {}}
        onPtySpawnOutlived={() => {}}
      />
    );
    const r = render(at(false));
    await flush();
    await act(async () => calls('pty_spawn')[0].resolve(2));
    fake.emit('pty-data', { tabId: 't1', ptyGen: 2, data: b64(output) });
    await written(handles[0]);
    beforeEnd();
    r.rerender(at(ended));
    await flush();
    await written(handles[0]);
    return written(handles[0]);
  }

  const cases: { name: string; output: string; ended: boolean; screen: string }[] = [
    {
      name: 'a program that quit from its full screen keeps that screen below its last lines',
      output: `${ALT_ON}codex reply\r\nsecond line${ALT_OFF}Token usage: 12`,
      ended: true,
      screen: 'Token usage: 12\ncodex reply\nsecond line',
    },
    { name: 'the other full-screen modes count too', output: '\x1b[?47hshown\x1b[?47l', ended: true, screen: '\nshown' },
    { name: 'a program still on its full screen is left as it is', output: `${ALT_ON}still here`, ended: true, screen: 'still here' },
    { name: 'output without a full screen is unchanged', output: 'plain\r\nlines', ended: true, screen: 'plain\nlines' },
    { name: 'a live session that left its full screen shows its normal screen', output: `before${ALT_ON}full${ALT_OFF}`, ended: false, screen: 'before' },
  ];
  it.each(cases)('$name', async ({ output, ended, screen }) => {
    expect(await endWith(output, ended)).toBe(screen);
  });

  it('a full screen left long before the end is not brought back', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const screen = await endWith(`${ALT_ON}old screen${ALT_OFF}later`, true, () => vi.setSystemTime(Date.now() + 60000));
    expect(screen).toBe('later');
  });
});

describe('sendToTerminal', () => {
  it('brackets text with a line feed and sends the carriage return 60 ms later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fake.answers.pty_write = null;
    await liveView();
    const sent = sendToTerminal('t1', 'a\nb', true);
    await vi.advanceTimersByTimeAsync(59);
    expect(calls('pty_write').map((c) => c.args)).toEqual([{ tabId: 't1', data: '\x1b[200~a\nb\x1b[201~', ptyGen: 5, application: true }]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await sent).toBe(true);
    expect(calls('pty_write').map((c) => c.args!.data)).toEqual(['\x1b[200~a\nb\x1b[201~', '\r']);
  });

  it('sends nothing more once the generation changed in between', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fake.answers.pty_write = null;
    await liveView();
    const sent = sendToTerminal('t1', 'plain', true);
    await vi.advanceTimersByTimeAsync(10);
    feedOf('t1')!.beginRestart();
    feedOf('t1')!.adopt(6);
    await vi.advanceTimersByTimeAsync(100);
    expect(await sent).toBe(false);
    expect(calls('pty_write').map((c) => c.args!.data)).toEqual(['plain']);
  });

  it('refuses when the shell does not allow application input, and for a tab without a view', async () => {
    await liveView({ canApplicationWrite: () => false });
    expect(await sendToTerminal('t1', 'x', false)).toBe(false);
    expect(await sendToTerminal('nope', 'x', false)).toBe(false);
    expect(calls('pty_write')).toHaveLength(0);
  });
});

describe('terminalTail and teardown', () => {
  it('gives the bottom rows without blank rows at the ends', async () => {
    await liveView();
    fake.emit('pty-data', { tabId: 't1', ptyGen: 5, data: b64('a\r\nb\r\n\r\nc\r\n') });
    await written(handles[0]);
    expect(terminalTail('t1', 5)).toBe('b\n\nc');
    expect(terminalTail('t1')).toBe('a\nb\n\nc');
  });

  it('stops listening and detaches from the store when removed', async () => {
    const { unmount } = view({ sessionId: '' });
    await flush();
    expect(scrollbackStore.has('t1')).toBe(true);
    unmount();
    expect(fake.listenerCount('pty-data')).toBe(0);
    expect(scrollbackStore.has('t1')).toBe(false);
    expect(feedOf('t1')).toBeUndefined();
  });
});
