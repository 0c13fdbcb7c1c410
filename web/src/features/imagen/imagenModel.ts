// The image page's state rules: composer memory, effective values, the
// conversation records, reference merging and the gallery.
import type { ImagenRefImage, ImagenSettingsView, ImagenTask } from '../../api/types';

export const MAX_REFS = 4;
export const TASK_LIMIT = 300;
export const NOTICE_MS = 2600;
export const COMPOSER_KEY = 'kovra.imagen.composer.v1';
export const FALLBACK_MODEL = 'gpt-image-2';
export const FALLBACK_SIZE = '16:9';
export const REFS_FULL = '最多添加 4 张参考图';

export const MODEL_SUGGESTIONS: Record<'gemini' | 'other', string[]> = {
  gemini: ['gemini-2.5-flash-image', 'gemini-3-pro-image-preview', 'gemini-2.5-flash-image-preview'],
  other: ['gpt-image-2', 'gpt-image-2.5-flare', 'gpt-image-2.5-sunburst'],
};

export const RATIOS: { value: string; w: number; h: number }[] = [
  { value: '1:1', w: 12, h: 12 },
  { value: '16:9', w: 16, h: 9 },
  { value: '9:16', w: 9, h: 16 },
  { value: '4:3', w: 14, h: 10 },
  { value: '3:4', w: 10, h: 14 },
  { value: '3:2', w: 15, h: 10 },
  { value: '2:3', w: 10, h: 15 },
  { value: '21:9', w: 18, h: 8 },
];

export const QUICK_STARTS = [
  {
    title: '雨夜电影感街景',
    size: '16:9',
    description: '16:9 广角构图，霓虹湿路面反射与电影胶片质感',
    prompt: '雨后城市街角，青蓝色与暖橙色霓虹倒映在湿润路面，电影广角镜头',
  },
  {
    title: '极简陶瓷产品白底图',
    size: '1:1',
    description: '1:1 商业棚拍，柔和漫反射阴影与中性浅灰底',
    prompt: '手工粗陶茶壶置于浅灰亚麻台面，柔和侧逆光，极简留白构图',
  },
  {
    title: '现代建筑光影构图',
    size: '4:3',
    description: '4:3 建筑摄影，清水混凝土与午后斜射光影',
    prompt: '极简现代美术馆中庭，清水混凝土几何结构，午后斜射柔和光影，建筑摄影',
  },
];

const STATUS: Record<string, { label: string; tone?: 'accent' | 'ok' | 'danger' }> = {
  queued: { label: '排队中' },
  running: { label: '生成中', tone: 'accent' },
  succeeded: { label: '已完成', tone: 'ok' },
  failed: { label: '失败', tone: 'danger' },
  canceled: { label: '已取消' },
};

export function statusLabel(status: string): { label: string; tone?: 'accent' | 'ok' | 'danger' } {
  return STATUS[status] ?? { label: status };
}

export interface StylePreset {
  id: string;
  name: string;
  category: string;
  promptFragment: string;
  enabled: boolean;
}

export interface ImagenMessage {
  id: string;
  role: 'user' | 'assistant';
  prompt: string;
  stylePresetId: string;
  refImages: ImagenRefImage[];
  params: { model: string; size: string; n: number; styleName: string };
  taskId: string;
  createdAt: number;
}

export interface ImagenConversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: ImagenMessage[];
}

export interface Draft {
  prompt: string;
  model: string;
  size: string;
  n: number;
  stylePresetId: string;
  refs: ImagenRefImage[];
}

export const emptyDraft = (): Draft => ({ prompt: '', model: '', size: '', n: 0, stylePresetId: '', refs: [] });

export interface ComposerMemory {
  model?: string;
  size?: string;
  n?: number;
  stylePresetId?: string;
  profileId?: string;
}

const hex4 = () =>
  Math.floor(Math.random() * 0x10000)
    .toString(16)
    .padStart(4, '0');

export const conversationId = (now = Date.now()) => `conv_${now.toString(36)}_${hex4()}`;
export const messageId = (role: 'user' | 'assistant', now = Date.now()) => `${role === 'user' ? 'mu_' : 'ma_'}${now}_${hex4()}`;

export function newConversation(now = Date.now()): ImagenConversation {
  return { id: conversationId(now), title: '新对话', createdAt: now, updatedAt: now, messages: [] };
}

export function readMemory(storage: Pick<Storage, 'getItem'> | null = safeStorage()): ComposerMemory {
  try {
    const raw = storage?.getItem(COMPOSER_KEY);
    if (!raw) return {};
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: ComposerMemory = {};
    for (const key of ['model', 'size', 'stylePresetId', 'profileId'] as const) {
      if (typeof v[key] === 'string') out[key] = v[key] as string;
    }
    if (typeof v.n === 'number' && Number.isInteger(v.n) && v.n >= 1 && v.n <= 4) out.n = v.n;
    return out;
  } catch {
    return {};
  }
}

export function writeMemory(draft: Draft, profileId: string | undefined, storage: Pick<Storage, 'getItem' | 'setItem'> | null = safeStorage()) {
  try {
    const id = profileId ?? readMemory(storage).profileId ?? '';
    storage?.setItem(COMPOSER_KEY, JSON.stringify({ model: draft.model, size: draft.size, n: draft.n, stylePresetId: draft.stylePresetId, profileId: id }));
  } catch {
    // Storage is a convenience only.
  }
}

function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The draft to start from: the remembered composer values. */
export function draftFromMemory(memory: ComposerMemory): Draft {
  return { ...emptyDraft(), model: memory.model ?? '', size: memory.size ?? '', n: memory.n ?? 0, stylePresetId: memory.stylePresetId ?? '' };
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * Settings arriving: a switch of the active channel forgets the remembered
 * model. Returns the new draft and the profile id to remember, if any.
 */
export function applySettings(draft: Draft, settings: ImagenSettingsView, memory: ComposerMemory): { draft: Draft; remember: string | null } {
  const active = text(settings.activeProfileId);
  const remembered = memory.profileId ?? '';
  const switched = active !== '' && remembered !== '' && active !== remembered;
  const next = { ...draft, model: switched ? '' : draft.model, n: draft.n || num(settings.defaultN) || 1 };
  return { draft: next, remember: switched || remembered !== active ? active : null };
}

export function isConfigured(settings: ImagenSettingsView | null): boolean {
  if (!settings) return false;
  return text(settings.baseUrl).trim() !== '' && (settings.hasApiKey === true || text(settings.apiKey).trim() !== '');
}

export function effective(draft: Draft, settings: ImagenSettingsView | null) {
  return {
    model: draft.model || text(settings?.model) || FALLBACK_MODEL,
    size: draft.size || text(settings?.size) || FALLBACK_SIZE,
    n: draft.n || num(settings?.defaultN) || 1,
  };
}

export function stylePresets(settings: ImagenSettingsView | null): StylePreset[] {
  const list = settings?.stylePresets;
  return Array.isArray(list) ? (list as StylePreset[]).filter((p) => p && typeof p.id === 'string') : [];
}

/** References after adding `items`: at most four, no repeated path or URL. */
export function mergeRefs(current: ImagenRefImage[], items: ImagenRefImage[]): ImagenRefImage[] {
  const out = [...current];
  for (const item of items) {
    if (out.length >= MAX_REFS) break;
    if (out.some((r) => (item.path && r.path === item.path) || (item.url && r.url === item.url))) continue;
    out.push(item);
  }
  return out;
}

/** Width over height of a size text: a ratio or pixels, else 16 / 9. */
export function aspectOf(size: string): number {
  const ratio = /^\s*(\d+(?:\.\d+)?)\s*[:：]\s*(\d+(?:\.\d+)?)\s*$/.exec(size);
  const pixels = /^\s*(\d+)\s*[x×]\s*(\d+)\s*$/i.exec(size);
  const m = ratio ?? pixels;
  if (m) {
    const a = Number(m[1]);
    const b = Number(m[2]);
    if (a > 0 && b > 0) return a / b;
  }
  return 16 / 9;
}

export interface GalleryEntry {
  task: ImagenTask;
  index: number;
}

export function galleryEntries(tasks: ImagenTask[], search = '', source: 'all' | 'gui' | 'mcp' = 'all'): GalleryEntry[] {
  const q = search.trim().toLowerCase();
  return tasks
    .filter((t) => t.status === 'succeeded')
    .filter((t) => source === 'all' || t.source === source)
    .filter((t) => !q || [t.prompt, t.model, text(t.styleName)].some((f) => f.toLowerCase().includes(q)))
    .sort((a, b) => b.createdAt - a.createdAt)
    .flatMap((task) => task.images.map((img, index) => ({ task, img, index })).filter((e) => !e.img.deleted))
    .map(({ task, index }) => ({ task, index }));
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** A task arriving through the event: removed, replaced or put first. */
export function applyTaskEvent(tasks: ImagenTask[], payload: ImagenTask): ImagenTask[] {
  if (payload.deleted) return tasks.filter((t) => t.id !== payload.id);
  return upsertTask(tasks, payload);
}

export function upsertTask(tasks: ImagenTask[], task: ImagenTask): ImagenTask[] {
  return tasks.some((t) => t.id === task.id) ? tasks.map((t) => (t.id === task.id ? task : t)) : [task, ...tasks];
}

/** The conversation after a submission: a user and an assistant message. */
export function appendTurn(conv: ImagenConversation, prompt: string, draft: Draft, task: ImagenTask, now = Date.now()): ImagenConversation {
  const params = { model: task.model, size: task.size, n: task.n, styleName: text(task.styleName) };
  const taskRefs = Array.isArray(task.refImages) ? (task.refImages as ImagenRefImage[]) : null;
  const user: ImagenMessage = {
    id: messageId('user', now),
    role: 'user',
    prompt,
    stylePresetId: draft.stylePresetId,
    refImages: taskRefs && taskRefs.length ? taskRefs : draft.refs,
    params,
    taskId: '',
    createdAt: now,
  };
  const assistant: ImagenMessage = { ...user, id: messageId('assistant', now), role: 'assistant', prompt: '', refImages: [], taskId: task.id };
  return {
    ...conv,
    title: conv.messages.length === 0 ? [...prompt].slice(0, 24).join('') : conv.title,
    updatedAt: now,
    messages: [...conv.messages, user, assistant],
  };
}

/** Conversations read back from the native side, malformed entries left out. */
export function readConversations(list: unknown[]): ImagenConversation[] {
  return list.filter(
    (c): c is ImagenConversation => !!c && typeof c === 'object' && typeof (c as ImagenConversation).id === 'string' && Array.isArray((c as ImagenConversation).messages),
  );
}

/** Conversations newest first, kept when the title or a prompt holds `search`. */
export function historyList(convs: ImagenConversation[], search: string): ImagenConversation[] {
  const q = search.trim().toLowerCase();
  return [...convs]
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .filter((c) => !q || c.title.toLowerCase().includes(q) || c.messages.some((m) => m.prompt.toLowerCase().includes(q)));
}

const midnight = (ms: number) => {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

export function historyBucket(updatedAt: number, now = Date.now()): '今天' | '昨天' | '更早' {
  const days = Math.round((midnight(now) - midnight(updatedAt)) / 86_400_000);
  return days <= 0 ? '今天' : days === 1 ? '昨天' : '更早';
}

export function exportFileName(title: string): string {
  return `${(title || 'imagen-chat').replace(/[\\/:*?"<>|]/g, '_')}.md`;
}

export function exportMarkdown(conv: ImagenConversation, tasks: Map<string, ImagenTask>): string {
  const lines = [`# ${conv.title || '新对话'}`, ''];
  for (const m of conv.messages) {
    if (m.role === 'user') lines.push(`## 提示词（${formatTime(m.createdAt)}）`, '', m.prompt, '');
    else {
      const t = tasks.get(m.taskId);
      if (t) lines.push(`- 参数：${t.model} · ${t.size} · ${t.n} 张（状态：${t.status}）`, '');
    }
  }
  return lines.join('\n');
}

/** The list after deleting `id`: never empty, and the conversation to show. */
export function removeConversation(convs: ImagenConversation[], id: string, currentId: string): { list: ImagenConversation[]; currentId: string } {
  const rest = convs.filter((c) => c.id !== id);
  const list = rest.length ? rest : [newConversation()];
  return { list, currentId: id === currentId || !list.some((c) => c.id === currentId) ? list[0].id : currentId };
}

/** Indices of a task's images that are not deleted. */
export function liveIndices(task: ImagenTask): number[] {
  return task.images.flatMap((img, i) => (img.deleted ? [] : [i]));
}

/** The next or previous live image, wrapping around. */
export function stepImage(live: number[], index: number, dir: 1 | -1): number {
  if (!live.length) return index;
  const at = live.indexOf(index);
  return live[(((at < 0 ? 0 : at) + dir) % live.length + live.length) % live.length];
}

/** The zoom after a wheel turn, within 1–5. */
export function zoomBy(zoom: number, delta: number): number {
  return Math.min(5, Math.max(1, zoom * Math.exp(-0.0015 * delta)));
}
