// The command palette's ranking: a fuzzy score of a query against a text,
// and the candidates (commands, tabs, files of the shown project, recent
// sessions) ordered by score and kind.
import type { SessionTab } from './tabs';

export interface Fuzzy {
  score: number;
  positions: number[];
}

const WORD_START = new Set(['/', '\\', '_', '-', ' ', '.']);

/** The score of `query` in `text` (both compared in lower case), or null when not every character matches. */
export function fuzzyScore(query: string, text: string): Fuzzy | null {
  if (!query) return { score: 0, positions: [] };
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  let qi = 0;
  let run = 0;
  let score = 0;
  const positions: number[] = [];
  for (let i = 0; i < t.length && qi < q.length; i++) {
    if (t[i] === q[qi]) {
      positions.push(i);
      run++;
      score += 1 + Math.min(4 * run, 20);
      if (i === 0 || WORD_START.has(t[i - 1])) score += 6;
      qi++;
    } else run = 0;
  }
  if (qi < q.length) return null;
  return { score: score - 0.02 * t.length, positions };
}

export type PaletteKind = 'command' | 'tab' | 'file' | 'session';

export interface PaletteCommand {
  id: string;
  label: string;
  detail: string;
  shortcut?: string;
  run: () => void;
}

export interface RecentSession {
  projectPath: string;
  sessionId: string;
  title: string;
  resumable: boolean;
  mtime: number;
}

export type PaletteItem =
  | { kind: 'command'; key: string; label: string; detail: string; shortcut?: string; positions?: number[]; score: number; command: PaletteCommand }
  | { kind: 'tab'; key: string; label: string; detail: string; positions?: number[]; score: number; tab: SessionTab }
  | { kind: 'file'; key: string; label: string; detail: string; positions?: number[]; score: number; path: string }
  | { kind: 'session'; key: string; label: string; detail: string; positions?: number[]; score: number; session: RecentSession };

export interface PaletteInput {
  commands: PaletteCommand[];
  tabs: SessionTab[];
  files: string[];
  sessions: RecentSession[];
  projectName: (path: string) => string;
}

export const PALETTE_LIMIT = 60;
const ORDER_COMMANDS: PaletteKind[] = ['command', 'tab', 'file', 'session'];
const ORDER_DEFAULT: PaletteKind[] = ['tab', 'command', 'file', 'session'];

export const KIND_HEADINGS: Record<PaletteKind, string> = { command: '工作台命令', tab: '会话标签', file: '文件', session: '历史会话' };
export const KIND_TAGS: Record<PaletteKind, string> = { command: '命令', tab: '标签', file: '文件', session: '历史' };

/** A tab's status word in the palette. */
export function paletteStatus(t: SessionTab): string {
  if (t.status === 'exited') return t.exitCode ? '异常退出' : '已退出';
  if (t.status === 'attention') return '待处理';
  return t.status === 'working' ? '运行中' : '空闲';
}

/** Whether the query asks for commands only, and the rest of it. */
export function parseQuery(raw: string): { commandsOnly: boolean; query: string } {
  const q = raw.trim();
  return q.startsWith('>') ? { commandsOnly: true, query: q.slice(1).trim() } : { commandsOnly: false, query: q };
}

export function rankPalette(input: PaletteInput, raw: string): PaletteItem[] {
  const { commandsOnly, query } = parseQuery(raw);
  const out: PaletteItem[] = [];
  const withLabel = (label: string, text: string, f: Fuzzy) => (text === label && f.positions.length ? f.positions : undefined);
  input.commands.forEach((c) => {
    const text = `${c.label} ${c.detail}`;
    const f = fuzzyScore(query, text);
    if (!f) return;
    const bonus = commandsOnly ? 200 : query ? 12 : -5;
    out.push({ kind: 'command', key: `cmd:${c.id}`, label: c.label, detail: c.detail, shortcut: c.shortcut, score: f.score + bonus, command: c });
  });
  if (!commandsOnly) {
    for (const t of input.tabs) {
      const name = input.projectName(t.projectPath);
      const f = fuzzyScore(query, `${t.title} ${name}`);
      if (!f) continue;
      const exited = t.status === 'exited';
      let bonus = exited ? 0 : 30;
      if (!query) {
        if (t.status === 'attention') bonus += 200;
        if (exited && t.exitCode) bonus += 100;
      }
      out.push({ kind: 'tab', key: `tab:${t.id}`, label: t.title, detail: `${name} · ${paletteStatus(t)}`, score: f.score + bonus, tab: t });
    }
    for (const path of input.files) {
      const f = fuzzyScore(query, path);
      if (!f) continue;
      const label = path.split(/[\\/]/).pop() ?? path;
      const bonus = fuzzyScore(query, label) ? 10 : 0;
      out.push({ kind: 'file', key: `file:${path}`, label, detail: path, score: f.score + bonus, path });
    }
    for (const s of input.sessions) {
      const f = fuzzyScore(query, s.title);
      if (!f) continue;
      const detail = input.projectName(s.projectPath) + (s.resumable ? '' : ' · 桌面 IDE 只读预览');
      out.push({
        kind: 'session',
        key: `session:${s.projectPath}:${s.sessionId}`,
        label: s.title,
        detail,
        positions: withLabel(s.title, s.title, f),
        score: f.score,
        session: s,
      });
    }
  }
  const order = commandsOnly ? ORDER_COMMANDS : ORDER_DEFAULT;
  // A stable sort keeps the commands' own order among equal scores.
  return out
    .map((item, i) => ({ item, i }))
    .sort((a, b) => b.item.score - a.item.score || order.indexOf(a.item.kind) - order.indexOf(b.item.kind) || a.i - b.i)
    .map((x) => x.item)
    .slice(0, PALETTE_LIMIT);
}

/** The recent sessions: the first 8 of each project, newest first, at most 60. */
export function recentSessions(perProject: RecentSession[][]): RecentSession[] {
  return perProject
    .flatMap((list) => list.slice(0, 8))
    .sort((a, b) => b.mtime - a.mtime)
    .slice(0, 60);
}

/** A project file's absolute path with the project's separator. */
export function projectFilePath(project: string, rel: string): string {
  const sep = project.includes('\\') ? '\\' : '/';
  const base = project.replace(/[\\/]+$/, '');
  return `${base}${sep}${sep === '\\' ? rel.replace(/\//g, '\\') : rel}`;
}
