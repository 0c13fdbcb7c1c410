// The file tree of a project: folders listed on demand, a filter, multi-
// selection, a context menu for copying, creating, renaming and deleting.
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { clipboardSetText, fsCreate, fsDelete, fsListDir, fsRename, relativePath, revealInExplorer } from '../api/commands';
import { errorText } from '../api/errors';
import { onFsChanged } from '../api/events';
import { useEvent } from '../api/listeners';
import type { FsEntry, ProjectEntry } from '../api/types';
import { ConfirmDialog, Dialog, isConfirmingEnter } from '../ui/Dialog';
import { useFlash, useMounted } from '../ui/common';

export interface FileTreeProps {
  projectPath: string;
  activeFile?: string | null;
  projects?: ProjectEntry[];
  onSelectProject?: (path: string) => void;
  onInsertPath?: (text: string) => void;
  onPreviewFile: (path: string) => void;
}

type EditKind = 'new-file' | 'new-dir' | 'rename';
interface Edit {
  kind: EditKind;
  /** The folder to create in, or the entry to rename. */
  path: string;
  name: string;
}
interface Menu {
  x: number;
  y: number;
  entry: FsEntry | null;
}

const EDIT_TITLES: Record<EditKind, string> = { 'new-file': '新建文件', 'new-dir': '新建文件夹', rename: '重命名' };

/** Paths compared with forward slashes; letter case counts. */
export const pathKey = (p: string) => p.replace(/\\/g, '/');
export const quotePath = (p: string) => `"${p}"`;

/** A folder and a name joined with "/" when the folder uses only "/", else with a backslash. */
export function joinChild(folder: string, name: string): string {
  const sep = folder.includes('/') && !folder.includes('\\') ? '/' : '\\';
  return folder.endsWith(sep) ? `${folder}${name}` : `${folder}${sep}${name}`;
}

/** The confirmation text of a delete: up to 8 paths, then "…". */
export function deleteMessage(paths: string[]): string {
  const shown = paths.slice(0, 8);
  return [`将以下 ${paths.length} 项移入回收站：`, ...shown, ...(paths.length > 8 ? ['…'] : [])].join('\n');
}

export function fileColor(name: string): string {
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.')).toLowerCase() : '';
  if (ext === '.md' || ext === '.mdx') return 'var(--ok)';
  if (['.ts', '.tsx', '.js', '.jsx'].includes(ext)) return 'var(--accent)';
  if (['.json', '.toml', '.yaml', '.yml'].includes(ext)) return 'var(--warn)';
  if (ext === '.css' || ext === '.scss') return '#8250df';
  return 'var(--text-faint)';
}

const baseName = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

export function FileTree({ projectPath, activeFile, projects, onSelectProject, onInsertPath, onPreviewFile }: FileTreeProps) {
  const mounted = useMounted();
  const [dirs, setDirs] = useState<Record<string, FsEntry[]>>({});
  const [loading, setLoading] = useState<Set<string>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState('');
  const [menu, setMenu] = useState<Menu | null>(null);
  const [edit, setEdit] = useState<Edit | null>(null);
  const [deleting, setDeleting] = useState<string[] | null>(null);
  const [copied, flashCopied] = useFlash(1500);
  const projectRef = useRef(projectPath);
  projectRef.current = projectPath;
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;

  // The newest listing of each folder; an older answer that comes later is dropped.
  const listings = useRef(new Map<string, number>());
  const listing = useRef(0);

  const list = async (folder: string) => {
    const project = projectRef.current;
    const n = ++listing.current;
    listings.current.set(folder, n);
    setLoading((s) => new Set(s).add(folder));
    let entries: FsEntry[] = [];
    try {
      entries = await fsListDir(folder);
    } catch {
      entries = [];
    }
    if (!mounted.current || project !== projectRef.current || listings.current.get(folder) !== n) return;
    setDirs((d) => ({ ...d, [folder]: Array.isArray(entries) ? entries : [] }));
    setLoading((s) => {
      const n = new Set(s);
      n.delete(folder);
      return n;
    });
  };

  const refresh = () => {
    void list(projectRef.current);
    for (const folder of expandedRef.current) void list(folder);
  };

  useEffect(() => {
    setDirs({});
    setExpanded(new Set());
    setSelected(new Set());
    setMenu(null);
    void list(projectPath);
  }, [projectPath]);

  // The shell keeps the open project watched; a watch of the tree's own would
  // replace it (the program watches one folder at a time).
  useEvent(onFsChanged, refresh, { onError: () => {} });

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [menu]);

  const toggleFolder = (entry: FsEntry) => {
    const open = expanded.has(entry.path);
    const next = new Set(expanded);
    if (open) next.delete(entry.path);
    else {
      next.add(entry.path);
      if (!dirs[entry.path]) void list(entry.path);
    }
    setExpanded(next);
  };

  const clickRow = (e: MouseEvent, entry: FsEntry) => {
    if (e.ctrlKey || e.metaKey) {
      const next = new Set(selected);
      if (next.has(entry.path)) next.delete(entry.path);
      else next.add(entry.path);
      setSelected(next);
      return;
    }
    setSelected(new Set());
    if (entry.isDir) toggleFolder(entry);
    else onPreviewFile(entry.path);
  };

  const copy = async (text: string) => {
    try {
      await clipboardSetText(text);
      if (mounted.current) flashCopied();
    } catch (err) {
      window.alert(errorText(err));
    }
  };

  const openMenu = (e: MouseEvent, entry: FsEntry | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, entry });
  };

  const confirmEdit = async () => {
    if (!edit || !edit.name.trim()) return;
    const e = edit;
    try {
      if (e.kind === 'rename') await fsRename(e.path, e.name);
      else await fsCreate(joinChild(e.path, e.name.trim()), e.kind === 'new-dir');
    } catch (err) {
      window.alert(errorText(err));
      return;
    }
    if (!mounted.current) return;
    setEdit(null);
    refresh();
  };

  const runDelete = async (paths: string[]) => {
    setDeleting(null);
    for (const p of paths) {
      try {
        await fsDelete(p);
      } catch (err) {
        window.alert(errorText(err));
        break;
      }
    }
    if (!mounted.current) return;
    setSelected(new Set());
    refresh();
  };

  const q = filter.trim().toLowerCase();
  const visible = (entries: FsEntry[]) => (q ? entries.filter((e) => e.isDir || e.name.toLowerCase().includes(q)) : entries);
  const activeKey = activeFile ? pathKey(activeFile) : null;

  const rows = (folder: string, level: number): JSX.Element[] => {
    const entries = visible(dirs[folder] ?? []);
    const out: JSX.Element[] = [];
    for (const entry of entries) {
      const open = entry.isDir && expanded.has(entry.path);
      const classes = ['ft-row'];
      if (selected.has(entry.path)) classes.push('selected');
      if (!entry.isDir && activeKey === pathKey(entry.path)) classes.push('active');
      out.push(
        <div
          key={entry.path}
          className={classes.join(' ')}
          style={{ paddingLeft: 8 + 14 * level }}
          role="treeitem"
          aria-selected={selected.has(entry.path)}
          aria-expanded={entry.isDir ? open : undefined}
          data-path={entry.path}
          title={entry.path}
          onClick={(e) => clickRow(e, entry)}
          onDoubleClick={() => !entry.isDir && onInsertPath?.(quotePath(entry.path))}
          onContextMenu={(e) => openMenu(e, entry)}
        >
          <span aria-hidden="true" style={{ color: entry.isDir ? 'var(--text-dim)' : fileColor(entry.name), width: 14 }}>
            {entry.isDir ? (open ? '▾' : '▸') : '•'}
          </span>
          <span className="ft-name">{entry.name}</span>
          {!entry.isDir && onInsertPath && (
            <button
              type="button"
              className="btn ghost small ft-at"
              title="引用路径到当前会话"
              aria-label="引用路径到当前会话"
              onClick={(e) => {
                e.stopPropagation();
                onInsertPath(quotePath(entry.path));
              }}
            >
              @
            </button>
          )}
        </div>,
      );
      if (open) {
        if (loading.has(entry.path) && !dirs[entry.path]) {
          out.push(
            <div key={`${entry.path}:loading`} className="ft-row pg-note" style={{ paddingLeft: 8 + 14 * (level + 1) }}>
              加载中…
            </div>,
          );
        } else out.push(...rows(entry.path, level + 1));
      }
    }
    return out;
  };

  const rootEntries = dirs[projectPath];
  const rootRows = rows(projectPath, 0);
  const selection = [...selected];

  const menuItems = (): [string, () => void][] => {
    if (!menu) return [];
    const entry = menu.entry;
    if (!entry)
      return [
        ['新建文件', () => setEdit({ kind: 'new-file', path: projectPath, name: '' })],
        ['新建文件夹', () => setEdit({ kind: 'new-dir', path: projectPath, name: '' })],
      ];
    if (selected.has(entry.path) && selected.size > 1) {
      const n = selection.length;
      const items: [string, () => void][] = [];
      if (onInsertPath) items.push([`在终端中引用 ${n} 项`, () => onInsertPath(selection.map(quotePath).join(' '))]);
      items.push([`复制 ${n} 个绝对路径`, () => void copy(selection.join('\n'))]);
      items.push([`删除 ${n} 项（回收站）`, () => setDeleting(selection)]);
      return items;
    }
    const items: [string, () => void][] = [
      ['复制绝对路径', () => void copy(entry.path)],
      [
        '复制相对路径',
        () =>
          void relativePath(projectPath, entry.path).then(
            (rel) => copy(rel),
            (err) => window.alert(errorText(err)),
          ),
      ],
      [
        '打开所在目录',
        () => void revealInExplorer(entry.path).catch((err) => window.alert(`打开所在目录失败：${errorText(err)}`)),
      ],
    ];
    if (onInsertPath) items.push(['在终端中引用', () => onInsertPath(quotePath(entry.path))]);
    if (entry.isDir) {
      items.push(['新建文件', () => setEdit({ kind: 'new-file', path: entry.path, name: '' })]);
      items.push(['新建文件夹', () => setEdit({ kind: 'new-dir', path: entry.path, name: '' })]);
    }
    items.push(['重命名', () => setEdit({ kind: 'rename', path: entry.path, name: entry.name })]);
    items.push(['删除（回收站）', () => setDeleting([entry.path])]);
    return items;
  };

  return (
    <div className="ft-root" data-testid="file-tree">
      <div className="ft-toolbar">
        {projects && onSelectProject && projects.length > 1 ? (
          <select className="select" title="切换文件树所属项目" aria-label="切换文件树所属项目" value={projectPath} onChange={(e) => onSelectProject(e.target.value)}>
            {projects.map((p) => (
              <option key={p.path} value={p.path}>
                {p.name || p.path}
              </option>
            ))}
          </select>
        ) : (
          <span className="ft-name" title={projectPath}>
            {baseName(projectPath)}
          </span>
        )}
        {selection.length > 1 && <span className="pg-note">{`已选 ${selection.length} 项`}</span>}
        {copied && <span className="pg-note">已复制</span>}
        <span className="pg-spacer" />
        <button type="button" className="btn ghost small" title="在根目录新建文件" aria-label="在根目录新建文件" onClick={() => setEdit({ kind: 'new-file', path: projectPath, name: '' })}>
          +
        </button>
        <button type="button" className="btn ghost small" title="刷新文件树" aria-label="刷新文件树" onClick={refresh}>
          ↻
        </button>
      </div>
      <div className="ft-filter">
        <input className="input" placeholder="过滤文件名…" aria-label="过滤文件名…" value={filter} onChange={(e) => setFilter(e.target.value)} />
        {filter && (
          <button type="button" className="btn ghost small" title="清空过滤" aria-label="清空过滤" onClick={() => setFilter('')}>
            ×
          </button>
        )}
      </div>
      <div className="ft-list" role="tree" onContextMenu={(e) => openMenu(e, null)}>
        {rootEntries === undefined ? (
          <p className="pg-note">加载中…</p>
        ) : rootRows.length === 0 ? (
          <p className="pg-note">{q ? '无匹配文件' : '目录为空'}</p>
        ) : (
          rootRows
        )}
      </div>
      {menu && (
        <div className="ft-menu" role="menu" style={{ left: menu.x, top: menu.y }} onClick={(e) => e.stopPropagation()}>
          {menuItems().map(([label, run]) => (
            <button
              key={label}
              type="button"
              role="menuitem"
              onClick={() => {
                setMenu(null);
                run();
              }}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {edit && (
        <Dialog
          title={EDIT_TITLES[edit.kind]}
          width={420}
          onClose={() => setEdit(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setEdit(null)}>
                取消
              </button>
              <button type="button" className="btn primary" disabled={!edit.name.trim()} onClick={() => void confirmEdit()}>
                确定
              </button>
            </>
          }
        >
          <input
            className="input"
            aria-label="名称"
            autoFocus
            style={{ width: '100%' }}
            value={edit.name}
            onChange={(e) => setEdit({ ...edit, name: e.target.value })}
            onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void confirmEdit()}
          />
        </Dialog>
      )}
      {deleting && (
        <ConfirmDialog
          title="删除"
          message={deleteMessage(deleting)}
          confirmText="移入回收站"
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => void runDelete(deleting)}
        />
      )}
    </div>
  );
}

export default FileTree;
