// Dark and light palettes of the page and of the terminal.
import type { ITheme } from '@xterm/xterm';

export type Theme = 'dark' | 'light';

export const TERM_PALETTES: Record<Theme, ITheme> = {
  dark: {
    background: '#1d1c1e', foreground: '#e2e1e5', cursor: '#7796d3', cursorAccent: '#1d1c1e',
    selectionBackground: 'rgba(119, 150, 211, 0.28)',
    black: '#1d1c1e', red: '#d96872', green: '#5bc28c', yellow: '#e0b366', blue: '#7796d3',
    magenta: '#c78fe6', cyan: '#56c2cf', white: '#d3d2d6',
    brightBlack: '#87898c', brightRed: '#eb8790', brightGreen: '#7ed9a8', brightYellow: '#edd08c',
    brightBlue: '#9bb5e6', brightMagenta: '#dcb2f2', brightCyan: '#7fd7e2', brightWhite: '#f5f5f7',
  },
  light: {
    background: '#ffffff', foreground: '#1f2329', cursor: '#477ae1', cursorAccent: '#ffffff',
    selectionBackground: 'rgba(71, 122, 225, 0.18)',
    black: '#1f2329', red: '#d14348', green: '#188652', yellow: '#b86e14', blue: '#3566ce',
    magenta: '#8250df', cyan: '#137c8c', white: '#e6eaf0',
    brightBlack: '#6e7781', brightRed: '#e1575c', brightGreen: '#219a60', brightYellow: '#cc7e1a',
    brightBlue: '#477ae1', brightMagenta: '#9a67ea', brightCyan: '#1b92a6', brightWhite: '#ffffff',
  },
};

const KEY = 'kovra-mobile-theme';
const media = () => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null);

export function storedTheme(): Theme | null {
  const v = localStorage.getItem(KEY);
  return v === 'light' || v === 'dark' ? v : null;
}

export function effectiveTheme(): Theme {
  const s = storedTheme();
  if (s) return s;
  return media()?.matches ? 'dark' : 'light';
}

let listener: ((t: Theme) => void) | null = null;

/** Applies the effective theme and calls `onChange` on every later change. */
export function initTheme(onChange: (t: Theme) => void): void {
  listener = onChange;
  apply();
  media()?.addEventListener?.('change', () => {
    if (!storedTheme()) apply();
  });
}

function apply(): void {
  const t = effectiveTheme();
  document.documentElement.setAttribute('data-theme', t);
  listener?.(t);
}

export function toggleTheme(): void {
  localStorage.setItem(KEY, effectiveTheme() === 'dark' ? 'light' : 'dark');
  apply();
}

export const themeLabel = (): string => (effectiveTheme() === 'dark' ? '暗色' : '浅色');
