// The execution engines on the settings page: which are installed, the
// default engine globally and per project, and manual executable paths.
import { useEffect, useRef, useState } from 'react';
import { cliEngines, cliSetPath } from '../api/commands';
import { errorText } from '../api/errors';
import type { CliEngine, Engine } from '../api/types';
import { readStoredEngine, writeDefaultEngine } from '../storage/local';
import { ENGINE_LABELS, ENGINES } from '../model/launch';
import { MessageSlot } from '../ui/common';

export interface CliEngineSettingsProps {
  projects: { path: string; name: string }[];
  agyPath: string;
}

// The locator's label of a path stored with cli_set_path.
const MANUAL_LABEL = '手动指定';

function engineState(entry: CliEngine | undefined, detecting: boolean): string {
  if (detecting) return '检测中…';
  if (!entry) return '状态未知';
  return entry.available ? '可用' : '不可用';
}

export function CliEngineSettings({ projects, agyPath }: CliEngineSettingsProps) {
  const [engines, setEngines] = useState<CliEngine[]>([]);
  const [detecting, setDetecting] = useState(false);
  const [detectError, setDetectError] = useState('');
  const [globalChoice, setGlobalChoice] = useState<Engine | ''>(() => readStoredEngine(null) ?? 'agy');
  const [project, setProject] = useState(projects[0]?.path ?? '');
  const [projectChoice, setProjectChoice] = useState<Engine | ''>('');
  // What the last save of a default reported, in the row of its button.
  const [saved, setSaved] = useState<{ row: 'global' | 'project'; text: string } | null>(null);
  const [paths, setPaths] = useState<Record<string, string>>({});
  const [pathResult, setPathResult] = useState<Record<string, string>>({});
  const request = useRef(0);

  const detect = async () => {
    const mine = ++request.current;
    setDetecting(true);
    setDetectError('');
    try {
      const list = await cliEngines();
      if (mine === request.current) {
        setEngines(list);
        // A stored manual path shows in its input until the user edits it.
        setPaths((p) => {
          const next = { ...p };
          for (const e of list)
            if (e.id !== 'agy' && !(e.id in next) && e.path && e.detail.startsWith(MANUAL_LABEL)) next[e.id] = e.path;
          return next;
        });
      }
    } catch (e) {
      if (mine === request.current) setDetectError(errorText(e));
    } finally {
      if (mine === request.current) setDetecting(false);
    }
  };

  useEffect(() => {
    void detect();
  }, [agyPath]);

  useEffect(() => {
    if (!projects.some((p) => p.path === project)) setProject(projects[0]?.path ?? '');
  }, [projects, project]);

  useEffect(() => {
    setProjectChoice(project ? (readStoredEngine(project) ?? '') : '');
  }, [project]);

  const saveDefault = (path: string | null, value: Engine | '') => {
    const row = path === null ? 'global' : 'project';
    try {
      writeDefaultEngine(path, value);
      setSaved({ row, text: '已保存' });
    } catch (e) {
      setSaved({ row, text: `保存失败：${errorText(e)}` });
    }
  };
  const savedLine = (row: 'global' | 'project') => (
    <MessageSlot text={saved?.row === row ? saved.text : ''} className="pg-row-sub fit" testId={`cli-default-${row}-saved`} />
  );

  const setPath = async (id: 'codex' | 'claude', path: string) => {
    try {
      await cliSetPath(id, path);
      setPathResult((r) => ({ ...r, [id]: path ? '路径已保存' : '已恢复自动检测' }));
      if (!path) setPaths((p) => ({ ...p, [id]: '' }));
    } catch (e) {
      setPathResult((r) => ({ ...r, [id]: `保存失败：${errorText(e)}` }));
    }
    void detect();
  };

  const globalLabel = ENGINE_LABELS[(readStoredEngine(null) ?? 'agy') as Engine];
  const choice = (value: Engine | '', onChange: (v: Engine | '') => void, follow: boolean, label: string) => (
    <select className="input" aria-label={label} value={value} onChange={(e) => onChange(e.target.value as Engine | '')}>
      {follow && <option value="">{`跟随全局（${globalLabel}）`}</option>}
      {ENGINES.map((id) => (
        <option key={id} value={id}>
          {ENGINE_LABELS[id]}
        </option>
      ))}
    </select>
  );

  return (
    <div className="cli-engines" data-testid="cli-engine-settings">
      <div className="pg-row">
        <div>
          <div className="pg-row-label">执行引擎管理</div>
          <MessageSlot text={detectError && `检测失败：${detectError}`} tone="danger" className="pg-row-sub fit" />
        </div>
        <button type="button" className="btn small" disabled={detecting} onClick={() => void detect()}>
          {detecting ? '检测中…' : '重新检测'}
        </button>
      </div>
      <div className="pg-row">
        <div>
          <div className="pg-row-label">全局默认</div>
          <div className="pg-row-sub">仅影响新建会话，可在启动前临时切换</div>
          {savedLine('global')}
        </div>
        <span>
          {choice(globalChoice, setGlobalChoice, false, '全局默认')}
          <button type="button" className="btn small" onClick={() => saveDefault(null, globalChoice)}>
            保存
          </button>
        </span>
      </div>
      {projects.length > 0 && (
        <div className="pg-row">
          <div>
            <div className="pg-row-label">项目默认</div>
            <div className="pg-row-sub">{project}</div>
            {savedLine('project')}
          </div>
          <span>
            <select className="input" aria-label="选择项目" value={project} onChange={(e) => setProject(e.target.value)}>
              {projects.map((p) => (
                <option key={p.path} value={p.path}>{`${p.name} · ${p.path}`}</option>
              ))}
            </select>
            {choice(projectChoice, setProjectChoice, true, '项目默认')}
            <button type="button" className="btn small" disabled={!project} onClick={() => saveDefault(project, projectChoice)}>
              保存
            </button>
          </span>
        </div>
      )}
      {ENGINES.map((id) => {
        const entry = engines.find((e) => e.id === id);
        const name = entry?.name || ENGINE_LABELS[id];
        const version = entry?.version ? ` ${entry.version}` : '';
        const label = `${name} · ${engineState(entry, detecting)}${version}`;
        // Three lines below whether the engine is found or not, so the row never grows.
        const shown = [entry?.path, entry?.detail, id === 'agy' ? '可在下方修改 agy 可执行文件。' : pathResult[id]].filter(Boolean);
        const lines = Array.from({ length: 3 }, (_, i) => shown[i] ?? '');
        return (
          <div className="pg-row slotted" key={id} data-testid={`cli-engine-${id}`}>
            <div className="pg-row-text">
              <div className="pg-row-label pg-slot" title={label}>
                {label}
              </div>
            </div>
            {id !== 'agy' && (
              <span className="pg-row-control">
                <input
                  className="input"
                  aria-label={`${ENGINE_LABELS[id]} 路径`}
                  placeholder="可执行文件完整路径"
                  value={paths[id] ?? ''}
                  onChange={(e) => setPaths((p) => ({ ...p, [id]: e.target.value }))}
                />
                <button type="button" className="btn small" disabled={!(paths[id] ?? '').trim()} onClick={() => void setPath(id, (paths[id] ?? '').trim())}>
                  保存路径
                </button>
                <button type="button" className="btn small" onClick={() => void setPath(id, '')}>
                  恢复自动检测
                </button>
              </span>
            )}
            {lines.map((line, i) => (
              <div key={i} className="pg-row-sub pg-slot" title={line || undefined}>
                {line}
              </div>
            ))}
          </div>
        );
      })}
    </div>
  );
}
