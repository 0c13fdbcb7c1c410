// The prototype workbench's rules that need no view: the slug, the names a
// tunnel and a publication accept, the device frame, the artboard groups,
// the hand-over prompt, the tunnel entry of a workbench, and the page-wide
// operation queue with the preview ports in use.
import type { TunnelEntry, TunnelStatus } from '../api/types';

export type DeviceKind = 'pc' | 'tablet' | 'phone';
export type Device = DeviceKind | 'hub';

export interface SketchEnvInfo {
  pythonOk: boolean;
  pythonVersion: string;
  playwrightOk: boolean;
  skillOk: boolean;
  htmlTemplateOk: boolean;
  vueTemplateOk: boolean;
}

export interface Artboard {
  index: number;
  name: string;
  page: string;
  width: number;
  height: number;
  layerCount: number;
  deviceKind: DeviceKind;
  isLongPage: boolean;
  suggestedSkip: boolean;
  skipReason: string;
}

export interface SketchInspection {
  srcPath: string;
  fileName: string;
  artboards: Artboard[];
  warnings: string[];
  imageCount: number;
  maskedCount: number;
  rotatedCount: number;
  invisibleCount: number;
  classes: Record<string, number>;
  unknownClasses: Record<string, boolean>;
  fonts: Record<string, number>;
  colors: { color: string; count: number }[];
  fontSizes: { size: number; count: number }[];
}

export interface ProtoPage {
  index: number;
  file: string;
  title: string;
  width: number;
  height: number;
  deviceKind: DeviceKind | string;
  url: string;
}

export interface SketchGeneration {
  outDir: string;
  htmlDir: string;
  previewPort: number;
  indexUrl: string;
  dumpPath: string;
  log: string;
  pages: ProtoPage[];
}

export interface MountedPrototype {
  rootDir: string;
  serveDir: string;
  previewPort: number;
  indexUrl: string;
  title: string;
  kind: string;
  pages: ProtoPage[];
}

export interface SketchShots {
  shots: { file: string; page: string; url: string; path: string }[];
  badResponses: string[];
  pageErrors: string[];
  failures: string[];
  screensDir: string;
  log: string;
}

export const envReady = (env: SketchEnvInfo | null) => !!env && env.pythonOk && env.skillOk;

/** The title of the environment badge. */
export function envTitle(env: SketchEnvInfo | null): string {
  return [
    env?.pythonOk ? env.pythonVersion : '缺少 Python3',
    env?.playwrightOk ? 'Playwright 就绪' : '无 Playwright',
    env?.skillOk ? 'sketch-to-web 就绪' : '缺少技能',
  ].join(' · ');
}

const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const MASK64 = (1n << 64n) - 1n;

/** 64-bit FNV-1a of the bytes, in base 36. */
export function fnv1a64(bytes: Uint8Array): string {
  let h = FNV_OFFSET;
  for (const b of bytes) h = ((h ^ BigInt(b)) * FNV_PRIME) & MASK64;
  return h.toString(36);
}

/** The suggested subdomain and remote folder of a prototype. */
export function prototypeSlug(name: string, projectPath: string | null, folder: string): string {
  const base =
    name
      .replace(/\.sketch$/i, '')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .slice(0, 40)
      .replace(/^-+|-+$/g, '') || 'proto';
  const key = JSON.stringify([projectPath, folder, name]).normalize('NFC');
  return `${base}-${fnv1a64(new TextEncoder().encode(key))}`;
}

const RESERVED = new Set(['www', 'api', 'healthz', 'internal', 'relay', 'mail', 'ftp', 'ns', 'ns1', 'ns2']);

export const validSubdomain = (s: string) => /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(s) && !RESERVED.has(s);
export const validFolderName = (s: string) => /^[a-z0-9][a-z0-9_-]{0,62}$/.test(s);

export interface PublishPlan {
  token: string;
  target: string;
  overwrite: number;
  remove: number;
}

const countOk = (n: unknown) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0;

export function completePlan(p: unknown): p is PublishPlan {
  const plan = p as Partial<PublishPlan> | null;
  return !!plan && !!plan.token && !!plan.target && countOk(plan.overwrite) && countOk(plan.remove);
}

/** The width and height of the device frame of a page. */
export function frameSize(device: Device, page: { width: number; height: number } | null): { width: number; height: number } {
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  const w = page && page.width > 0 ? Math.round(page.width) : 0;
  const width =
    device === 'phone' ? (w ? clamp(w, 360, 430) : 390) : device === 'tablet' ? 820 : device === 'pc' ? (w ? clamp(w, 960, 1440) : 1020) : 1020;
  const height = clamp(Math.round(page?.height ?? 0), 660, 2600);
  return { width, height };
}

/** The artboards matching the filter, grouped in order of first appearance. */
export function artboardGroups(artboards: Artboard[], filter: string): { name: string; items: Artboard[] }[] {
  const f = filter.toLowerCase();
  const groups = new Map<string, Artboard[]>();
  for (const a of artboards) {
    if (f && !a.name.toLowerCase().includes(f) && !a.page.toLowerCase().includes(f)) continue;
    const name = a.suggestedSkip ? '已跳过 / 规范板' : a.page.trim() || (a.deviceKind === 'pc' ? '管理后台' : '移动端');
    groups.set(name, [...(groups.get(name) ?? []), a]);
  }
  return [...groups].map(([name, items]) => ({ name, items }));
}

/** The artboards to select after an inspection: all not marked to skip, else all. */
export function recommended(artboards: Artboard[]): number[] {
  const keep = artboards.filter((a) => !a.suggestedSkip).map((a) => a.index);
  return keep.length > 0 ? keep : artboards.map((a) => a.index);
}

/** The width the screenshots are taken at. */
export function shootWidth(first: { width: number } | undefined): number {
  const w = first && first.width > 0 ? Math.round(first.width) : 390;
  return w <= 430 ? 430 : Math.min(w + 40, 1440);
}

export interface HandoverInput {
  skeleton: 'hub' | 'mobile';
  inspection: SketchInspection | null;
  mounted: MountedPrototype | null;
  generation: SketchGeneration | null;
  outDir: string;
  projectPath: string | null;
  /** The selected artboards (with an inspection) or the pages. */
  selected: Artboard[];
  pages: ProtoPage[];
}

export function handoverPrompt(i: HandoverInput): string {
  const name = i.inspection?.fileName || i.mounted?.title || '当前原型';
  const lines = [`请使用 /sketch-to-web 技能将「${name}」转换为 Vue3 语义化工程：`];
  lines.push(
    `- 骨架选择：${
      i.skeleton === 'hub'
        ? '整目录拷贝「原型聚合页-vue」模板起步（支持多端画板总览、设计令牌面板、npm run build 产单文件 dist/index.html）'
        : '整目录拷贝 sketch-to-web 内置「resources/vue-mobile-workbench」移动端骨架起步'
    }`,
  );
  if (i.inspection) lines.push(`- 源文件：${i.inspection.srcPath}`);
  else lines.push(`- 现有原型目录：${i.mounted?.rootDir || i.outDir}`);
  if (i.generation) lines.push(`- 已生成归一化数据与聚合页参照：dump=${i.generation.dumpPath}，HTML=${i.generation.htmlDir}`);
  else lines.push(`- 建议输出目录：${i.outDir || (i.projectPath ? `${i.projectPath}/产出/prototype-vue` : '当前项目 产出/prototype-vue')}`);
  const names = i.inspection
    ? i.selected.map((a) => `${a.name}(${Math.round(a.width)}x${Math.round(a.height)})`)
    : i.pages.map((p) => p.title);
  lines.push(names.length > 0 ? `- 包含页面（共 ${names.length} 页）：${names.join('、')}` : '- 包含页面：按目录页面清单补齐');
  lines.push('- 口径要求：1) 统一写 data.js 数据底稿；2) 完成图标提取与组件语义化；3) 通过 npm run build 与渲染截图自检。');
  return lines.join('\n');
}

// Tunnel side

export type { TunnelEntry };
/** A tunnel status as the workbench reads it. */
export type TunnelView = TunnelStatus;

/** A workbench's own temporary mapping. */
export interface OwnMapping {
  id: string;
  slug: string;
  port: number;
  scope: string;
}

export const mappingScope = (projectPath: string | null, srcPath: string, servedDir: string) => JSON.stringify([projectPath, srcPath, servedDir]);

/** The mapping's entry in a status, while its scope and port are the current ones. */
export function ownEntry(status: TunnelView | null, mapping: OwnMapping | null, scope: string, port: number): TunnelEntry | undefined {
  if (!status || !mapping || mapping.scope !== scope || mapping.port !== port) return undefined;
  return status.entries.find((e) => e.id === mapping.id && e.subdomain === mapping.slug && e.localPort === mapping.port && e.enabled);
}

export function publicUrl(status: TunnelView | null, entry: TunnelEntry | undefined): string | null {
  if (!status || !entry) return null;
  const up = status.enabled && status.relayEnabled && status.secretSet && status.online && entry.active && !entry.conflict;
  return up ? entry.url : null;
}

/** The link shared for the selected page: the URL and the page's name as fragment. */
export const sharedLink = (url: string, file: string | null) => (file ? `${url}#${file.replace(/\.html$/, '')}` : url);

// Page-wide

let tail: Promise<unknown> = Promise.resolve();

/** Runs `op` after every operation queued before it, whether that succeeded or failed. */
export function enqueue<T>(op: () => Promise<T>): Promise<T> {
  const run = tail.then(op, op);
  tail = run.catch(() => undefined);
  return run;
}

const portUsers = new Map<number, number>();

export function holdPort(port: number): void {
  portUsers.set(port, (portUsers.get(port) ?? 0) + 1);
}

/** One user fewer; true when none is left (the port is forgotten then). */
export function releasePort(port: number): boolean {
  const n = (portUsers.get(port) ?? 0) - 1;
  if (n > 0) {
    portUsers.set(port, n);
    return false;
  }
  portUsers.delete(port);
  return true;
}

export const portInUse = (port: number) => portUsers.has(port);
