// Emulator settings and the two colour schemes.
import type { ITerminalOptions, ITheme } from '@xterm/xterm';

export const DARK_SCHEME: ITheme = {
  background: '#1d1c1e',
  foreground: '#e2e1e5',
  cursor: '#7796d3',
  cursorAccent: '#1d1c1e',
  selectionBackground: 'rgba(119, 150, 211, 0.28)',
  black: '#1d1c1e',
  red: '#d96872',
  green: '#5bc28c',
  yellow: '#e0b366',
  blue: '#7796d3',
  magenta: '#c78fe6',
  cyan: '#56c2cf',
  white: '#d3d2d6',
  brightBlack: '#87898c',
  brightRed: '#eb8790',
  brightGreen: '#7ed9a8',
  brightYellow: '#edd08c',
  brightBlue: '#9bb5e6',
  brightMagenta: '#dcb2f2',
  brightCyan: '#7fd7e2',
  brightWhite: '#f5f5f7',
};

export const LIGHT_SCHEME: ITheme = {
  background: '#ffffff',
  foreground: '#1f2329',
  cursor: '#477ae1',
  cursorAccent: '#ffffff',
  selectionBackground: 'rgba(71, 122, 225, 0.18)',
  black: '#1f2329',
  red: '#d14348',
  green: '#188652',
  yellow: '#b86e14',
  blue: '#3566ce',
  magenta: '#8250df',
  cyan: '#137c8c',
  white: '#e6eaf0',
  brightBlack: '#6e7781',
  brightRed: '#e1575c',
  brightGreen: '#219a60',
  brightYellow: '#cc7e1a',
  brightBlue: '#477ae1',
  brightMagenta: '#9a67ea',
  brightCyan: '#1b92a6',
  brightWhite: '#ffffff',
};

export const scheme = (dark: boolean): ITheme => (dark ? DARK_SCHEME : LIGHT_SCHEME);

/**
 * Linux: fonts that Debian ships and scripts/setup installs — DejaVu Sans Mono
 * (Latin and box drawing), WenQuanYi Micro Hei Mono (CJK at two cells) and
 * Symbola (the tools' symbols such as ⏵ ⏺ ⎿).
 */
export const LINUX_TERMINAL_FONTS = ['DejaVu Sans Mono', 'WenQuanYi Micro Hei Mono', 'Symbola', 'monospace'];

export function fontFamily(platformName: string): string {
  const fonts = /^win/i.test(platformName)
    ? ['Cascadia Mono', 'Consolas', 'Microsoft YaHei UI', 'Microsoft YaHei', 'monospace']
    : /linux|x11|freebsd/i.test(platformName)
      ? LINUX_TERMINAL_FONTS
      : ['Menlo', 'SF Mono', 'PingFang SC', 'Cascadia Mono', 'Consolas', 'Microsoft YaHei UI', 'Noto Sans Mono CJK SC', 'monospace'];
  return fonts.map((f) => (f === 'monospace' ? f : `"${f}"`)).join(', ');
}

export function terminalOptions(dark: boolean, platformName: string): ITerminalOptions {
  return {
    allowProposedApi: true,
    fontSize: 13,
    lineHeight: 1.3,
    minimumContrastRatio: 4.5,
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: fontFamily(platformName),
    theme: scheme(dark),
  };
}

/** The OSC 10/11 answer colour: "#e2e1e5" → "rgb:e2e2/e1e1/e5e5". */
export function oscColor(hex: string): string {
  const h = hex.replace('#', '');
  const parts = [h.slice(0, 2), h.slice(2, 4), h.slice(4, 6)].map((c) => c.toLowerCase().repeat(2));
  return `rgb:${parts.join('/')}`;
}

/** The answer to OSC 10 (foreground) or 11 (background) "?", else null. */
export function oscColorAnswer(ident: 10 | 11, data: string, dark: boolean): string | null {
  if (data !== '?') return null;
  const s = scheme(dark);
  const color = ident === 10 ? s.foreground! : s.background!;
  return `\x1b]${ident};${oscColor(color)}\x1b\\`;
}

/** The text an OSC 52 sequence asks to put on the clipboard; null for reads and bad data. */
export function osc52Text(data: string, decode: (b64: string) => string | null): string | null {
  const semi = data.indexOf(';');
  if (semi < 0) return null;
  const payload = data.slice(semi + 1);
  if (payload === '?') return null;
  const text = decode(payload);
  return text ? text : null;
}
