// Pure rules of the phone page: no DOM, no socket, no timers.

export interface LanConn { name: string; addr: string; token: string; kind?: undefined }
export interface RelayConn { name: string; kind: 'relay'; addr: string; room: string; token: string }
export type Conn = LanConn | RelayConn;

export interface Tab {
  tabId: string; sessionId: string; projectPath: string; title: string; status: string;
  model: string; worktreePath: string; worktreeBranch: string;
}
export interface Project { path: string; name: string }
export interface HistoryMsg { role: string; text: string }

export const isRelay = (c: Conn | null | undefined): c is RelayConn => !!c && c.kind === 'relay';

/** The WebSocket base of a relay address: scheme, host and port, then "/". */
export function relayBase(addr: string): string {
  let a = addr.trim();
  if (!a) return '';
  if (/^https:\/\//i.test(a)) a = 'wss://' + a.slice(8);
  else if (/^http:\/\//i.test(a)) a = 'ws://' + a.slice(7);
  if (!/^wss?:\/\//i.test(a)) a = 'wss://' + a;
  try {
    const u = new URL(a);
    return `${u.protocol}//${u.host}/`;
  } catch {
    return a.replace(/\/+$/, '') + '/';
  }
}

/** Wait before reconnection attempt n (1, 2, …). */
export const reconnectDelay = (n: number): number => Math.round(600 * Math.pow(1.6, Math.min(n, 6)));

/** Standard Base64 of the UTF-8 bytes of a text. */
export function utf8ToBase64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

export function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** Reads a JSON value from local storage text; the default when it fails. */
export function parseStored<T>(text: string | null, fallback: T, valid: (v: unknown) => boolean): T {
  if (text == null) return fallback;
  try {
    const v = JSON.parse(text);
    return valid(v) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

export function validConn(v: unknown): v is Conn {
  if (!v || typeof v !== 'object') return false;
  const c = v as Record<string, unknown>;
  if (typeof c.addr !== 'string' || typeof c.token !== 'string') return false;
  if (c.kind === 'relay') return typeof c.room === 'string';
  return c.kind === undefined;
}

export const connLabel = (c: Conn): string => c.name || c.addr;
export const connSubline = (c: Conn): string =>
  isRelay(c) ? `中继 · ${c.addr} · 房间 ${c.room.slice(0, 8)}` : `局域网 · ${c.addr}`;

/** Checks the connection form; the error text or null. */
export function connFormError(kind: 'lan' | 'relay', addr: string, room: string): string | null {
  if (kind === 'lan') return addr.trim() ? null : '请填地址';
  return addr.trim() && room.trim() ? null : '请填中继域名和房间号';
}

export const tabTitle = (t: Pick<Tab, 'title' | 'sessionId'> | undefined, fallback = ''): string =>
  t ? t.title || (t.sessionId || '').slice(0, 8) || fallback : fallback;

// ---- quota

export interface QuotaTier { name: string; utilization?: number; resetsAt?: string }
export interface Quota { status?: string; tiers?: QuotaTier[] }

const TIER_RANKS: Record<string, [number, string]> = {
  'gemini-5h': [0, 'Gemini 5h'],
  'gemini-five-hour': [0, 'Gemini 5h'],
  'gemini-weekly': [1, 'Gemini 周限'],
  '3p-5h': [2, '第三方 5h'],
  'claude-5h': [2, 'Claude 5h'],
  'claude-five-hour': [2, 'Claude 5h'],
  '3p-weekly': [3, '第三方 周限'],
  'claude-weekly': [3, 'Claude 周限'],
  five_hour: [4, '5 小时'],
  seven_day: [5, '本周'],
};

export function tierRank(name: string): [number, string] {
  return TIER_RANKS[name] ?? [99, name.replace(/[-_]/g, ' ')];
}

export function quotaStatusLine(status: string | undefined): string | null {
  if (status === undefined || status === null || status === 'ok') return null;
  if (status === 'no_credentials') return '打开任意 agy 会话后同步配额';
  if (status === 'expired') return '凭据过期，请在电脑端重新登录';
  if (status === 'error') return '额度查询失败';
  return '额度不可用';
}

const two = (n: number) => String(n).padStart(2, '0');

export function resetText(resetsAt: string | undefined): string {
  if (!resetsAt) return '未开始计时';
  const d = new Date(resetsAt);
  if (isNaN(d.getTime()) || d.getFullYear() < 2020) return '未开始计时';
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())} 重置`;
}

export const quotaColor = (u: number): string => (u >= 85 ? '#f6685e' : u >= 60 ? '#e0a33e' : '#5899d6');

export interface QuotaCell { label: string; percent: string; fill: number; reset: string; color: string; tooltip: string }

/** At most four cells, sorted by rank then name. */
export function quotaCells(q: Quota): QuotaCell[] {
  const tiers = [...(q.tiers ?? [])];
  tiers.sort((a, b) => {
    const ra = tierRank(a.name)[0], rb = tierRank(b.name)[0];
    return ra !== rb ? ra - rb : a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
  return tiers.slice(0, 4).map((t) => {
    const u = Number(t.utilization) || 0;
    const label = tierRank(t.name)[1];
    const reset = resetText(t.resetsAt);
    const hasReset = reset !== '未开始计时';
    return {
      label,
      percent: `${Math.round(u)}%`,
      fill: Math.max(0, Math.min(100, u)),
      reset,
      color: quotaColor(u),
      tooltip: `${label} 已用 ${u.toFixed(1)}%` + (hasReset ? ` · ${reset}` : ''),
    };
  });
}

// ---- engineering line

export interface EngState {
  mode?: string; approved?: boolean; hookSeen?: boolean; writeDenied?: boolean;
  verification?: string; review?: string;
}

const ENG_LABELS: Record<string, string> = {
  pending: '待执行', running: '进行中', passed: '通过', completed: '已交付',
  failed: '失败', stale: '已过期', canceled: '已取消',
};
const engLabel = (v: unknown) => (typeof v === 'string' && ENG_LABELS[v]) || '待执行';

export function engineeringLine(s: EngState | undefined): string {
  if (!s) return '';
  const parts = [
    s.mode || '',
    s.approved ? '已审批' : '待审批',
    s.hookSeen === false ? '未收到 Hook' : '',
    s.writeDenied === true ? '写入已拦截' : '',
    '验收 ' + engLabel(s.verification),
    '评审 ' + engLabel(s.review),
  ];
  return parts.filter((p) => p).join(' · ');
}

// ---- terminal mirror

export const STATE_RESET = '\x1b[?1049l\x1b[?6l\x1b[0m\x1b[r\x1b[2J\x1b[H';
export const grey = (s: string) => `\x1b[90m${s}\x1b[0m`;

/** Removes control sequences, OSC strings, two-byte escapes and lone ESC. */
export function stripEscapes(s: string): string {
  return s
    .replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '')
    .replace(/\x1b\][\s\S]*?(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b[@-_]/g, '')
    .replace(/\x1b/g, '');
}

/** A snapshot serialised at a wider size than the phone's columns. */
export function snapshotIsStale(data: string, cols: number): boolean {
  const tail = data.slice(-12000);
  const lines = tail.split(/\r?\n/).slice(-60);
  return lines.some((l) => Array.from(stripEscapes(l)).length > cols + 4);
}

export function isTranscriptNoise(m: HistoryMsg): boolean {
  const t = (m.text ?? '').trim();
  if (!t) return true;
  if (m.role === 'assistant' && /^Created At: *\d{4}-\d{2}-\d{2}T/.test(m.text)) return true;
  return (
    m.text.startsWith('<CONTEXT_SUMMARY>') ||
    m.text.startsWith('<SYSTEM_MESSAGE>') ||
    m.text.startsWith('The following is a <SYSTEM_MESSAGE>')
  );
}

/** The conversation block written above a snapshot; empty when nothing remains. */
export function injectionText(messages: HistoryMsg[]): string {
  const kept = messages.filter((m) => (m.role === 'user' || m.role === 'assistant') && !isTranscriptNoise(m)).slice(-40);
  if (!kept.length) return '';
  let out = grey('┄┄ 早前对话记录（完整版见顶栏「历史」）┄┄') + '\r\n\r\n';
  for (const m of kept) {
    let text = m.text.replace(/\s+/g, ' ').trim();
    if (!text) continue;
    const chars = Array.from(text);
    if (chars.length > 300) text = chars.slice(0, 300).join('') + ' …';
    out += grey(m.role === 'user' ? '【你】' : '【Antigravity】') + ' ' + text + '\r\n\r\n';
  }
  return out + grey('┄┄ 以下为终端实时画面 ┄┄') + '\r\n';
}

/** Fixed inputs of the key bar. */
export const KEY_BAR: [string, string][] = [
  ['Esc', '\x1b'], ['Tab', '\t'], ['Shift+Tab', '\x1b[Z'], ['↑', '\x1b[A'], ['↓', '\x1b[B'],
  ['←', '\x1b[D'], ['→', '\x1b[C'], ['Space', ' '], ['Enter', '\r'], ['⌫', '\x7f'], ['Ctrl-C', '\x03'],
];

// ---- history view and diff review

export interface DiffLine { kind?: string; oldLine?: number; newLine?: number; content?: string }
export interface DiffHunk { header?: string; lines?: DiffLine[] }
export interface DiffFile { path: string; added?: number; deleted?: number; isBinary?: boolean; hunks?: DiffHunk[] }
export interface DiffResult { isGitRepo?: boolean; error?: string; files?: DiffFile[] }

export interface Annotation { file: string; kind: string; num: number; code: string; comment: string }

export const lineKind = (k: string | undefined): 'add' | 'del' | 'ctx' => (k === 'add' ? 'add' : k === 'del' ? 'del' : 'ctx');
export const displayedNumber = (l: DiffLine): number => (lineKind(l.kind) === 'del' ? l.oldLine : l.newLine) || 0;

/** Replaces the annotation of the same place; an empty comment only removes it. */
export function saveAnnotation(list: Annotation[], a: Omit<Annotation, 'comment'>, comment: string): Annotation[] {
  const out = list.filter((x) => !(x.file === a.file && x.num === a.num && x.kind === a.kind));
  const c = comment.trim();
  if (c) out.push({ ...a, comment: c });
  return out;
}

export function reviewPrompt(list: Annotation[]): string {
  const items = list.map((a, i) => {
    const place =
      a.kind === 'add' ? `第 ${a.num} 行（新增）` : a.kind === 'del' ? `删除的行（原第 ${a.num} 行）` : `第 ${a.num} 行（上下文）`;
    return [`${i + 1}. 文件「${a.file}」${place}：`, `   ${a.code.trim()}`, `   评审意见：${a.comment}`].join('\n');
  });
  return ['我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：', '', items.join('\n\n')].join('\n');
}

/** What the review body says instead of files; null when files are shown. */
export function diffPlaceholder(r: DiffResult | null): string | null {
  if (!r) return '正在读取 git diff…';
  if (r.error) return '读取失败：' + r.error;
  if (!r.isGitRepo) return '当前目录不是 Git 仓库';
  if (!r.files || !r.files.length) return '工作区干净，没有未提交改动';
  return null;
}

// ---- session tools

export const SLASH_COMMANDS: [string, string][] = [
  ['计划模式', '/plan'], ['需求访谈', '/grill-me'], ['压缩上下文', '/compact'], ['查看 Diff', '/diff'],
  ['回滚会话', '/rewind'], ['产物评审', '/artifact'], ['代理面板', '/agents'], ['后台任务', '/tasks'],
  ['推理力度', '/effort'], ['查看配额', '/usage'],
];

export const EXEC_MODES: [string, string][] = [
  ['跟随配置默认', ''], ['智能沙箱 auto', 'auto'], ['接受编辑 accept-edits', 'accept-edits'],
  ['计划模式 plan', 'plan'], ['跳过权限确认', 'skip-permissions'],
];

export const QUEUE_DELAYS: [string, number][] = [['就绪即发', 0], ['+10分钟', 10], ['+30分钟', 30], ['+1小时', 60]];

/** The queueAdd request; null (with the toast) for an empty text. */
export function queueAddRequest(tabId: string, text: string, delayMin: number, now: number): Record<string, unknown> | null {
  const t = text.trim();
  if (!t) return null;
  const req: Record<string, unknown> = { type: 'queueAdd', tabId, text: t };
  if (delayMin) req.sendAt = now + delayMin * 60000;
  return req;
}

export function queueItemWhen(sendAt: number | undefined): string {
  if (!sendAt) return '就绪即发';
  const d = new Date(sendAt);
  return `${two(d.getHours())}:${two(d.getMinutes())} 后发送`;
}

export interface Snippet { label: string; text: string; direct: boolean }
export const snippetTitle = (s: Snippet): string => s.label || Array.from(s.text).slice(0, 18).join('');

// ---- files

export function formatSize(n: number | undefined): string {
  if (n === undefined || n === null || !isFinite(n) || n < 0) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export function formatTime(ms: number | undefined): string {
  if (!ms) return '';
  const d = new Date(ms);
  if (isNaN(d.getTime())) return '';
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The path written into the session for a referenced entry. */
export function referencePath(path: string, root: string | null): string {
  if (root) {
    if (path === root) return '.';
    const r = root.replace(/[\\/]+$/, '');
    if (path.startsWith(r) && (path[r.length] === '/' || path[r.length] === '\\')) {
      return path.slice(r.length + 1).replace(/\\/g, '/');
    }
  }
  return path;
}

/**
 * The editor's text as it is to be saved: a text area hands its line breaks
 * back as LF, so a file whose breaks were all CR LF gets them back.
 */
export function savedText(edited: string, loaded: string): string {
  const crlfOnly = loaded.includes('\r\n') && !/(^|[^\r])\n/.test(loaded);
  return crlfOnly ? edited.replace(/\r?\n/g, '\r\n') : edited;
}

export const baseName = (p: string): string => {
  const parts = p.split(/[\\/]/).filter((x) => x);
  return parts[parts.length - 1] ?? '';
};

const EXT_LANG: Record<string, string> = {
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', tsx: 'typescript',
  py: 'python', rs: 'rust', go: 'go', java: 'java', c: 'c', h: 'c', cpp: 'cpp', cc: 'cpp', hpp: 'cpp',
  cs: 'csharp', php: 'php', rb: 'ruby', sh: 'bash', bash: 'bash', zsh: 'bash', json: 'json', yml: 'yaml',
  yaml: 'yaml', toml: 'ini', ini: 'ini', xml: 'xml', html: 'xml', vue: 'xml', css: 'css', scss: 'scss',
  less: 'less', sql: 'sql', kt: 'kotlin', kts: 'kotlin', swift: 'swift', dart: 'dart', lua: 'lua', md: 'markdown',
};

export function languageOf(path: string): string | undefined {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? undefined : EXT_LANG[path.slice(dot + 1).toLowerCase()];
}

/** Joins a folder and a name with the folder's own separator. */
export function joinPath(dir: string, name: string): string {
  const sep = dir.includes('\\') ? '\\' : '/';
  return dir.endsWith('/') || dir.endsWith('\\') ? dir + name : dir + sep + name;
}

/** The parent folder; null at a root, a drive or a bare name. */
export function parentPath(path: string): string | null {
  const p = path.replace(/[\\/]+$/, '');
  if (!p || /^[A-Za-z]:$/.test(p)) return null;
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (i < 0) return null;
  if (i === 0) return p[0] === '/' ? '/' : null;
  return p.slice(0, i);
}

/** Breadcrumb components with the folder of each; the first keeps its separator. */
export function breadcrumbs(path: string): { label: string; path: string }[] {
  const out: { label: string; path: string }[] = [];
  if (!path) return out;
  const m = /^([A-Za-z]:[\\/]?|[\\/])/.exec(path);
  let rest = path;
  let acc = '';
  if (m) {
    acc = m[1];
    out.push({ label: m[1], path: m[1] });
    rest = path.slice(m[1].length);
  }
  for (const part of rest.split(/[\\/]/).filter((x) => x)) {
    acc = acc ? joinPath(acc, part) : part;
    out.push({ label: part, path: acc });
  }
  return out;
}

/** Download progress text. */
export function progressText(name: string, received: number, size: number): string {
  const got = formatSize(received);
  if (!size) return `下载 ${name}：${got}…`;
  const pct = Math.min(99, Math.round((received * 100) / size));
  return `下载 ${name}：${got} / ${formatSize(size)}（${pct}%）`;
}

/** A tunnel prefix, lower-cased and trimmed, when it is valid. */
export function tunnelPrefix(raw: string): string | null {
  const p = raw.trim().toLowerCase();
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(p) ? p : null;
}

export function tunnelPort(raw: string): number | null {
  const t = raw.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = parseInt(t, 10);
  return n >= 1 && n <= 65535 ? n : null;
}

export const NOISE_DIRS = ['.git', 'node_modules', 'target', 'dist', 'build', 'out', '.next', '.cache'];
export const isNoiseDir = (name: string): boolean => NOISE_DIRS.includes(name.toLowerCase());

export const FS_OK_TOASTS: Record<string, string> = {
  create: '已新建', rename: '已重命名', delete: '已删除（回收站）', copy: '已复制', move: '已移动', zip: '已打包', unzip: '已解压',
};

/** The size an image is sent at: its longer side at most 1600 pixels. */
export function scaledSize(w: number, h: number): [number, number] {
  const m = Math.max(w, h);
  if (m <= 1600) return [w, h];
  const k = 1600 / m;
  return [Math.round(w * k), Math.round(h * k)];
}
