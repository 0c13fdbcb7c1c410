import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Mirror, type TermLike } from './mirror';
import { STATE_RESET, utf8ToBase64, type Tab } from './logic';

class FakeTerm implements TermLike {
  cols = 80;
  rows = 24;
  written = '';
  resets = 0;
  measurable = true;
  proposal = { cols: 60, rows: 30 };
  reset() {
    this.resets++;
    this.written = '';
  }
  write(d: string | Uint8Array) {
    this.written += typeof d === 'string' ? d : new TextDecoder().decode(d);
  }
  resize(c: number, r: number) {
    this.cols = c;
    this.rows = r;
  }
  propose() {
    return this.measurable ? { ...this.proposal } : { cols: NaN, rows: NaN };
  }
  fit() {
    this.cols = this.proposal.cols;
    this.rows = this.proposal.rows;
  }
}

const tab = (id: string, extra: Partial<Tab> = {}): Tab => ({
  tabId: id, sessionId: 'sess-' + id, projectPath: '/p', title: 'T', status: 'working', model: '', worktreePath: '', worktreeBranch: '',
  ...extra,
});

function setup(tabs: Tab[] = [tab('a'), tab('b')]) {
  const term = new FakeTerm();
  const sent: Record<string, unknown>[] = [];
  let shown = 0, closed = 0;
  const m = new Mirror(term, {
    send: (msg) => sent.push(msg),
    tab: (id) => tabs.find((t) => t.tabId === id),
    showTerm: () => shown++,
    closeTools: () => closed++,
  });
  return { m, term, sent, types: () => sent.map((s) => s.type), shown: () => shown, closed: () => closed };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('attach', () => {
  it('sizes the desktop first, then attaches 600 ms after the fit', () => {
    const t = setup();
    t.m.attach('a');
    expect(t.term.written).toBe(STATE_RESET + '\x1b[90m正在同步画面…\x1b[0m');
    expect(t.sent[0]).toEqual({ type: 'resize', tabId: 'a', cols: 60, rows: 30 });
    expect(t.sent[1]).toEqual({ type: 'history', projectPath: '/p', sessionId: 'sess-a', reqId: 'inject:a' });
    vi.advanceTimersByTime(599);
    expect(t.types()).not.toContain('attach');
    vi.advanceTimersByTime(1);
    expect(t.sent.filter((s) => s.type === 'attach')).toEqual([{ type: 'attach', tabId: 'a' }]);
    vi.advanceTimersByTime(5000);
    expect(t.types().filter((x) => x === 'attach').length).toBe(1);
    // A fit that changes nothing sends no resize.
    t.m.fit();
    expect(t.types().filter((x) => x === 'resize').length).toBe(1);
  });

  it('attaches after 1500 ms when the terminal cannot be measured, without a resize', () => {
    const t = setup([tab('a', { sessionId: '' })]);
    t.term.measurable = false;
    t.m.attach('a');
    vi.advanceTimersByTime(1499);
    expect(t.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.sent).toEqual([{ type: 'attach', tabId: 'a' }]);
    vi.advanceTimersByTime(5000);
    expect(t.types()).toEqual(['attach']);
  });

  it('tapping the attached tab again only shows the terminal', () => {
    const t = setup();
    t.m.attach('a');
    vi.advanceTimersByTime(2000);
    const before = t.sent.length;
    t.m.attach('a');
    expect(t.sent.length).toBe(before);
    expect(t.shown()).toBe(2);
  });

  it('detaches the previous tab and drops its timers', () => {
    const t = setup();
    t.m.attach('a');
    vi.advanceTimersByTime(100);
    t.m.attach('b');
    expect(t.sent.find((s) => s.type === 'detach')).toEqual({ type: 'detach', tabId: 'a' });
    vi.advanceTimersByTime(3000);
    expect(t.sent.filter((s) => s.type === 'attach')).toEqual([{ type: 'attach', tabId: 'b' }]);
    // A new attach always sends its first size.
    expect(t.sent.filter((s) => s.type === 'resize').map((s) => s.tabId)).toEqual(['a', 'b']);
  });

  it('Back detaches and stops a pending attach', () => {
    const t = setup();
    t.m.attach('a');
    t.m.back();
    vi.advanceTimersByTime(3000);
    expect(t.types()).toEqual(['resize', 'history', 'detach']);
    expect(t.m.attached).toBeNull();
    t.m.input('x');
    expect(t.types()).toEqual(['resize', 'history', 'detach']);
  });
});

describe('output and snapshots', () => {
  const fitting = 'line one\r\nline two';
  const wide = 'w'.repeat(65) + '\r\nrest';

  it('writes data of the attached tab only; the second frame is live output', () => {
    const t = setup();
    t.m.attach('a');
    t.m.data('b', utf8ToBase64('other'));
    t.m.data('a', utf8ToBase64('ring'));
    expect(t.m.live).toBe(false);
    t.m.data('a', utf8ToBase64('你好'));
    expect(t.m.live).toBe(true);
    expect(t.term.written.endsWith('ring你好')).toBe(true);
    expect(t.term.written).not.toContain('other');
    t.m.exit('a');
    expect(t.term.written.endsWith('\r\n[会话已退出]')).toBe(true);
  });

  it('applies a fitting snapshot with the conversation above it in one write', () => {
    const t = setup();
    t.m.attach('a');
    t.m.history('inject:b', [{ role: 'user', text: 'not mine' }]);
    t.m.history('inject:a', [{ role: 'user', text: 'earlier' }]);
    t.m.snapshot('a', fitting);
    expect(t.term.written.startsWith(STATE_RESET + '\x1b[90m┄┄ 早前对话记录')).toBe(true);
    expect(t.term.written).toContain('【你】\x1b[0m earlier');
    expect(t.term.written.endsWith('┄┄ 以下为终端实时画面 ┄┄\x1b[0m\r\n' + fitting)).toBe(true);
    expect(t.term.written).not.toContain('not mine');
    // The injection is used once.
    t.m.snapshot('a', 'again');
    expect(t.term.written).toBe(STATE_RESET + 'again');
  });

  it('asks once more for a stale snapshot and applies the fresh one', () => {
    const t = setup();
    t.m.attach('a');
    t.m.snapshot('a', wide);
    expect(t.sent.filter((s) => s.type === 'serialize')).toEqual([{ type: 'serialize', tabId: 'a' }]);
    t.m.snapshot('a', fitting);
    expect(t.term.written).toBe(STATE_RESET + fitting);
    vi.advanceTimersByTime(2000);
    expect(t.term.written).toBe(STATE_RESET + fitting);
    // After the retry a stale one is dropped once live output was seen.
    t.m.data('a', utf8ToBase64('1'));
    t.m.data('a', utf8ToBase64('2'));
    t.m.snapshot('a', wide);
    expect(t.types().filter((x) => x === 'serialize').length).toBe(1);
    expect(t.term.written).toBe(STATE_RESET + fitting + '12');
  });

  it('applies the kept stale snapshot when no answer comes, unless live output arrived', () => {
    const idle = setup();
    idle.m.attach('a');
    idle.m.snapshot('a', wide);
    vi.advanceTimersByTime(1499);
    expect(idle.term.written).not.toContain('rest');
    vi.advanceTimersByTime(1);
    expect(idle.term.written).toBe(STATE_RESET + wide);

    const busy = setup();
    busy.m.attach('a');
    busy.m.snapshot('a', wide);
    busy.m.data('a', utf8ToBase64('x'));
    busy.m.data('a', utf8ToBase64('y'));
    vi.advanceTimersByTime(2000);
    expect(busy.term.written).not.toContain('rest');
  });

  it('applies a stale snapshot after the retry on an idle tab', () => {
    const t = setup();
    t.m.attach('a');
    t.m.snapshot('a', wide);
    t.m.snapshot('a', wide + '2');
    expect(t.term.written).toBe(STATE_RESET + wide + '2');
  });

  it('a timer of an earlier attach does nothing', () => {
    const t = setup();
    t.m.attach('a');
    t.m.snapshot('a', wide);
    t.m.attach('b');
    vi.advanceTimersByTime(2000);
    expect(t.term.written).not.toContain('rest');
  });
});
