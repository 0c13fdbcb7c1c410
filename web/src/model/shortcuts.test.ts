import { describe, expect, it } from 'vitest';
import { formatShortcut, matchShortcut, normalizeShortcut } from './shortcuts';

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
