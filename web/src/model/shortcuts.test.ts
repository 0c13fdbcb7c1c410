import { describe, expect, it } from 'vitest';
import { formatShortcut, matchShortcut, normalizeShortcut, windowChord } from './shortcuts';

describe('normalizeShortcut', () => {
  it.each([
    ['mod+k', 'Mod+K'],
    ['Enter', 'Enter'],
    ['shift + ctrl + enter', 'Ctrl+Shift+Enter'],
    ['cmd+option+escape', 'Mod+Alt+Escape'],
    ['Ctrl+ ', 'FALLBACK'],
    ['ctrl+space', 'Ctrl+Space'],
    ['alt+f12', 'Alt+F12'],
    ['Ctrl+A+B', 'FALLBACK'],
    ['Ctrl+Shift', 'FALLBACK'],
    ['Ctrl+F13', 'FALLBACK'],
    ['Mod+pagedown', 'Mod+PageDown'],
    ['', 'FALLBACK'],
  ])('%j → %s', (text, out) => {
    expect(normalizeShortcut(text, 'FALLBACK')).toBe(out);
  });
});

describe('formatShortcut', () => {
  it('shows Mod as the command sign on a Mac and as Ctrl elsewhere', () => {
    expect(formatShortcut('Mod+Enter', 'MacIntel')).toBe('⌘ + Enter');
    expect(formatShortcut('mod+alt+k', 'MacIntel')).toBe('⌘ + Option + K');
    expect(formatShortcut('Mod+Enter', 'Linux x86_64')).toBe('Ctrl + Enter');
  });
});

describe('matchShortcut', () => {
  const ev = (key: string, m: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
    key,
    ctrlKey: !!m.ctrl,
    metaKey: !!m.meta,
    shiftKey: !!m.shift,
    altKey: !!m.alt,
  });
  it.each([
    [ev('Enter', { ctrl: true }), 'Mod+Enter', true],
    [ev('Enter', { meta: true }), 'Mod+Enter', true],
    [ev('Enter', { ctrl: true, meta: true }), 'Mod+Enter', false],
    [ev('Enter'), 'Mod+Enter', false],
    [ev('Enter'), 'Enter', true],
    [ev('Enter', { shift: true }), 'Enter', false],
    [ev('K', { ctrl: true }), 'mod+k', true],
    [ev('Escape'), 'esc', true],
    [ev(' ', { alt: true }), 'Alt+Space', true],
    [ev('Enter', { ctrl: true }), 'Ctrl+A+B', false],
  ])('%o against %s: %s', (e, text, yes) => {
    expect(matchShortcut(e, text)).toBe(yes);
  });
});

describe('window chords', () => {
  const press = (key: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}, code?: string) => ({
    key,
    code,
    ctrlKey: !!mods.ctrl,
    metaKey: !!mods.meta,
    shiftKey: !!mods.shift,
    altKey: !!mods.alt,
  });
  const ctrl = { ctrl: true };
  const ctrlShift = { ctrl: true, shift: true };
  // [what, key press, mac, focus in a terminal, chord]
  it.each([
    ['Ctrl+K off a terminal', press('k', ctrl, 'KeyK'), false, false, 'palette'],
    ['Ctrl+P off a terminal', press('p', ctrl, 'KeyP'), false, false, 'palette'],
    ['Ctrl+B off a terminal', press('b', ctrl, 'KeyB'), false, false, 'sidebar'],
    ['Ctrl+N off a terminal', press('n', ctrl, 'KeyN'), false, false, 'newSession'],
    ['Ctrl+J off a terminal', press('j', ctrl, 'KeyJ'), false, false, 'drawer'],
    ['Ctrl+\\ off a terminal', press('\\', ctrl, 'Backslash'), false, false, 'splitPane'],
    ['Ctrl+Shift+K off a terminal', press('K', ctrlShift, 'KeyK'), false, false, null],
    ['Ctrl+K in a terminal reaches the tool', press('k', ctrl, 'KeyK'), false, true, null],
    ['Ctrl+B in a terminal reaches the tool', press('b', ctrl, 'KeyB'), false, true, null],
    ['Ctrl+N in a terminal reaches the tool', press('n', ctrl, 'KeyN'), false, true, null],
    ['Ctrl+P in a terminal reaches the tool', press('p', ctrl, 'KeyP'), false, true, null],
    ['Ctrl+\\ in a terminal reaches the tool', press('\\', ctrl, 'Backslash'), false, true, null],
    ['Ctrl+Shift+K in a terminal', press('K', ctrlShift, 'KeyK'), false, true, 'palette'],
    ['Ctrl+Shift+B in a terminal', press('B', ctrlShift, 'KeyB'), false, true, 'sidebar'],
    ['Ctrl+Shift+N in a terminal', press('N', ctrlShift, 'KeyN'), false, true, 'newSession'],
    ['Ctrl+Shift+\\ (| on the key) in a terminal', press('|', ctrlShift, 'Backslash'), false, true, 'splitPane'],
    ['Ctrl+Shift+T anywhere', press('T', ctrlShift, 'KeyT'), false, true, 'toggleMode'],
    ['Ctrl+Shift+T off a terminal', press('T', ctrlShift, 'KeyT'), false, false, 'toggleMode'],
    ['Ctrl+T is no chord', press('t', ctrl, 'KeyT'), false, false, null],
    ['Ctrl+Alt+K is no chord', press('k', { ctrl: true, alt: true }, 'KeyK'), false, false, null],
    ['Ctrl+Meta+K is no chord', press('k', { ctrl: true, meta: true }, 'KeyK'), false, false, null],
    ['Ctrl+A is no chord', press('a', ctrl, 'KeyA'), false, false, null],
    ['a layout where K types another letter still uses the key', press('л', ctrl, 'KeyK'), false, false, 'palette'],
    ['⌘K on a Mac, in a terminal too', press('k', { meta: true }, 'KeyK'), true, true, 'palette'],
    ['Ctrl+K on a Mac is no chord', press('k', ctrl, 'KeyK'), true, false, null],
    ['⌘⇧K on a Mac is no chord', press('K', { meta: true, shift: true }, 'KeyK'), true, true, null],
  ] as const)('%s', (_what, e, mac, inTerminal, chord) => {
    expect(windowChord(e, mac, inTerminal)).toBe(chord);
  });
});
