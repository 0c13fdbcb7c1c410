import { beforeEach, describe, expect, it } from 'vitest';
import {
  KEYS,
  REVIEW_FORMAT_ERROR,
  cliDefaultKey,
  normalizeEnginePath,
  readAccountQueuePending,
  readAgyAccountSlots,
  readContinuation,
  readDefaultEngine,
  readImagenComposer,
  readPixels,
  readReadResults,
  readReviewNotes,
  readSidebarCollapsed,
  readWorktreeUnread,
  reviewNotesKey,
  writeDefaultEngine,
  writeReviewNotes,
  writeWorktreeUnread,
} from './local';

beforeEach(() => localStorage.clear());

describe('engine-key path normalisation', () => {
  it.each([
    ['C:\\Users\\Me\\Proj\\', 'c:/users/me/proj'],
    ['c:/users/me/proj', 'c:/users/me/proj'],
    ['C:/Users/Me/Proj/', 'c:/users/me/proj'],
    ['D:\\', 'd:'],
    ['\\\\Server\\Share\\Repo', '//server/share/repo'],
    ['/home/Ann/Proj/', '/home/Ann/Proj'],
    ['/home/Ann/Proj//', '/home/Ann/Proj'],
    ['/', '/'],
    ['', '/'],
    ['relative\\Dir', 'relative\\Dir'],
    ['C:', 'C:'],
    ['Cx\\Dir', 'Cx\\Dir'],
  ])('%j → %j', (path, key) => {
    expect(normalizeEnginePath(path)).toBe(key);
  });

  it('names one key for the spellings of one Windows project', () => {
    expect(cliDefaultKey('C:\\Work\\App\\')).toBe(cliDefaultKey('c:/work/app'));
    expect(cliDefaultKey('c:/work/app')).toBe('kovra.cli.default.project:c:/work/app');
    expect(cliDefaultKey(null)).toBe('kovra.cli.default.global');
  });
});

describe('default coding tool', () => {
  it('falls back from the project to the global value to agy, ignoring unknown values', () => {
    expect(readDefaultEngine('/p')).toBe('agy');
    writeDefaultEngine(null, 'codex');
    expect(readDefaultEngine('/p')).toBe('codex');
    writeDefaultEngine('/p/', 'claude');
    expect(readDefaultEngine('/p')).toBe('claude');
    localStorage.setItem(cliDefaultKey('/p'), 'gemini');
    expect(readDefaultEngine('/p')).toBe('codex');
    localStorage.setItem(cliDefaultKey(null), 'AGY');
    expect(readDefaultEngine(null)).toBe('agy');
  });

  it('removes the key when cleared', () => {
    writeDefaultEngine('/p', 'codex');
    writeDefaultEngine('/p', '');
    expect(localStorage.getItem(cliDefaultKey('/p'))).toBeNull();
  });
});

describe('tolerant reads', () => {
  const set = (key: string, value: string) => localStorage.setItem(key, value);

  it.each<[string | null, number | null]>([
    [null, null],
    ['312', 312],
    ['312.5', 312.5],
    ['abc', null],
    ['', null],
    ['Infinity', null],
  ])('pixels %j → %j', (stored, px) => {
    if (stored !== null) set(KEYS.sidebarWidth, stored);
    expect(readPixels(KEYS.sidebarWidth)).toBe(px);
  });

  it.each<[string | null, boolean | null]>([
    ['1', true],
    ['0', false],
    ['true', null],
    [null, null],
  ])('sidebar collapsed %j → %j', (stored, collapsed) => {
    if (stored !== null) set(KEYS.sidebarCollapsed, stored);
    expect(readSidebarCollapsed()).toBe(collapsed);
  });

  it.each<[string, string[]]>([
    ['["a","b"]', ['a', 'b']],
    ['["a",1,null,{"k":1},"c"]', ['a', 'c']],
    ['{"a":1}', []],
    ['[broken', []],
  ])('read results %s → %j', (stored, keys) => {
    set(KEYS.readResults, stored);
    expect(readReadResults()).toEqual(keys);
  });

  it('keeps only well-formed unread marks', () => {
    set(
      KEYS.worktreeUnread,
      JSON.stringify({
        '/w/a': { at: 1700000000000, reason: '有新输出' },
        '/w/b': { at: '1700000000000', reason: '有新输出' },
        '/w/c': { at: 1, reason: '' },
        '/w/d': ['x'],
        '': { at: 1, reason: 'r' },
        '/w/e': { at: 2, reason: '终端已退出', extra: true },
      }),
    );
    expect(readWorktreeUnread()).toEqual({
      '/w/a': { at: 1700000000000, reason: '有新输出' },
      '/w/e': { at: 2, reason: '终端已退出' },
    });
  });

  it('reads a corrupt unread map as empty and overwrites it on the next change', () => {
    set(KEYS.worktreeUnread, '{"/w/a": {"at": 1,');
    const marks = readWorktreeUnread();
    expect(marks).toEqual({});
    marks['/w/b'] = { at: 5, reason: '等待处理' };
    writeWorktreeUnread(marks);
    expect(readWorktreeUnread()).toEqual({ '/w/b': { at: 5, reason: '等待处理' } });
  });

  it.each<[string | null, { A: string; B: string }]>([
    ['{"A":"a@x","B":"b@x"}', { A: 'a@x', B: 'b@x' }],
    ['{"A":"a@x","B":7}', { A: 'a@x', B: '' }],
    ['{"B":"b@x"}', { A: '', B: 'b@x' }],
    ['"a@x"', { A: '', B: '' }],
    [null, { A: '', B: '' }],
  ])('account slots %s', (stored, slots) => {
    if (stored !== null) set(KEYS.agyAccountSlots, stored);
    expect(readAgyAccountSlots()).toEqual(slots);
  });

  it.each<[string, unknown]>([
    ['{"queuedItems":[{"text":"a"}],"inFlightItems":[]}', { queuedItems: [{ text: 'a' }], inFlightItems: [] }],
    ['{"queuedItems":[{"text":"a"}]}', null],
    ['{"queuedItems":{},"inFlightItems":[]}', null],
    ['oops', null],
  ])('queue copy %s', (stored, copy) => {
    set('kovra.accountQueuePending.r1', stored);
    expect(readAccountQueuePending('r1')).toEqual(copy);
  });

  it('takes only text fields of a continuation target', () => {
    set('kovra.continuation./p', '{"host":"dev","directory":5,"account":"a@x"}');
    expect(readContinuation('/p')).toEqual({ host: 'dev', account: 'a@x' });
    set('kovra.continuation./q', 'not json');
    expect(readContinuation('/q')).toEqual({});
  });

  it.each<[string, unknown]>([
    [
      '{"model":"m","size":"1024x1024","n":7,"stylePresetId":"s","profileId":"p"}',
      { model: 'm', size: '1024x1024', stylePresetId: 's', profileId: 'p' },
    ],
    ['{"model":"m","n":4}', { model: 'm', n: 4 }],
    ['{"model":3,"size":"auto","n":0}', { size: 'auto' }],
    ['{"n":2.5,"profileId":null}', {}],
    ['{"n":"2"}', {}],
    ['[1,2]', {}],
    ['{bad', {}],
  ])('image composer %s', (stored, memory) => {
    set(KEYS.imagenComposer, stored);
    expect(readImagenComposer()).toEqual(memory);
  });
});

describe('review notes', () => {
  const key = reviewNotesKey('/repo', 'session', 's1');
  const note = { id: 'n1', file: 'a.ts', lineKind: 'add', lineNo: 3, code: 'x', comment: 'why' } as const;

  it('keys the folder, kind and id as a JSON array', () => {
    expect(key).toBe('kovra.review.v1:["/repo","session","s1"]');
  });

  it('reads a missing key as no notes and removes the key when the list empties', () => {
    expect(readReviewNotes(key)).toEqual({ ok: true, notes: [] });
    writeReviewNotes(key, [note]);
    expect(readReviewNotes(key)).toEqual({ ok: true, notes: [note] });
    writeReviewNotes(key, []);
    expect(localStorage.getItem(key)).toBeNull();
  });

  it.each([
    ['{"id":"n1"}'],
    ['[{"id":"n1","file":"a.ts","lineKind":"mod","lineNo":3,"code":"x","comment":"c"}]'],
    ['[{"id":"n1","file":"a.ts","lineKind":"add","lineNo":0,"code":"x","comment":"c"}]'],
    ['[{"id":"n1","file":"a.ts","lineKind":"del","lineNo":1.5,"code":"x","comment":"c"}]'],
    ['[{"id":"n1","file":"a.ts","lineKind":"context","lineNo":2,"code":"x"}]'],
    ['not json'],
  ])('refuses %s', (stored) => {
    localStorage.setItem(key, stored);
    expect(readReviewNotes(key)).toEqual({ ok: false, error: REVIEW_FORMAT_ERROR });
  });
});
