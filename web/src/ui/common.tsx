// Small parts the pages share: the toggle switch, the two-way switch, the
// sanitised Markdown block, the folder picker, random ids, the steps that
// report their failure on the page, the lines kept for messages that come and
// go, and the editor save that keeps what others wrote to the same item.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode, type RefObject } from 'react';
import { openExternal } from '../api/commands';
import { errorText } from '../api/errors';
import { openDialog } from '../bridge/framework';
import { ConfirmDialog } from './Dialog';
import './pages.css';

export type Scope = 'global' | 'project';

/** A toggle button; the owner saves the negated value on click. */
export function Switch({
  on,
  onToggle,
  title,
  label,
  disabled,
  testId,
}: {
  on: boolean;
  onToggle: () => void;
  title?: string;
  label?: string;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label ?? title}
      title={title}
      className={on ? 'pg-switch on' : 'pg-switch'}
      disabled={disabled}
      data-testid={testId}
      onClick={onToggle}
    >
      <span className="pg-switch-knob" />
    </button>
  );
}

/** Two labelled buttons of which one is chosen. */
export function TwoWay<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: [T, string][];
  onChange: (value: T) => void;
}) {
  return (
    <div className="pg-twoway" role="group" aria-label={label}>
      {options.map(([v, text]) => (
        <button key={v} type="button" className={v === value ? 'pg-seg on' : 'pg-seg'} aria-pressed={v === value} onClick={() => onChange(v)}>
          {text}
        </button>
      ))}
    </div>
  );
}

export function Badge({ children, tone, title }: { children: ReactNode; tone?: 'ok' | 'warn' | 'danger' | 'accent'; title?: string }) {
  return (
    <span className={tone ? `pg-badge ${tone}` : 'pg-badge'} title={title}>
      {children}
    </span>
  );
}

/**
 * The danger-coloured line of a page or dialog; nothing when empty, or with
 * `reserved` a line (`lines` 2: two) kept for it (`MessageSlot`).
 */
export function ErrorLine({ text, reserved, lines }: { text: string | null | undefined; reserved?: boolean; lines?: 1 | 2 }) {
  if (reserved) return <MessageSlot text={text} tone="danger" lines={lines} className="pg-message" />;
  if (!text) return null;
  return (
    <p className="pg-error" role="alert">
      {text}
    </p>
  );
}

/**
 * A line kept for a message that comes and goes, so that nothing around it
 * moves: empty, it holds its place; a text too long for it ends in an
 * ellipsis (`lines` 2: scrolls inside) and reads whole in its title. A danger
 * message is an alert, any other a status. `result` gives both the text and
 * the tone of an outcome.
 */
export function MessageSlot({
  text,
  tone,
  result,
  lines = 1,
  className,
  testId,
}: {
  text?: string | null;
  tone?: 'ok' | 'danger';
  result?: { ok: boolean; text: string } | null;
  lines?: 1 | 2;
  className?: string;
  testId?: string;
}) {
  const shown = (result !== undefined ? result?.text : text) || '';
  const shade = result !== undefined ? result && (result.ok ? 'ok' : 'danger') : tone;
  const classes = ['pg-slot', lines === 2 ? 'two' : '', shade ?? '', className ?? ''].filter(Boolean).join(' ');
  return (
    <div className={classes} role={shown ? (shade === 'danger' ? 'alert' : 'status') : undefined} title={shown || undefined} data-testid={testId}>
      {shown}
    </div>
  );
}

function scrollingAncestor(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if ((overflowY === 'auto' || overflowY === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}

/**
 * Keeps an element where it is on the screen while what lies above it
 * changes: `hold()` notes its place just before `change` takes a new value,
 * and once that is rendered its scrolling ancestor scrolls by as much as the
 * element moved. (Other updates may render first, so the hold waits for it.)
 */
export function useKeptInView<T extends HTMLElement>(change: unknown): [RefObject<T>, () => void] {
  const ref = useRef<T>(null);
  const heldTop = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const top = heldTop.current;
    heldTop.current = null;
    if (!el || top === null) return;
    const shift = el.getBoundingClientRect().top - top;
    const scroller = scrollingAncestor(el);
    if (shift !== 0 && scroller) scroller.scrollTop += shift;
  }, [change]);
  const hold = () => {
    if (ref.current) heldTop.current = ref.current.getBoundingClientRect().top;
  };
  return [ref, hold];
}

/** Markdown with GitHub extensions and line breaks, sanitised before it is shown. */
export function markdownHtml(text: string): string {
  const html = marked.parse(text, { gfm: true, breaks: true, async: false }) as string;
  return DOMPurify.sanitize(html);
}

/** A click on a link of rendered Markdown never navigates the window; web links open in the system browser. */
export function keepLinkInWindow(e: ReactMouseEvent): void {
  const href = (e.target as Element).closest?.('a')?.getAttribute('href')?.trim();
  if (!href || href.startsWith('#')) return;
  e.preventDefault();
  if (/^https?:/i.test(href)) openExternal(href).catch(() => {});
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  return <div className={className ? `pg-markdown ${className}` : 'pg-markdown'} onClick={keepLinkInWindow} dangerouslySetInnerHTML={{ __html: markdownHtml(text) }} />;
}

export const FOLDER_DIALOG_UNAVAILABLE = '当前预览环境不支持系统目录选择器，请在桌面客户端中使用';

/**
 * One folder from the framework's dialog: the path, null when cancelled.
 * Rejects with `FOLDER_DIALOG_UNAVAILABLE` when the dialog cannot open.
 */
export async function pickFolder(title: string): Promise<string | null> {
  let chosen: string | string[] | null;
  try {
    chosen = await openDialog({ directory: true, multiple: false, title });
  } catch {
    throw FOLDER_DIALOG_UNAVAILABLE;
  }
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen || null;
}

export function randomId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export const platformName = (): string => (typeof navigator !== 'undefined' ? navigator.platform ?? '' : '');

/** "在资源管理器中定位 …" on Windows, the file manager elsewhere. */
export const revealTitle = (what: string, platform = platformName()): string =>
  `${/^win/i.test(platform) ? '在资源管理器中定位' : '在文件管理器中定位'}${what === '文件' ? '文件' : ` ${what}`}`;

/** A flag that turns itself off `ms` after each `flash`. */
export function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return [
    on,
    () => {
      if (timer.current) clearTimeout(timer.current);
      setOn(true);
      timer.current = setTimeout(() => setOn(false), ms);
    },
  ];
}

/** A text that clears itself `ms` after it was set. */
export function useNotice(ms: number): [string, (text: string) => void] {
  const [text, setText] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return [
    text,
    (next: string) => {
      if (timer.current) clearTimeout(timer.current);
      setText(next);
      if (next) timer.current = setTimeout(() => setText(''), ms);
    },
  ];
}

/** A ref that is true while the component is mounted. */
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/** Clears the error line, runs `step` and shows its failure there. */
export async function attempt(setError: (text: string) => void, step: () => Promise<unknown>): Promise<void> {
  setError('');
  try {
    await step();
  } catch (err) {
    setError(errorText(err));
  }
}

/**
 * Loads of which only the latest lands, and only while mounted: `apply`
 * gets the value, `setError` the failure.
 */
export function useLatestLoad(setError: (text: string) => void) {
  const mounted = useMounted();
  const request = useRef(0);
  return async <T,>(fetch: () => Promise<T>, apply: (value: T) => void): Promise<void> => {
    const n = ++request.current;
    const current = () => mounted.current && n === request.current;
    try {
      const value = await fetch();
      if (current()) apply(value);
    } catch (err) {
      if (current()) setError(errorText(err));
    }
  };
}

/**
 * A save that is busy while it runs: clears the error, runs `step`, then
 * `then` while still mounted; the failure goes to `setError`.
 */
export function useSaving(
  setError: (text: string) => void,
): [boolean, <T>(step: () => Promise<T>, then: (result: T) => unknown) => Promise<void>] {
  const mounted = useMounted();
  const [saving, setSaving] = useState(false);
  const run = async <T,>(step: () => Promise<T>, then: (result: T) => unknown) => {
    setSaving(true);
    setError('');
    try {
      const result = await step();
      if (!mounted.current) return;
      await then(result);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };
  return [saving, run];
}

/**
 * The danger confirmation of a delete: `ask(item)` opens it, confirming
 * closes it and calls `onConfirm(item)`. Render the returned dialog.
 */
export function useConfirmDelete<T>({
  title,
  message,
  confirmText = '删除',
  onConfirm,
}: {
  title: string;
  message: (item: T) => string;
  confirmText?: string;
  onConfirm: (item: T) => void;
}): [(item: T) => void, ReactNode] {
  const [item, setItem] = useState<T | null>(null);
  const dialog =
    item === null ? null : (
      <ConfirmDialog
        title={title}
        message={message(item)}
        confirmText={confirmText}
        danger
        onCancel={() => setItem(null)}
        onConfirm={() => {
          setItem(null);
          onConfirm(item);
        }}
      />
    );
  return [(next: T) => setItem(() => next), dialog];
}

/** The project select of a section head. */
export function ProjectSelect({
  projects,
  value,
  onChange,
  label = '项目',
  title,
}: {
  projects: { path: string; name: string }[];
  value: string | null;
  onChange: (path: string) => void;
  label?: string;
  title?: string;
}) {
  if (projects.length === 0) return null;
  return (
    <select className="select pg-project-select" aria-label={label} title={title} value={value ?? ''} onChange={(e) => onChange(e.target.value)}>
      {projects.map((p) => (
        <option key={p.path} value={p.path}>
          {p.name || p.path}
        </option>
      ))}
    </select>
  );
}

/**
 * An editor's save that keeps what someone else wrote to the same item: the
 * stored copy is read again first, and when it is no longer the one the
 * editor opened with nothing is written. That copy then counts as the one
 * opened with, so saving again writes the draft over it; `reload` hands it
 * to the editor instead.
 */
export function useStoredItemGuard<T>(fingerprint: (item: T) => string) {
  const [changed, setChanged] = useState(false);
  const opened = useRef<{ base: string | null; read: () => Promise<T | null> } | null>(null);
  const print = (item: T | null) => (item === null ? null : fingerprint(item));
  return {
    /** Whether the last save was refused because the item changed meanwhile. */
    changed,
    /** The editor opens with `item` as stored; without `read` (a new item) nothing is checked. */
    open(item: T | null, read?: () => Promise<T | null>) {
      opened.current = read ? { base: print(item), read } : null;
      setChanged(false);
    },
    /** Runs `write` unless the item changed since it was opened; tells whether it wrote. */
    async save(write: () => Promise<unknown>): Promise<boolean> {
      const o = opened.current;
      if (o) {
        const current = print(await o.read());
        if (current !== o.base) {
          o.base = current;
          setChanged(true);
          return false;
        }
      }
      await write();
      setChanged(false);
      return true;
    },
    /** The item as stored now, which becomes the one opened with. */
    async reload(): Promise<T | null> {
      const o = opened.current;
      if (!o) return null;
      const item = await o.read();
      o.base = print(item);
      setChanged(false);
      return item;
    },
  };
}

/** The warning of a save refused by `useStoredItemGuard`, with its 重新载入. */
export function ChangedWhileEditing({ text, onReload, disabled }: { text: string; onReload: () => void; disabled?: boolean }) {
  return (
    <div className="pg-error" role="alert">
      <span>{text}</span>{' '}
      <button type="button" className="btn small" disabled={disabled} onClick={onReload}>
        重新载入
      </button>
    </div>
  );
}
