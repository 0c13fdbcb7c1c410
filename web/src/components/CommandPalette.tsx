// The command palette: commands, tabs, files of the shown project and
// recent sessions, ranked by a fuzzy score and run with the keyboard.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { listAllFiles, listSessions } from '../api/commands';
import type { ProjectEntry } from '../api/types';
import type { CommandPaletteEntryProps } from './pageProps';
import { KIND_HEADINGS, KIND_TAGS, projectFilePath, rankPalette, recentSessions, type PaletteCommand, type PaletteItem, type RecentSession } from '../model/palette';
import type { SessionTab } from '../model/tabs';
import { isComposingKey } from '../ui/Dialog';

const FILE_CACHE_MS = 60000;
const fileCache = new Map<string, { at: number; files: string[] }>();

async function projectFiles(project: string): Promise<string[]> {
  const hit = fileCache.get(project);
  if (hit && Date.now() - hit.at < FILE_CACHE_MS) return hit.files;
  try {
    const files = await listAllFiles(project);
    fileCache.set(project, { at: Date.now(), files });
    return files;
  } catch {
    return [];
  }
}

export interface CommandPaletteProps {
  tabs: SessionTab[];
  projects: ProjectEntry[];
  shownProject: string | null;
  projectName: (path: string) => string;
  commands: PaletteCommand[];
  onJumpToTab: (tabId: string) => void;
  onOpenFile: (project: string, rel: string) => void;
  onResumeSession: (s: RecentSession) => void;
  onPreviewSession: (s: RecentSession) => void;
  onClose: () => void;
}

export function CommandPalette(props: CommandPaletteProps) {
  const { tabs, projects, shownProject, projectName, commands, onClose } = props;
  const [query, setQuery] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [sessions, setSessions] = useState<RecentSession[]>([]);
  const [selectedKey, setSelectedKey] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(typeof document !== 'undefined' ? document.activeElement : null);

  useEffect(() => {
    let alive = true;
    if (shownProject) void projectFiles(shownProject).then((f) => alive && setFiles(f));
    void Promise.all(
      projects.map((p) =>
        listSessions(p.path).then(
          (rows) => rows.map((r) => ({ projectPath: p.path, sessionId: r.id, title: r.title, resumable: r.resumable, mtime: r.mtime })),
          () => [] as RecentSession[],
        ),
      ),
    ).then((lists) => alive && setSessions(recentSessions(lists)));
    const back = opener.current;
    return () => {
      alive = false;
      if (back instanceof HTMLElement && back.isConnected) back.focus({ preventScroll: true });
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const items = rankPalette({ commands, tabs, files, sessions, projectName }, query);
  const selected = items.find((i) => i.key === selectedKey) ?? items[0] ?? null;

  useLayoutEffect(() => {
    listRef.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [selected?.key]);

  const run = (item: PaletteItem) => {
    onClose();
    if (item.kind === 'command') item.command.run();
    else if (item.kind === 'tab') props.onJumpToTab(item.tab.id);
    else if (item.kind === 'file' && shownProject) props.onOpenFile(shownProject, item.path);
    else if (item.kind === 'session') (item.session.resumable ? props.onResumeSession : props.onPreviewSession)(item.session);
  };

  const move = (delta: number) => {
    if (items.length === 0) return;
    const at = selected ? items.indexOf(selected) : -1;
    setSelectedKey(items[(at + delta + items.length) % items.length].key);
  };

  return (
    <div className="palette" data-testid="command-palette">
      <input
        className="input palette-input"
        autoFocus
        aria-label="命令面板搜索"
        placeholder="搜索会话、文件、历史记录，或输入 > 执行工作台命令…"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setSelectedKey(null);
        }}
        onKeyDown={(e) => {
          if (isComposingKey(e.nativeEvent)) return;
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            move(1);
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            move(-1);
          } else if (e.key === 'Enter' && selected) {
            e.preventDefault();
            run(selected);
          }
        }}
      />
      <div className="palette-list" ref={listRef} role="listbox" aria-label="命令面板结果">
        {items.length === 0 && <p className="pg-empty">无匹配项</p>}
        {items.map((item, i) => (
          <div key={item.key}>
            {(i === 0 || items[i - 1].kind !== item.kind) && <div className="menu-heading">{KIND_HEADINGS[item.kind]}</div>}
            <div
              role="option"
              aria-selected={selected?.key === item.key}
              className={selected?.key === item.key ? 'palette-row on' : 'palette-row'}
              onMouseMove={() => selected?.key !== item.key && setSelectedKey(item.key)}
              onClick={() => run(item)}
            >
              <span className="pg-badge">{KIND_TAGS[item.kind]}</span>
              <span className="palette-label">{marked(item.label, item.positions)}</span>
              <span className="pg-note">{item.detail}</span>
              {item.kind === 'command' && item.shortcut && <span className="kbd">{item.shortcut}</span>}
            </div>
          </div>
        ))}
      </div>
      <div className="palette-footer pg-note">
        <span>
          <span className="kbd">↑</span>
          <span className="kbd">↓</span> 选择
        </span>
        <span>
          <span className="kbd">Enter</span> 执行
        </span>
        <span>
          <span className="kbd">&gt;</span> 仅搜命令
        </span>
        <span>
          <span className="kbd">Esc</span> 关闭
        </span>
        <span className="pg-spacer" />
        <span>{`${items.length} 项`}</span>
      </div>
    </div>
  );
}

function marked(label: string, positions: number[] | undefined) {
  if (!positions?.length) return label;
  const set = new Set(positions);
  return label.split('').map((ch, i) => (set.has(i) ? <mark key={i}>{ch}</mark> : <span key={i}>{ch}</span>));
}

export function CommandPaletteEntry({ model, commands, onClose }: CommandPaletteEntryProps) {
  return (
    <CommandPalette
      tabs={model.tabs}
      projects={model.config?.projects ?? []}
      shownProject={model.view.kind === 'project' ? model.view.path : null}
      projectName={(p) => model.projectName(p)}
      commands={commands}
      onJumpToTab={(id) => model.jumpToTab(id)}
      onOpenFile={(project, rel) => model.openFilePreview(project, projectFilePath(project, rel))}
      onResumeSession={(s) => model.setResumeFor(s.projectPath, s.sessionId, s.title)}
      onPreviewSession={(s) => model.openDialog('record', { projectPath: s.projectPath, sessionId: s.sessionId, title: s.title })}
      onClose={onClose}
    />
  );
}
