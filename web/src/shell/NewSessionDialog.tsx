// Collects the launch options of a new session: engine, expert or manual
// settings, and an optional new git worktree.
import { useEffect, useMemo, useState } from 'react';
import {
  agentsList,
  cliEngines,
  expertsList,
  expertsValidate,
  gitWorktreeList,
  listModels,
  type ExpertPreset,
} from '../api/commands';
import { errorText } from '../api/errors';
import type { CliEngine, Engine, ModelChoice } from '../api/types';
import { openDialog } from '../bridge/framework';
import { Dialog, isConfirmingEnter } from '../ui/Dialog';
import { readDefaultEngine } from '../storage/local';
import {
  defaultWorktreeBranch,
  EFFORT_CHOICES,
  emptyLaunchOptions,
  ENGINE_LABELS,
  ENGINES,
  EXPERT_ARG_PREFIX,
  isOrchestrator,
  MODE_CHOICES,
  type LaunchOptions,
} from '../model/launch';
import { folderKey } from '../model/tabs';

interface AgentEntry {
  scope: 'global' | 'project';
  name: string;
  mainAgent: boolean;
}

export interface NewSessionDialogProps {
  projectPath: string;
  projects: { path: string; name: string }[];
  fixedWorktree?: { path: string; branch: string };
  lockAgy?: boolean;
  onLaunch: (options: LaunchOptions) => Promise<void>;
  onClose: () => void;
}

const CUSTOM_MODEL = '__custom__';

export function engineStatusLine(engine: Engine, report: CliEngine[] | null, detecting: boolean, error: string): { text: string; danger: boolean } {
  if (error) return { text: error, danger: true };
  if (detecting) return { text: '正在检测本机执行引擎…', danger: false };
  const entry = report?.find((e) => e.id === engine);
  if (!entry) return { text: `${ENGINE_LABELS[engine]} 状态未知`, danger: false };
  let text = entry.available ? '可用' : '不可用';
  if (entry.version) text += ` · ${entry.version}`;
  if (entry.detail) text += ` · ${entry.detail}`;
  return { text, danger: !entry.available };
}

export function NewSessionDialog({ projectPath, projects, fixedWorktree, lockAgy, onLaunch, onClose }: NewSessionDialogProps) {
  const [engine, setEngine] = useState<Engine>(() => (lockAgy ? 'agy' : readDefaultEngine(projectPath)));
  const [engines, setEngines] = useState<CliEngine[] | null>(null);
  const [detecting, setDetecting] = useState(true);
  const [detectError, setDetectError] = useState('');
  const [models, setModels] = useState<ModelChoice[] | null>(null);
  const [agents, setAgents] = useState<AgentEntry[]>([]);
  const [experts, setExperts] = useState<ExpertPreset[]>([]);
  const [gitRepo, setGitRepo] = useState(false);
  const [currentBranch, setCurrentBranch] = useState('');
  const [expertId, setExpertId] = useState('');
  const [modelChoice, setModelChoice] = useState('');
  const [customModel, setCustomModel] = useState('');
  const [mode, setMode] = useState('');
  const [effort, setEffort] = useState('');
  const [agent, setAgent] = useState('');
  const [sandbox, setSandbox] = useState(false);
  const [addDirs, setAddDirs] = useState<string[]>([]);
  const [extraArgs, setExtraArgs] = useState('');
  const [useWorktree, setUseWorktree] = useState(false);
  const [branch, setBranch] = useState(() => defaultWorktreeBranch(new Date()));
  const [baseRef, setBaseRef] = useState('');
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    cliEngines().then(
      (r) => live && (setEngines(r), setDetecting(false)),
      (err) => live && (setDetectError(errorText(err)), setDetecting(false)),
    );
    listModels().then(
      (r) => live && setModels(r),
      () => live && setModels([]),
    );
    agentsList(projectPath).then(
      (r) => live && setAgents(((r as AgentEntry[]) ?? []).filter((a) => a.mainAgent)),
      () => {},
    );
    if (!fixedWorktree) {
      expertsList(projectPath).then(
        (r) => live && setExperts(r ?? []),
        (err) => live && setError(errorText(err)),
      );
      gitWorktreeList(projectPath).then(
        (r) => live && (setGitRepo(r.isGitRepo), setCurrentBranch(r.currentBranch)),
        () => live && setGitRepo(false),
      );
    }
    return () => {
      live = false;
    };
  }, [projectPath, fixedWorktree]);

  const external = engine !== 'agy';
  const expert = experts.find((e) => e.id === expertId) ?? null;
  const model = modelChoice === CUSTOM_MODEL ? customModel.trim() : modelChoice;
  const orchestrator = isOrchestrator(model);
  const engineEntry = engines?.find((e) => e.id === engine);
  const status = engineStatusLine(engine, engines, detecting, detectError);
  const launchDisabled = launching || (external && (detecting || !engineEntry?.available));
  const otherProjects = useMemo(() => projects.filter((p) => folderKey(p.path) !== folderKey(projectPath)), [projects, projectPath]);
  const strayDirs = addDirs.filter((d) => !otherProjects.some((p) => folderKey(p.path) === folderKey(d)));

  const title = fixedWorktree
    ? `在 Worktree「${fixedWorktree.branch}」启动会话`
    : external
      ? `新建 ${ENGINE_LABELS[engine]} 终端会话`
      : '新建 Antigravity 会话';

  const worktree = useWorktree && !fixedWorktree ? { enabled: true as const, branch: branch.trim(), baseRef: baseRef.trim() } : undefined;

  const launch = async () => {
    if (launching) return;
    setError('');
    if (external && !detecting && (!engineEntry || !engineEntry.available)) {
      setError(engineEntry?.detail || `${ENGINE_LABELS[engine]} 当前不可用，请先安装或在设置中配置路径。`);
      return;
    }
    if (worktree && !worktree.branch && !(engine === 'agy' && expert)) {
      setError('启用 Git Worktree 隔离时请填写分支名');
      return;
    }
    setLaunching(true);
    try {
      if (external) {
        await onLaunch(emptyLaunchOptions(engine, worktree));
      } else if (expert) {
        await expertsValidate(projectPath, expert);
        await onLaunch({ ...emptyLaunchOptions('agy'), model: expert.model ?? '', extraArgs: `${EXPERT_ARG_PREFIX}${expert.id}:${expert.revision}` });
      } else {
        await onLaunch({
          engine: 'agy',
          worktree,
          model,
          effort: orchestrator ? '' : effort,
          mode,
          sandbox,
          agent,
          addDirs,
          extraArgs,
        });
      }
    } catch (err) {
      setError(errorText(err));
      setLaunching(false);
    }
  };

  const toggleDir = (dir: string) =>
    setAddDirs((list) => (list.some((d) => folderKey(d) === folderKey(dir)) ? list.filter((d) => folderKey(d) !== folderKey(dir)) : [...list, dir]));

  const chooseDir = async () => {
    const chosen = await openDialog({ title: '选择附加工作目录 (--add-dir)', directory: true }).catch(() => null);
    if (typeof chosen !== 'string' || !chosen) return;
    if (folderKey(chosen) === folderKey(projectPath) || addDirs.some((d) => folderKey(d) === folderKey(chosen))) return;
    setAddDirs((list) => [...list, chosen]);
  };

  const worktreeBlock = gitRepo && !fixedWorktree && (
    <div className="form-block">
      <label className="check-row">
        <input type="checkbox" data-testid="new-session-worktree" checked={useWorktree} onChange={(e) => setUseWorktree(e.target.checked)} />
        在独立 Git Worktree 中启动（并行隔离不互相改脏文件）
      </label>
      {useWorktree && (
        <>
          <label className="field">
            <span className="field-label">Worktree 分支名</span>
            <input className="input" data-testid="new-session-branch" value={branch} placeholder="例如 agy/feat-auth" onChange={(e) => setBranch(e.target.value)} />
          </label>
          <label className="field">
            <span className="field-label">{`基线分支/提交（默认 ${currentBranch || 'HEAD'}）`}</span>
            <input className="input" value={baseRef} placeholder={currentBranch || 'HEAD'} onChange={(e) => setBaseRef(e.target.value)} />
          </label>
          {engine === 'agy' && (
            <p className="field-note">将在项目同级目录 .kovra-worktrees/ 下创建隔离工作区，完成后可在改动评审中合回主分支并清理。</p>
          )}
        </>
      )}
    </div>
  );

  return (
    <Dialog
      title={title}
      width={540}
      onClose={() => !launching && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={launching} onClick={onClose}>
            取消
          </button>
          <button type="button" className="btn primary" data-testid="new-session-launch" disabled={launchDisabled} onClick={() => void launch()}>
            {launching ? '准备中…' : '启动'}
          </button>
        </>
      }
    >
      <div className="new-session-form" data-testid="new-session-dialog">
        <label className="field">
          <span className="field-label">执行引擎</span>
          <select
            className="select"
            data-testid="new-session-engine"
            value={engine}
            disabled={lockAgy}
            onChange={(e) => setEngine(e.target.value as Engine)}
          >
            {(lockAgy ? (['agy'] as Engine[]) : ENGINES).map((id) => (
              <option key={id} value={id}>
                {lockAgy ? `${ENGINE_LABELS[id]}（当前交接仅支持 agy）` : ENGINE_LABELS[id]}
              </option>
            ))}
          </select>
          <span className={status.danger ? 'field-status danger' : 'field-status'}>{status.text}</span>
        </label>
        {!external && !detecting && engineEntry && !engineEntry.available && (
          <p className="field-note danger" data-testid="new-session-agy-unavailable">
            agy 当前不可用，启动后会立即失败。请先安装 agy，或在「设置」中填写 agy 可执行文件的路径。
          </p>
        )}

        {external ? (
          <>
            <p className="field-note">
              {`${ENGINE_LABELS[engine]} 将在独立交互终端中运行，不注入 agy 参数、Hook、模型配置或会话历史，也不会静默切回 agy。`}
            </p>
            {worktreeBlock}
          </>
        ) : (
          <>
            {experts.length > 0 && (
              <label className="field">
                <span className="field-label">项目专家</span>
                <select className="select" data-testid="new-session-expert" value={expertId} onChange={(e) => setExpertId(e.target.value)}>
                  <option value="">手动配置</option>
                  {experts.map((x) => (
                    <option key={x.id} value={x.id}>
                      {x.name}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {expert ? (
              <div className="expert-summary">
                <p>{`目录 ${expert.workingDir ?? ''} / ${expert.model || '默认模型'} / ${expert.permission ?? ''}`}</p>
                <p>{`技能 ${expert.skills?.length ? expert.skills.join('、') : '无'}，MCP ${expert.mcp?.length ? expert.mcp.join('、') : '无'}`}</p>
                {expert.prompt && (
                  <p>
                    启动时自动发送 <span className="mono">{expert.prompt}</span>
                  </p>
                )}
                {expert.output && <p>{`输出格式 ${expert.output}`}</p>}
              </div>
            ) : (
              <>
                <label className="field">
                  <span className="field-label">模型</span>
                  {models === null ? (
                    <span className="field-status holds-select">正在从 agy models 加载可用模型清单…</span>
                  ) : (
                    <select className="select" data-testid="new-session-model" value={modelChoice} onChange={(e) => setModelChoice(e.target.value)}>
                      <option value="">默认（跟随 KOVRA / CLI 设置）</option>
                      <optgroup label="Antigravity 直连（Google 登录）">
                        {models
                          .filter((m) => m.group !== 'tarvik')
                          .map((m) => (
                            <option key={m.id} value={m.id}>
                              {m.displayName || m.id}
                            </option>
                          ))}
                      </optgroup>
                      <optgroup label="Tarvik 网关（本机）">
                        {models
                          .filter((m) => m.group === 'tarvik')
                          .map((m) => (
                            <option key={m.id} value={m.id}>
                              {m.displayName || m.id}
                            </option>
                          ))}
                      </optgroup>
                      <option value={CUSTOM_MODEL}>自定义模型标识…</option>
                    </select>
                  )}
                  {modelChoice === CUSTOM_MODEL && (
                    <input
                      className="input"
                      data-testid="new-session-custom-model"
                      value={customModel}
                      placeholder="例如 gemini-4-neon-high 或 tarvik/codex/gpt-6.2-sol"
                      onChange={(e) => setCustomModel(e.target.value)}
                    />
                  )}
                </label>
                <label className="field">
                  <span className="field-label">执行模式 (--mode)</span>
                  <select className="select" data-testid="new-session-mode" value={mode} onChange={(e) => setMode(e.target.value)}>
                    {MODE_CHOICES.map((c) => (
                      <option key={c.value} value={c.value}>
                        {c.label}
                      </option>
                    ))}
                  </select>
                </label>
                <label className="field">
                  <span className="field-label">思考深度 (--effort)</span>
                  <select
                    className="select"
                    data-testid="new-session-effort"
                    value={orchestrator ? '' : effort}
                    disabled={orchestrator}
                    onChange={(e) => setEffort(e.target.value)}
                  >
                    {orchestrator ? (
                      <option value="">Orchestrator 内部自管</option>
                    ) : (
                      EFFORT_CHOICES.map((c) => (
                        <option key={c.value} value={c.value}>
                          {c.label}
                        </option>
                      ))
                    )}
                  </select>
                </label>
                {agents.length > 0 && (
                  <label className="field">
                    <span className="field-label">自定义主 Agent (--agent)</span>
                    <select className="select" value={agent} onChange={(e) => setAgent(e.target.value)}>
                      <option value="">默认主 Agent</option>
                      {agents.map((a) => (
                        <option key={`${a.scope}:${a.name}`} value={a.name}>
                          {`${a.name}（${a.scope === 'project' ? '项目' : '全局'}）`}
                        </option>
                      ))}
                    </select>
                  </label>
                )}
                <label className="check-row">
                  <input type="checkbox" data-testid="new-session-sandbox" checked={sandbox} onChange={(e) => setSandbox(e.target.checked)} />
                  开启终端沙箱隔离 (--sandbox)
                </label>
                {worktreeBlock}
                <div className="field">
                  <span className="field-label">{`附加工作目录 (--add-dir)${addDirs.length ? ` · 已选 ${addDirs.length}` : ''}`}</span>
                  <div className="chip-row">
                    {otherProjects.map((p) => {
                      const on = addDirs.some((d) => folderKey(d) === folderKey(p.path));
                      return (
                        <button key={p.path} type="button" className={on ? 'chip on' : 'chip'} title={p.path} onClick={() => toggleDir(p.path)}>
                          {p.name || p.path}
                        </button>
                      );
                    })}
                    {strayDirs.map((d) => (
                      <span key={d} className="chip on" title={d}>
                        {d}
                        <button type="button" className="chip-remove" aria-label={`移除 ${d}`} onClick={() => toggleDir(d)}>
                          x
                        </button>
                      </span>
                    ))}
                    <button type="button" className="chip" onClick={() => void chooseDir()}>
                      选择其他目录…
                    </button>
                  </div>
                </div>
                <label className="field">
                  <span className="field-label">附加参数（可选，按空格分隔）</span>
                  <input
                    className="input"
                    data-testid="new-session-extra-args"
                    value={extraArgs}
                    placeholder="例如 --remote-control"
                    onChange={(e) => setExtraArgs(e.target.value)}
                    onKeyDown={(e) => {
                      if (isConfirmingEnter(e.nativeEvent)) {
                        e.preventDefault();
                        void launch();
                      }
                    }}
                  />
                </label>
              </>
            )}
            {expert && worktreeBlock}
          </>
        )}
        {error && (
          <p className="form-error" role="alert">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

export interface ResumeSessionDialogProps {
  title: string;
  onResume: (mode: string, sandbox: boolean) => void;
  onClose: () => void;
}

export function ResumeSessionDialog({ title, onResume, onClose }: ResumeSessionDialogProps) {
  const [mode, setMode] = useState('');
  const [sandbox, setSandbox] = useState(false);
  return (
    <Dialog
      title="恢复会话"
      width={460}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
          <button type="button" className="btn primary" onClick={() => onResume(mode, sandbox)}>
            恢复
          </button>
        </>
      }
    >
      <p>{`会话「${title}」`}</p>
      <label className="field">
        <span className="field-label">执行模式 (--mode)</span>
        <select className="select" value={mode} onChange={(e) => setMode(e.target.value)}>
          {MODE_CHOICES.map((c) => (
            <option key={c.value} value={c.value}>
              {c.value === '' ? '跟随配置默认' : c.label}
            </option>
          ))}
        </select>
      </label>
      <label className="check-row">
        <input type="checkbox" checked={sandbox} onChange={(e) => setSandbox(e.target.checked)} />
        开启终端沙箱隔离 (--sandbox)
      </label>
      <p className="field-note">进入终端后仍可随时按 Shift+Tab 切换执行模式。</p>
    </Dialog>
  );
}
