// The shortcut notation of the send and queue keys.

export interface Shortcut {
  mod: boolean;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
  /** Normalised key: lower case, "space", "esc", "enter", "f5", a single character… */
  key: string;
}

const NAMED_KEYS = [
  'enter',
  'esc',
  'escape',
  'space',
  'tab',
  'backspace',
  'delete',
  'home',
  'end',
  'pageup',
  'pagedown',
  'arrowup',
  'arrowdown',
  'arrowleft',
  'arrowright',
];
const CANONICAL: Record<string, string> = {
  enter: 'Enter',
  esc: 'Escape',
  space: 'Space',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  arrowup: 'ArrowUp',
  arrowdown: 'ArrowDown',
  arrowleft: 'ArrowLeft',
  arrowright: 'ArrowRight',
};

function normalizeKey(raw: string): string {
  let k = raw === ' ' ? 'space' : raw.trim().toLowerCase();
  if (k === 'escape') k = 'esc';
  return k;
}

function validKey(k: string): boolean {
  return [...k].length === 1 || NAMED_KEYS.includes(k) || /^f([1-9]|1[0-2])$/.test(k);
}

export function parseShortcut(text: string): Shortcut | null {
  const parts = text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  const s: Shortcut = { mod: false, ctrl: false, meta: false, shift: false, alt: false, key: '' };
  let keys = 0;
  for (const part of parts) {
    const word = part.toLowerCase();
    if (['mod', 'meta', 'cmd', 'command', 'super'].includes(word)) s.mod = true;
    else if (word === 'ctrl' || word === 'control') s.ctrl = true;
    else if (word === 'shift') s.shift = true;
    else if (word === 'alt' || word === 'option') s.alt = true;
    else {
      keys++;
      s.key = normalizeKey(part);
    }
  }
  if (keys !== 1 || !validKey(s.key)) return null;
  return s;
}

function keyText(key: string): string {
  if (CANONICAL[key]) return CANONICAL[key];
  if (/^f\d+$/.test(key)) return key.toUpperCase();
  return key.toUpperCase();
}

export function normalizeShortcut(text: string, fallback: string): string {
  const s = parseShortcut(text);
  if (!s) return fallback;
  const mods = [s.mod && 'Mod', s.ctrl && 'Ctrl', s.meta && 'Meta', s.shift && 'Shift', s.alt && 'Alt'].filter(Boolean);
  return [...mods, keyText(s.key)].join('+');
}

export const isMacPlatform = (platformName: string) => /mac|iphone|ipad/i.test(platformName);

/** The shortcut as shown: Mod is the command sign on a Mac and "Ctrl" elsewhere. */
export function formatShortcut(text: string, platformName: string, fallback = text): string {
  const canonical = normalizeShortcut(text, fallback);
  const mac = isMacPlatform(platformName);
  return canonical
    .split('+')
    .map((p) => (p === 'Mod' ? (mac ? '⌘' : 'Ctrl') : p === 'Alt' && mac ? 'Option' : p))
    .join(' + ');
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matchShortcut(e: KeyLike, text: string): boolean {
  const s = parseShortcut(text);
  if (!s || normalizeKey(e.key) !== s.key) return false;
  if (e.shiftKey !== s.shift || e.altKey !== s.alt) return false;
  if (s.mod) {
    if (e.ctrlKey === e.metaKey) return false;
    if (s.ctrl && !e.ctrlKey) return false;
    return true;
  }
  return e.ctrlKey === s.ctrl && e.metaKey === s.meta;
}

/** The program's own chords of the main window. */
export type WindowChord = 'palette' | 'sidebar' | 'drawer' | 'newSession' | 'toggleMode' | 'splitPane';

export interface ChordEvent extends KeyLike {
  /** The physical key ("KeyK", "Backslash"), so that Shift does not change it. */
  code?: string;
}

const LETTER_CHORDS: Record<string, WindowChord> = {
  p: 'palette',
  k: 'palette',
  b: 'sidebar',
  j: 'drawer',
  n: 'newSession',
};

function chordKey(e: ChordEvent): string {
  if (e.code === 'Backslash') return '\\';
  if (e.code && /^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
  return e.key.toLowerCase();
}

/**
 * The window chord a key press makes, else null. Mod is the command key on a
 * Mac and Ctrl elsewhere; Alt never. Off a Mac, while a terminal has focus the
 * chords take Shift as well (Ctrl+Shift+K …) so that every plain Ctrl chord
 * reaches the coding tool; the mode toggle is Mod+Shift+T either way.
 */
export function windowChord(e: ChordEvent, mac: boolean, inTerminal: boolean): WindowChord | null {
  const mod = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!mod || e.altKey) return null;
  const key = chordKey(e);
  if (key === 't') return e.shiftKey ? 'toggleMode' : null;
  const shifted = !mac && inTerminal;
  if (e.shiftKey !== shifted) return null;
  if (key === '\\') return 'splitPane';
  return LETTER_CHORDS[key] ?? null;
}

