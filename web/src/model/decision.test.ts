import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { answerDecision, readHighlighted } from './decision';
import type { PendingDecision, SessionTab } from './tabs';

const Q = 'Which database?';
const OPTS = ['Postgres', 'SQLite', 'None'];
const screenOf = (lines: string[]) => lines.join('\n');

describe('readHighlighted', () => {
  it.each([
    ['plain list with a hint', ['output', Q, 'Postgres', '❯ SQLite', 'None', 'Press Enter to confirm'], 1],
    ['numbered, boxed, with "? "', ['│ ? ' + Q + ' │', '│ › 1. Postgres │', '│ 2) SQLite │', '│ 3. None │', '│ ↑↓ 回车确认 │'], 0],
    ['unnumbered Other entry and a hint', [Q, 'Postgres', 'SQLite', '> None', 'Other...', 'enter to select'], 2],
    ['the Other entry without the hint', [Q, 'Postgres', 'SQLite', '> None', 'Other...'], null],
    ['two highlighted lines', [Q, '> Postgres', '> SQLite', 'None', 'Enter'], null],
    ['no highlight', [Q, 'Postgres', 'SQLite', 'None', 'Enter'], null],
    ['an option that differs', [Q, '> Postgres', 'MySQL', 'None', 'Enter'], null],
    ['a hint that is marked', [Q, 'Postgres', '> SQLite', 'None', '> Enter'], null],
    ['no question', ['Postgres', '> SQLite', 'None', 'Enter'], null],
    ['the last copy of the question counts', [Q, '> Postgres', 'SQLite', 'None', 'Enter', Q, 'Postgres', 'SQLite', '▶ None', 'Enter'], 2],
  ])('%s', (_name, lines, index) => {
    expect(readHighlighted(screenOf(lines as string[]), Q, OPTS)).toBe(index);
  });
});

describe('answerDecision', () => {
  let fake: FakeTransport;
  beforeEach(() => {
    vi.useFakeTimers();
    fake = new FakeTransport();
    fake.answers.decision_answer = null;
    setTransport(fake);
  });
  afterEach(() => {
    vi.useRealTimers();
    setTransport(null);
  });

  const decision: PendingDecision = { id: 'd1', question: Q, options: OPTS, tabId: 't1', ptyGen: 4 };
  const tab = {
    id: 't1',
    sessionId: 's1',
    ptyGen: 4,
    status: 'attention',
    waitingKind: 'question',
    decision,
    bgTasks: 0,
    subagents: [],
    ptyDead: false,
  } as unknown as SessionTab;
  const highlight = (i: number) => screenOf([Q, ...OPTS.map((o, k) => (k === i ? `❯ ${o}` : o)), 'Enter to confirm']);

  it('moves the highlight, waits for the screen to show it, then confirms', async () => {
    let shown = 0;
    const done = answerDecision({ tab: () => tab, canWrite: () => true, screen: () => highlight(shown), aborted: () => false }, 's1', decision, 2);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls.map((c) => c.args)).toEqual([{ tabId: 't1', sessionId: 's1', ptyGen: 4, decisionId: 'd1', current: 0, selected: 2 }]);
    shown = 2;
    await vi.advanceTimersByTimeAsync(40);
    await done;
    expect(fake.calls.map((c) => [c.args!.current, c.args!.selected])).toEqual([
      [0, 2],
      [2, 2],
    ]);
  });

  it('does not confirm when the screen never shows the choice', async () => {
    const done = answerDecision({ tab: () => tab, canWrite: () => true, screen: () => highlight(0), aborted: () => false }, 's1', decision, 1);
    const failed = expect(done).rejects.toThrow('未确认终端选中项，尚未提交，请前往会话核对');
    await vi.advanceTimersByTimeAsync(1300);
    await failed;
    expect(fake.calls).toHaveLength(1);
  });

  it('stops when the session moved on', async () => {
    await expect(
      answerDecision({ tab: () => ({ ...tab, ptyGen: 5 }), canWrite: () => true, screen: () => highlight(0), aborted: () => false }, 's1', decision, 0),
    ).rejects.toThrow('会话状态已变化，请前往会话核对');
    await expect(
      answerDecision({ tab: () => ({ ...tab, decision: null }), canWrite: () => true, screen: () => '', aborted: () => false }, 's1', decision, 0),
    ).rejects.toThrow('问题已失效');
    await expect(answerDecision({ tab: () => tab, canWrite: () => true, screen: () => 'nothing', aborted: () => false }, 's1', decision, 0)).rejects.toThrow(
      '无法核对终端选项，请前往会话回答',
    );
    expect(fake.calls).toHaveLength(0);
  });
});
