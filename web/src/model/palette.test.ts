import { describe, expect, it } from 'vitest';
import { fuzzyScore, parseQuery, projectFilePath, rankPalette, recentSessions, type PaletteCommand, type RecentSession } from './palette';
import type { SessionTab } from './tabs';

const tab = (id: string, o: Partial<SessionTab> = {}): SessionTab =>
  ({ id, projectPath: '/p', sessionId: '', title: id, status: 'idle', ptyDead: false, ...o }) as SessionTab;
const cmd = (id: string, label = id): PaletteCommand => ({ id, label, detail: '', run: () => {} });
const session = (sessionId: string, mtime = 1, resumable = true): RecentSession => ({ projectPath: '/p', sessionId, title: sessionId, resumable, mtime });

describe('fuzzyScore', () => {
  it.each([
    ['ab', 'a_b', 21.94],
    ['ab', 'xaxb', 9.92],
    ['', 'anything', 0],
  ])('%s in %s scores about %d', (q, text, score) => {
    expect(fuzzyScore(q, text)!.score).toBeCloseTo(score, 5);
  });

  it('needs every query character in order, ignoring case', () => {
    expect(fuzzyScore('ba', 'ab')).toBeNull();
    expect(fuzzyScore('AB', 'xaby')!.positions).toEqual([1, 2]);
  });
});

describe('rankPalette', () => {
  const base = { commands: [cmd('one'), cmd('two'), cmd('three')], files: ['src/a.ts'], sessions: [session('s1')], projectName: () => 'P' };

  it('with an empty query lists attention tabs, failed exits, live tabs, files, sessions and idle exits, then commands', () => {
    const tabs = [
      tab('exited0', { status: 'exited', exitCode: 0, ptyDead: true }),
      tab('live'),
      tab('failed', { status: 'exited', exitCode: 2, ptyDead: true }),
      tab('waiting', { status: 'attention' }),
    ];
    const items = rankPalette({ ...base, tabs }, '');
    expect(items.map((i) => i.key)).toEqual([
      'tab:waiting',
      'tab:failed',
      'tab:live',
      'file:src/a.ts',
      'tab:exited0',
      'session:/p:s1',
      'cmd:one',
      'cmd:two',
      'cmd:three',
    ]);
    expect(items.map((i) => i.score)).toEqual([230, 100, 30, 10, 0, 0, -5, -5, -5]);
    expect(items[1].detail).toBe('P · 异常退出');
  });

  it('">" alone lists only the commands in their fixed order', () => {
    expect(rankPalette({ ...base, tabs: [tab('t')] }, ' > ').map((i) => i.key)).toEqual(['cmd:one', 'cmd:two', 'cmd:three']);
    expect(parseQuery('>  the ')).toEqual({ commandsOnly: true, query: 'the' });
  });

  it('marks matched letters only on history sessions and notes read-only ones', () => {
    const items = rankPalette({ ...base, commands: [], files: [], tabs: [tab('s1x')], sessions: [session('s1', 1, false)] }, 's1');
    const s = items.find((i) => i.kind === 'session')!;
    expect(s.positions).toEqual([0, 1]);
    expect(s.detail).toBe('P · 桌面 IDE 只读预览');
    expect(items.find((i) => i.kind === 'tab')!.positions).toBeUndefined();
  });

  it('keeps at most 60 items', () => {
    const files = Array.from({ length: 100 }, (_, i) => `f${i}.ts`);
    expect(rankPalette({ ...base, files, tabs: [] }, 'f')).toHaveLength(60);
  });
});

describe('palette sources', () => {
  it('takes the first 8 sessions of each project, newest first, at most 60', () => {
    const lists = Array.from({ length: 9 }, (_, p) => Array.from({ length: 10 }, (_, i) => session(`p${p}-${i}`, p * 100 + i)));
    const recent = recentSessions(lists);
    expect(recent).toHaveLength(60);
    expect(recent[0].sessionId).toBe('p8-7');
    expect(recent.some((s) => s.sessionId.endsWith('-8'))).toBe(false);
  });

  it('joins a project file with the project’s separator', () => {
    expect(projectFilePath('/w/app/', 'src/a.ts')).toBe('/w/app/src/a.ts');
    expect(projectFilePath('C:\\w\\app', 'src/a.ts')).toBe('C:\\w\\app\\src\\a.ts');
  });
});
