// The page's shared state, screens, top bar, modal card and message routing.
import { Link, type SocketLike } from './link';
import { Mirror, type TermLike } from './mirror';
import { type Conn, type Project, type Tab, type Quota, type EngState, parseStored, validConn } from './logic';
import { el, clear } from './dom';

export type View = 'connect' | 'list' | 'project' | 'term' | 'files' | 'tunnel' | 'remote' | 'remotePlay';

export interface QueueItem { text: string; sendAt?: number }

export const S = {
  view: 'connect' as View,
  projects: [] as Project[],
  tabs: [] as Tab[],
  engineering: {} as Record<string, EngState>,
  fsOn: false,
  queuesMap: {} as Record<string, QueueItem[]>,
  quota: null as Quota | null,
  lastQuotaAt: 0,
  wide: false,
  /** The project shown on the project screen. */
  project: null as Project | null,
};

type Handler = (msg: Record<string, unknown>) => void;
/** Message handlers by "type", filled by the feature modules. */
export const handlers: Record<string, Handler[]> = {};
export function on(type: string, fn: Handler): void {
  (handlers[type] ??= []).push(fn);
}

/** Hooks the feature modules fill: screen renderers and clean-ups. */
export const screens: Partial<Record<View, { render(): void; bar(top: HTMLElement): void; leave?(): void; enter?(): boolean }>> = {};
export const hooks = {
  renderList: () => {},
  renderTermBar: () => {},
  closeTools: () => {},
  closeReview: () => {},
  abortDownload: (_toast: string) => {},
  binary: (_buf: ArrayBuffer) => {},
  afterShow: () => {},
  backKey: () => false,
};

// ---- storage

export const store = {
  conns(): Conn[] {
    return parseStored<Conn[]>(localStorage.getItem('kovra-conns'), [], (v) => Array.isArray(v)).filter(validConn);
  },
  saveConns(list: Conn[]) {
    localStorage.setItem('kovra-conns', JSON.stringify(list));
  },
  pointer(): { conn: Conn; view: string; tabId: string | null } | null {
    const p = parseStored<Record<string, unknown> | null>(localStorage.getItem('kovra-session'), null, (v) => !!v && typeof v === 'object');
    if (!p || !validConn(p.conn)) return null;
    return { conn: p.conn, view: String(p.view ?? ''), tabId: typeof p.tabId === 'string' ? p.tabId : null };
  },
  savePointer() {
    if (!link.conn || S.view === 'connect') return;
    localStorage.setItem('kovra-session', JSON.stringify({ conn: link.conn, view: S.view, tabId: mirror.attached }));
  },
  removePointer() {
    localStorage.removeItem('kovra-session');
  },
};

// ---- elements

export const dom = {
  topbar: el('div'),
  bar: el('div'),
  main: el('div'),
  rail: el('div'),
  stage: el('div'),
  screens: {} as Record<View, HTMLElement>,
  modal: el('div'),
};

const VIEWS: View[] = ['connect', 'list', 'project', 'term', 'files', 'tunnel', 'remote', 'remotePlay'];

function buildSkeleton(): void {
  dom.topbar.id = 'topbar';
  dom.bar.id = 'bar';
  dom.bar.hidden = true;
  dom.main.id = 'main';
  dom.rail.id = 'rail';
  dom.stage.id = 'stage';
  for (const v of VIEWS) {
    const s = el('div', 'screen');
    s.id = 's-' + v;
    dom.screens[v] = s;
    dom.stage.append(s);
  }
  dom.modal.id = 'modal';
  dom.modal.hidden = true;
  dom.modal.addEventListener('click', (ev) => {
    if (ev.target === dom.modal) closeModal();
  });
  dom.main.append(dom.rail, dom.stage);
  document.body.append(dom.bar, dom.topbar, dom.main, dom.modal);
}

// ---- modal card

let modalKind = '';
let modalClose: (() => void) | null = null;

/** Opens the modal card; `kind` names it for the callers that close their own. */
export function openModal(kind: string, onClose?: () => void): HTMLElement {
  closeModal();
  modalKind = kind;
  modalClose = onClose ?? null;
  const card = el('div', 'card');
  card.dataset.kind = kind;
  clear(dom.modal).append(card);
  dom.modal.hidden = false;
  return card;
}

export function modalOpen(kind?: string): boolean {
  return !dom.modal.hidden && (kind === undefined || modalKind === kind);
}

export function closeModal(kind?: string): void {
  if (dom.modal.hidden || (kind !== undefined && modalKind !== kind)) return;
  dom.modal.hidden = true;
  clear(dom.modal);
  modalKind = '';
  const fn = modalClose;
  modalClose = null;
  fn?.();
}

export function cardHead(card: HTMLElement, title: string, extra: HTMLElement[] = []): HTMLElement {
  const head = el('div', 'chead');
  head.append(el('span', '', title), ...extra);
  const x = el('button', '', '×');
  x.type = 'button';
  x.addEventListener('click', () => closeModal());
  head.append(x);
  card.append(head);
  return head;
}

// ---- the link and the mirror, created by main

export let link: Link;
export let mirror: Mirror;

export function setCore(l: Link, m: Mirror): void {
  link = l;
  mirror = m;
}

export const send = (msg: Record<string, unknown>): boolean => link.send(msg);

export const findTab = (tabId: string | null): Tab | undefined =>
  tabId == null ? undefined : S.tabs.find((t) => t.tabId === tabId);

/** The attached tab when the desktop still publishes it. */
export function attachedPublished(): Tab | undefined {
  return findTab(mirror.attached);
}

export function requestQuota(force: boolean): void {
  if (!link.isOpen()) return;
  const now = Date.now();
  if (!force && S.lastQuotaAt && now - S.lastQuotaAt < 60000) return;
  S.lastQuotaAt = now;
  send({ type: 'listQuota' });
}

// ---- screens

export function applyLayout(): void {
  const body = document.body;
  body.classList.toggle('wide', S.wide);
  body.classList.toggle('connected', S.view !== 'connect');
  for (const v of VIEWS) dom.screens[v].classList.toggle('shown', v === S.view);
}

export function show(view: View): void {
  if (view === 'files' && screens.files?.enter && !screens.files.enter()) return;
  if (S.view === 'files' && view !== 'files') send({ type: 'fsUnwatch' });
  if (S.view !== view) screens[S.view]?.leave?.();
  S.view = view;
  applyLayout();
  renderTopbar();
  screens[view]?.render();
  if (S.wide && view !== 'connect') hooks.renderList();
  if (view === 'term') setTimeout(() => mirror.fit(), 60);
  store.savePointer();
  hooks.afterShow();
}

export function renderTopbar(): void {
  clear(dom.topbar);
  screens[S.view]?.bar(dom.topbar);
}

export function titleEl(text: string): HTMLElement {
  return el('div', 'title', text);
}

/** The socket factory of the page. */
export function openSocket(url: string): SocketLike {
  return new WebSocket(url) as unknown as SocketLike;
}

export type { TermLike };

// The feature modules fill their screens while they load.
buildSkeleton();
