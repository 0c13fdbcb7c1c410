// Links in terminal output: plain-text addresses found per logical line,
// where an activated link goes, and the recent local web addresses.
import type { IBuffer } from '@xterm/xterm';

const LINK_BODY = String.raw`(?:[^\s<>\x60\\|^\[\]{}()，。、；：！？（）【】《》'"]|\([^\s()<>]*\))+`;
const PLAIN_LINK = new RegExp(String.raw`(?:https?|file)://` + LINK_BODY, 'g');
const TRAILING = /[.,;:!?\]}>，。、）】》'"]+$/;

export interface TextLink {
  /** Offsets into the searched text, end exclusive. */
  start: number;
  end: number;
  url: string;
}

/** The links of one logical line of text. */
export function findPlainLinks(text: string): TextLink[] {
  const out: TextLink[] = [];
  for (const m of text.matchAll(PLAIN_LINK)) {
    const url = m[0].replace(TRAILING, '');
    if (!/:\/\/./.test(url)) continue;
    out.push({ start: m.index!, end: m.index! + url.length, url });
  }
  return out;
}

export interface CellPos {
  /** 0-based column and buffer row. */
  x: number;
  y: number;
}

export interface LogicalLine {
  text: string;
  /** The cell of every UTF-16 unit of `text`. */
  pos: CellPos[];
}

/** The wrapped line around buffer row `row`: up over continued rows, down over wrapped ones. */
export function logicalLine(buffer: IBuffer, row: number, cols: number): LogicalLine {
  let first = row;
  while (first > 0 && buffer.getLine(first)?.isWrapped) first--;
  let last = row;
  while (last + 1 < buffer.length && buffer.getLine(last + 1)?.isWrapped) last++;
  let text = '';
  const pos: CellPos[] = [];
  for (let y = first; y <= last; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const width = Math.min(cols, line.length);
    for (let x = 0; x < width; x++) {
      const cell = line.getCell(x);
      if (!cell || cell.getWidth() === 0) continue;
      const chars = cell.getChars() || ' ';
      text += chars;
      for (let i = 0; i < chars.length; i++) pos.push({ x, y });
    }
  }
  return { text, pos };
}

export interface RowLink {
  url: string;
  /** 1-based, inclusive, as the emulator's link ranges are. */
  range: { start: { x: number; y: number }; end: { x: number; y: number } };
}

/** The plain-text links that touch buffer row `row` (0-based). */
export function linksOnRow(buffer: IBuffer, row: number, cols: number): RowLink[] {
  const line = logicalLine(buffer, row, cols);
  const out: RowLink[] = [];
  for (const link of findPlainLinks(line.text)) {
    const a = line.pos[link.start];
    const b = line.pos[link.end - 1];
    if (!a || !b || row < a.y || row > b.y) continue;
    out.push({ url: link.url, range: { start: { x: a.x + 1, y: a.y + 1 }, end: { x: b.x + 1, y: b.y + 1 } } });
  }
  return out;
}

/** Loopback, ".local" and private IPv4 hosts open in the preview window. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, '');
  if (h === 'localhost' || h === '127.0.0.1' || h === '0.0.0.0' || h === '::1') return true;
  if (h.endsWith('.local') || h.startsWith('10.') || h.startsWith('192.168.')) return true;
  const m = /^172\.(\d+)\./.exec(h);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

export type LinkAction = { kind: 'preview'; url: string } | { kind: 'external'; url: string } | { kind: 'local'; target: string } | { kind: 'ignore' };

/** Where an activated link (plain or OSC 8) goes. */
export function linkAction(text: string): LinkAction {
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text);
  if (scheme && !/^[A-Za-z]:[\\/]/.test(text)) {
    const name = scheme[1].toLowerCase();
    if (name === 'http' || name === 'https') {
      let host = '';
      try {
        host = new URL(text).hostname;
      } catch {
        return { kind: 'ignore' };
      }
      return isLocalHost(host) ? { kind: 'preview', url: text } : { kind: 'external', url: text };
    }
    if (name === 'file') return { kind: 'local', target: text };
    return { kind: 'ignore' };
  }
  return { kind: 'local', target: text };
}

const LOCAL_ADDRESS = /https?:\/\/(?:localhost|127\.0\.0\.1|0\.0\.0\.0)(?::\d{1,5})?(?:\/[^\s<>\x60\\|\[\]{}'"]*)?/gi;

/** Up to `n` distinct loopback web addresses of the last `rows` buffer rows, newest first. */
export function recentLocalAddresses(buffer: IBuffer, n = 5, rows = 500): string[] {
  const out: string[] = [];
  const stop = Math.max(0, buffer.length - rows);
  for (let y = buffer.length - 1; y >= stop && out.length < n; y--) {
    const text = buffer.getLine(y)?.translateToString(true) ?? '';
    const matches = [...text.matchAll(LOCAL_ADDRESS)];
    const last = matches[matches.length - 1];
    if (!last) continue;
    const address = cleanAddress(last[0]);
    if (address && !out.includes(address)) out.push(address);
  }
  return out;
}

function cleanAddress(raw: string): string {
  let a = raw.replace(TRAILING, '').replace(/\)+$/, '');
  a = a.replace(/^(https?:\/\/)0\.0\.0\.0/i, '$1localhost');
  return a.replace(/\/+$/, '');
}
