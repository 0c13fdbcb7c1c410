// The files coding sessions produced, from the artifact index: refresh,
// search and filters, pages, a preview with stored snapshots and their
// comparison, favourites, and the way back to the source session.
import { useEffect, useRef, useState } from 'react';
import { artifactAction, artifactCancel, artifactFavorite, artifactOpen, artifactRefresh, artifactSearch } from '../api/commands';
import { errorText } from '../api/errors';
import type { FileContentPreview, ProjectEntry } from '../api/types';
import { MessageSlot } from '../ui/common';
import type { ModelPageProps } from './pageProps';
import {
  compareSnapshots,
  grouped,
  pageCount,
  pageOf,
  shownHits,
  snapshotLabel,
  targetOf,
  trustedPath,
  type ArtifactHit,
} from '../model/records';

export interface ArtifactCenterProps {
  projects: ProjectEntry[];
  onJump: (project: string, session: string) => void;
  onReference: (project: string, path: string) => void;
}

interface Opened {
  preview?: FileContentPreview | null;
  versions: { captured: number; body: string }[];
  path: string;
}

const KINDS: [string, string][] = [
  ['', '全部类型'],
  ['markdown', 'Markdown'],
  ['text', '文本及其他'],
  ['image', '图片'],
];

export function ArtifactCenter({ projects, onJump, onReference }: ArtifactCenterProps) {
  const [query, setQuery] = useState('');
  const [project, setProject] = useState('');
  const [kind, setKind] = useState('');
  const [favorites, setFavorites] = useState(false);
  const [scratch, setScratch] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const [counter, setCounter] = useState(0);
  const [hits, setHits] = useState<ArtifactHit[]>([]);
  const [page, setPage] = useState(0);
  const [chosen, setChosen] = useState<number | null>(null);
  const searchId = useRef(0);
  const paths = projects.map((p) => p.path);
  const pathKey = paths.join('\u0000');

  const running = useRef(0);
  const refreshSeq = useRef(0);
  const refresh = async () => {
    // A refresh still running stops first; the cancel must land before the new one starts.
    if (running.current > 0) await artifactCancel().catch(() => {});
    running.current++;
    const n = ++refreshSeq.current;
    setRefreshing(true);
    setStatus('');
    setError('');
    // Only the newest refresh tells how it ended: one it cut short answers false.
    try {
      const done = await artifactRefresh(scratch);
      if (!done && n === refreshSeq.current) setStatus('刷新已中断，保留已完成的部分');
    } catch (err) {
      if (n === refreshSeq.current) setError(errorText(err));
    }
    running.current--;
    setRefreshing(running.current > 0);
    setCounter((c) => c + 1);
  };
  useEffect(() => {
    void refresh();
    return () => {
      artifactCancel().catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scratch, pathKey]);

  useEffect(() => {
    const id = ++searchId.current;
    const timer = setTimeout(async () => {
      try {
        const reply = (await artifactSearch(query, paths.includes(project) ? project : '', kind, scratch, favorites)) as ArtifactHit[];
        if (id !== searchId.current) return;
        setHits(reply);
        setPage(0);
      } catch (err) {
        if (id !== searchId.current) return;
        setStatus(errorText(err));
        setHits([]);
      }
    }, 180);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, project, kind, scratch, favorites, counter, pathKey]);

  const shown = shownHits(hits, { projects: paths, project, kind, scratch, favorites });
  const pages = pageCount(shown.length);
  const current = Math.min(page, pages - 1);
  const onPage = pageOf(shown, current);
  const selected = onPage.find((h) => h.id === chosen) ?? onPage[0] ?? null;
  const name = (path: string) => projects.find((p) => p.path === path)?.name || path;

  const toggleFavorite = async (hit: ArtifactHit) => {
    try {
      await artifactFavorite(Number(hit.id), targetOf(hit), !hit.favorite);
      const next = hits.map((h) => (h.id === hit.id ? { ...h, favorite: !hit.favorite } : h));
      setHits(next);
      if (favorites && onPage.length === 1 && current > 0) setPage(current - 1);
    } catch (err) {
      setError(errorText(err));
      setCounter((c) => c + 1);
    }
  };

  return (
    <section className="artifact-center" data-testid="artifact-center">
      <div className="pg-toolbar">
        <input className="input" aria-label="搜索产物" placeholder="搜索文件名、摘要、正文或会话 ID…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <select className="select" aria-label="筛选项目" value={project} onChange={(e) => setProject(e.target.value)}>
          <option value="">全部项目</option>
          {projects.map((p) => (
            <option key={p.path} value={p.path} title={p.path}>
              {p.name || p.path}
            </option>
          ))}
        </select>
        <select className="select" aria-label="筛选类型" value={kind} onChange={(e) => setKind(e.target.value)}>
          {KINDS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <label>
          <input type="checkbox" checked={favorites} onChange={(e) => setFavorites(e.target.checked)} />
          只看收藏
        </label>
        <label>
          <input type="checkbox" checked={scratch} onChange={(e) => setScratch(e.target.checked)} />
          含临时文件
        </label>
        {refreshing ? (
          <button type="button" className="btn small" onClick={() => artifactCancel().catch((err) => setStatus(errorText(err)))}>
            停止刷新
          </button>
        ) : (
          <button type="button" className="btn small" onClick={() => void refresh()}>
            增量刷新
          </button>
        )}
      </div>
      <p className={error ? 'pg-error' : 'pg-note'} role="status">
        {refreshing
          ? '正在更新本地索引…'
          : error || status || `${shown.length} 项 · 从首次刷新起，每个不超过 256 KiB 的文本文件保留最近 5 份不同快照，较大文件只索引元数据。`}
      </p>
      <div className="artifact-layout">
        <div className="artifact-list">
          {onPage.length === 0 ? (
            <p className="pg-empty">{refreshing ? '正在扫描已登记项目…' : '暂无匹配产物'}</p>
          ) : (
            <ul data-testid="artifact-list">
              {onPage.map((h) => (
                <li key={String(h.id)} className={selected?.id === h.id ? 'artifact-row on' : 'artifact-row'}>
                  <button type="button" className="link artifact-pick" title={[h.project, h.session, h.rel].join(' / ')} onClick={() => setChosen(h.id)}>
                    <span className="artifact-rel">{h.rel}</span>
                    <span className="pg-note">
                      {name(h.project)}
                      {h.missing && ' 原文件已删除'}
                      {' · '}
                      {new Date(h.updated).toLocaleString()}
                    </span>
                  </button>
                  <button type="button" className={h.favorite ? 'btn small on' : 'btn small'} onClick={() => void toggleFavorite(h)}>
                    {h.favorite ? '已收藏' : '收藏'}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {shown.length > 80 && (
            <div className="pg-toolbar">
              <button type="button" className="btn small" disabled={current === 0} onClick={() => setPage(current - 1)}>
                上一页
              </button>
              <span>{`${current + 1} / ${pages}`}</span>
              <button type="button" className="btn small" disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>
                下一页
              </button>
            </div>
          )}
        </div>
        <div className="artifact-preview">
          {selected ? (
            <ArtifactPreview
              key={`${String(selected.id)}:${counter}:${selected.missing}`}
              hit={selected}
              onJump={onJump}
              onReference={onReference}
            />
          ) : (
            <p className="pg-empty">{refreshing ? '正在扫描已登记项目' : '没有匹配的产物'}</p>
          )}
        </div>
      </div>
    </section>
  );
}

interface PreviewProps {
  hit: ArtifactHit;
  onJump: (project: string, session: string) => void;
  onReference: (project: string, path: string) => void;
}

function ArtifactPreview({ hit, onJump, onReference }: PreviewProps) {
  const [opened, setOpened] = useState<Opened | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [comparing, setComparing] = useState(false);
  const [snapshot, setSnapshot] = useState(0);
  const [base, setBase] = useState(1);
  const [later, setLater] = useState(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    artifactOpen(Number(hit.id), targetOf(hit)).then(
      (r) => alive.current && setOpened(r as Opened),
      (err) => alive.current && setError(errorText(err)),
    );
    return () => {
      alive.current = false;
    };
  }, [hit]);

  const trusted = !!opened && trustedPath(hit, opened.path);
  const act = async (action: 'jump' | 'reveal' | 'copy' | 'reference') => {
    if (busy) return;
    setBusy(true);
    setNote('');
    try {
      const reply = await artifactAction(Number(hit.id), targetOf(hit), action, opened?.path ?? null);
      if (!alive.current) return;
      if (action === 'jump') onJump(hit.project, hit.session);
      else if (action === 'copy') setNote('已复制路径');
      else if (action === 'reference') {
        if (reply !== opened?.path || !trustedPath(hit, reply)) throw new Error('产物路径不匹配，请刷新');
        onReference(hit.project, reply);
      }
    } catch (err) {
      if (alive.current) setNote(errorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  if (error) return <p className="pg-error">{error}</p>;
  if (!opened) return <p className="pg-note">正在核验来源并读取产物…</p>;
  const versions = opened.versions ?? [];
  const preview = opened.preview;
  const options = versions.map((v, i) => (
    <option key={i} value={i}>
      {snapshotLabel(v.captured, i)}
    </option>
  ));

  let content;
  if (comparing && versions.length > 1) {
    const d = compareSnapshots(versions[base]?.body ?? '', versions[later]?.body ?? '');
    content = (
      <div>
        <div className="pg-toolbar">
          <select className="select small" aria-label="基准版本" value={base} onChange={(e) => setBase(Number(e.target.value))}>
            {options}
          </select>
          <select className="select small" aria-label="比较版本" value={later} onChange={(e) => setLater(Number(e.target.value))}>
            {options}
          </select>
        </div>
        {d.same ? (
          <p className="pg-note">两份内容相同</p>
        ) : (
          <>
            <p className="pg-note">{`从第 ${d.from} 行起的变化范围，已省略相同首尾`}</p>
            <div className="artifact-compare">
              <pre>{d.before.join('\n')}</pre>
              <pre data-later="true">{d.after.join('\n')}</pre>
            </div>
          </>
        )}
      </div>
    );
  } else if (!preview) {
    content = (
      <>
        <p className="pg-note">{`原文件已删除，${versions.length ? '以下为历史快照。' : '没有可用快照。'}`}</p>
        {versions.length > 0 && (
          <>
            <select className="select small" aria-label="历史快照" value={snapshot} onChange={(e) => setSnapshot(Number(e.target.value))}>
              {options}
            </select>
            <pre className="artifact-text">{versions[snapshot]?.body}</pre>
          </>
        )}
      </>
    );
  } else if (preview.kind === 'image') {
    content = <img className="artifact-image" alt={hit.rel} src={`data:${preview.mime};base64,${preview.content}`} />;
  } else if (preview.kind === 'binary') {
    content = <p className="pg-note">二进制文件不支持预览</p>;
  } else if (preview.kind === 'toolarge') {
    content = <p className="pg-note">文件超过预览大小上限</p>;
  } else {
    content = <pre className="artifact-text">{preview.content}</pre>;
  }

  return (
    <div data-testid="artifact-preview">
      <div className="pg-toolbar">
        <strong>{hit.rel}</strong>
        <span className="pg-spacer" />
        <button type="button" className="btn small" disabled={busy} onClick={() => void act('jump')}>
          回到来源会话
        </button>
        <button type="button" className="btn small" disabled={busy || !trusted} onClick={() => void act('reveal')}>
          打开所在目录
        </button>
        <button type="button" className="btn small" disabled={busy || !trusted} onClick={() => void act('copy')}>
          复制路径
        </button>
        <button type="button" className="btn small" disabled={busy || !trusted} onClick={() => void act('reference')}>
          引用到同项目会话
        </button>
        {versions.length > 1 && (
          <button type="button" className="btn small" onClick={() => setComparing((v) => !v)}>
            {comparing ? (preview ? '查看当前文件' : '查看快照') : `比较版本（${versions.length}）`}
          </button>
        )}
      </div>
      <p className="pg-note">{`${hit.project} / ${hit.session}`}</p>
      <p className="pg-note">{`${new Date(hit.updated).toLocaleString()} · ${grouped(hit.size)} 字节`}</p>
      {hit.summary && <p>{hit.summary}</p>}
      <MessageSlot text={note} className="pg-note" />
      {content}
    </div>
  );
}

export function ArtifactCenterEntry({ model }: ModelPageProps) {
  return (
    <ArtifactCenter
      projects={model.config?.projects ?? []}
      onJump={(project, session) => model.jumpToSession(project, session, '产物来源会话')}
      onReference={(projectPath, path) => model.openDialog('reference', { projectPath, path })}
    />
  );
}
