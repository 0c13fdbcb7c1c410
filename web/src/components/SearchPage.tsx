// Full-text search over every conversation of the registered projects,
// with the slower scan as fallback; a hit previews or resumes its session.
import { useEffect, useRef, useState } from 'react';
import { searchSessions, vaultSearch, vaultStats } from '../api/commands';
import type { ShellModel } from '../model/model';
import { displayTitle, fallbackGroups, groupRows, highlight, roleLabel, searchTime, type SearchGroup, type SearchRow } from '../model/records';
import { SessionRecordDialog } from './SessionRecordDialog';

export interface SearchPageProps {
  model: ShellModel;
}

export function SearchPage({ model }: SearchPageProps) {
  const config = model.config;
  const projects = config?.projects ?? [];
  const [stats, setStats] = useState<[number, number] | null>(null);
  const [query, setQuery] = useState('');
  const [project, setProject] = useState('');
  const [groups, setGroups] = useState<SearchGroup[]>([]);
  const [searching, setSearching] = useState(false);
  const [fallback, setFallback] = useState(false);
  const [record, setRecord] = useState<SearchGroup | null>(null);
  const searchId = useRef(0);

  useEffect(() => {
    vaultStats().then(setStats, () => setStats(null));
  }, []);

  const q = query.trim();
  // A filter on a project that was removed meanwhile searches every project, as the select then shows.
  const filter = projects.some((p) => p.path === project) ? project : '';
  useEffect(() => {
    const id = ++searchId.current;
    if (!q) {
      setGroups([]);
      setSearching(false);
      setFallback(false);
      return;
    }
    setSearching(true);
    const timer = setTimeout(async () => {
      let next: SearchGroup[] = [];
      let fell = false;
      try {
        next = groupRows((await vaultSearch(filter || null, q)) as SearchRow[]);
      } catch {
        fell = true;
        try {
          next = fallbackGroups((await searchSessions(filter || null, q)) as SearchRow[]);
        } catch {
          next = [];
        }
      }
      if (id !== searchId.current) return;
      setGroups(next);
      setFallback(fell);
      setSearching(false);
    }, 300);
    return () => clearTimeout(timer);
  }, [q, filter]);

  const name = (path: string) => projects.find((p) => p.path === path)?.name || path;
  const hits = groups.reduce((n, g) => n + g.hits.length, 0);
  const title = (g: SearchGroup) => displayTitle(config?.titleOverrides, g.sessionId, g.title);

  return (
    <section className="search-page" data-testid="search-page">
      <h2>搜索会话</h2>
      <p className="pg-note">
        全文索引检索全部会话记录（用户提问、Antigravity 回复、工具调用与输出），输入即搜
        {stats && ` · 全部项目索引 ${stats[0]} 个会话文件 / ${stats[1]} 条消息`}
        {fallback && <span className="warn">（索引异常，本次为全量扫描回退）</span>}
      </p>
      <div className="pg-toolbar">
        <select className="select" aria-label="筛选项目" value={filter} onChange={(e) => setProject(e.target.value)}>
          <option value="">全部项目</option>
          {projects.map((p) => (
            <option key={p.path} value={p.path} title={p.path}>
              {p.name || p.path}
            </option>
          ))}
        </select>
        <input
          className="input"
          aria-label="搜索内容"
          data-testid="search-input"
          autoFocus
          placeholder="搜索内容（中英文子串均可）"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <span className="pg-note" role="status">
          {q && (searching ? '搜索中…' : `${groups.length} 个会话 · ${hits} 条命中`)}
        </span>
      </div>
      {q && !searching && groups.length === 0 && <p className="pg-empty">没有命中</p>}
      <ul className="search-results" data-testid="search-results">
        {groups.map((g) => (
          <li key={`${g.projectPath}\u0000${g.sessionId}`} className="search-group">
            <div className="pg-toolbar">
              <strong>{title(g)}</strong>
              <span className="badge">{name(g.projectPath)}</span>
              {!g.resumable && (
                <span className="badge" title="来自桌面 IDE 会话库，仅支持只读预览">
                  桌面 IDE
                </span>
              )}
              <span className="pg-note">{searchTime(g.mtime)}</span>
              <span className="pg-spacer" />
              <button type="button" className="btn small" onClick={() => setRecord(g)}>
                预览
              </button>
              {g.resumable && (
                <button type="button" className="btn small" onClick={() => model.setResumeFor(g.projectPath, g.sessionId, title(g))}>
                  恢复
                </button>
              )}
            </div>
            {g.hits.map((h, i) => (
              <div key={i} className="search-hit">
                {h.role && <span className="pg-badge">{roleLabel(h.role)}</span>}
                <span className="search-snippet">
                  {highlight(h.snippet, q).map((s, j) => (s.mark ? <mark key={j}>{s.text}</mark> : <span key={j}>{s.text}</span>))}
                </span>
                {h.time ? <span className="pg-note">{searchTime(h.time)}</span> : null}
              </div>
            ))}
          </li>
        ))}
      </ul>
      {record && (
        <SessionRecordDialog
          projectPath={record.projectPath}
          sessionId={record.sessionId}
          title={title(record)}
          onPreviewFile={(p) => model.openFilePreview(record.projectPath, p)}
          onSend={record.resumable ? (text, mode) => model.sendFromRecord(record.projectPath, record.sessionId, title(record), text, mode) : undefined}
          onResume={
            record.resumable
              ? () => {
                  setRecord(null);
                  model.setResumeFor(record.projectPath, record.sessionId, title(record));
                }
              : undefined
          }
          onClose={() => setRecord(null)}
        />
      )}
    </section>
  );
}

export const SearchPageEntry = SearchPage;
