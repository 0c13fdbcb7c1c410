// The skills page: global and project skill packages (SKILL.md folders),
// switched, edited, imported from a folder and deleted.
import { useEffect, useState } from 'react';
import { revealInExplorer, skillsDelete, skillsImportDir, skillsList, skillsSave, skillsSetEnabled } from '../api/commands';
import { errorText } from '../api/errors';
import type { Config } from '../api/types';
import { ConfirmDialog, Dialog } from '../ui/Dialog';
import {
  Badge,
  ChangedWhileEditing,
  ErrorLine,
  MessageSlot,
  ProjectSelect,
  Switch,
  attempt,
  pickFolder,
  revealTitle,
  useConfirmDelete,
  useLatestLoad,
  useMounted,
  useSaving,
  useStoredItemGuard,
  type Scope,
} from '../ui/common';
import type { PageProps } from './pageProps';

export interface Skill {
  scope: Scope;
  name: string;
  description: string;
  body: string;
  enabled: boolean;
  path: string;
  assetDirs?: string[];
}

/** The project's folder joined with a relative path in the project path's own separator. */
export function projectSubPath(projectPath: string, ...parts: string[]): string {
  const sep = projectPath.includes('\\') && !projectPath.includes('/') ? '\\' : '/';
  return [projectPath.replace(/[\\/]+$/, ''), ...parts].join(sep);
}

/** The kebab-case name after "EXISTS:" in an import failure, or null. */
export function existingSkillName(error: string): string | null {
  const m = /EXISTS:([a-z0-9-]+)/.exec(error);
  return m ? m[1] : null;
}

export function matchesSkill(skill: Skill, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [skill.name, skill.description, skill.body].some((t) => (t ?? '').toLowerCase().includes(q));
}

const SKILL_CHANGED = '该技能在你编辑期间已被外部修改，草稿未保存。点「重新载入」查看最新内容，或再次保存以草稿覆盖。';

interface Editing {
  scope: Scope;
  isNew: boolean;
  name: string;
  description: string;
  body: string;
}

export function SkillsPage({ config }: { config: Config }) {
  const projects = config.projects;
  const mounted = useMounted();
  const [project, setProject] = useState<string | null>(projects[0]?.path ?? null);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const [query, setQuery] = useState('');
  const [importing, setImporting] = useState(false);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [editError, setEditError] = useState('');
  const [saving, runSave] = useSaving(setEditError);
  const [overwrite, setOverwrite] = useState<{ scope: Scope; dir: string; name: string } | null>(null);
  const latest = useLatestLoad(setError);
  const guard = useStoredItemGuard<Skill>((s) => JSON.stringify([s.description, s.body]));

  useEffect(() => {
    if (project && !projects.some((p) => p.path === project)) setProject(projects[0]?.path ?? null);
    else if (!project && projects[0]) setProject(projects[0].path);
  }, [projects.map((p) => p.path).join('\n')]);

  const load = () => latest(() => skillsList(project), (list) => setSkills(Array.isArray(list) ? (list as Skill[]) : []));
  useEffect(() => {
    void load();
  }, [project]);

  const projectFor = (scope: Scope) => (scope === 'project' ? project : null);

  const toggle = async (skill: Skill) => {
    await attempt(setError, () => skillsSetEnabled(skill.scope, projectFor(skill.scope), skill.name, !skill.enabled));
    await load();
  };

  const runImport = async (scope: Scope, dir: string, force: boolean) => {
    setImporting(true);
    setError('');
    setSuccess('');
    try {
      const reply = await skillsImportDir(scope, projectFor(scope), dir, force);
      if (!mounted.current) return;
      await load();
      const dirs = reply.assetDirs ?? [];
      setSuccess(`已导入技能「/${reply.name}」${dirs.length > 0 ? `（含 ${dirs.join(' / ')}）` : ''}。正在进行的会话可执行 /skills reload 立即生效。`);
    } catch (err) {
      if (!mounted.current) return;
      const text = errorText(err);
      const name = force ? null : existingSkillName(text);
      if (name) setOverwrite({ scope, dir, name });
      else setError(text);
    } finally {
      if (mounted.current) setImporting(false);
    }
  };

  const startImport = async (scope: Scope) => {
    setError('');
    let dir: string | null;
    try {
      dir = await pickFolder('选择包含 SKILL.md 的 Skill 目录');
    } catch (err) {
      setError(errorText(err));
      return;
    }
    if (dir) await runImport(scope, dir, false);
  };

  const edit = (skill: Skill | null, next: Editing) => {
    setEditError('');
    const dir = projectFor(next.scope);
    const read = async () => ((await skillsList(dir)) as Skill[]).find((s) => s.scope === next.scope && s.name === next.name) ?? null;
    guard.open(skill, skill ? read : undefined);
    setEditing(next);
  };

  const save = async () => {
    if (!editing) return;
    let written = false;
    await runSave(
      async () => {
        written = await guard.save(() =>
          skillsSave(editing.scope, projectFor(editing.scope), editing.name.trim(), editing.description.trim(), editing.body, editing.isNew),
        );
      },
      async () => {
        if (written) setEditing(null);
        await load();
      },
    );
  };

  const reload = () =>
    runSave(guard.reload, (f) => {
      if (f) setEditing((e) => e && { ...e, description: f.description, body: f.body });
    });

  const [askDelete, deleteDialog] = useConfirmDelete<Skill>({
    title: '删除 Skill',
    message: (skill) => `确定删除「${skill.name}」及其目录下全部附属文件？\n${skill.path}`,
    onConfirm: async (skill) => {
      await attempt(setError, () => skillsDelete(skill.scope, projectFor(skill.scope), skill.name));
      await load();
    },
  });

  const reveal = async (path: string) => {
    try {
      await revealInExplorer(path);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const shown = skills.filter((s) => matchesSkill(s, query));
  const enabledProjectNames = new Set(skills.filter((s) => s.scope === 'project' && s.enabled).map((s) => s.name));

  const row = (skill: Skill) => {
    const dirs = skill.assetDirs ?? [];
    return (
      <div key={`${skill.scope}:${skill.name}`} className="pg-item" data-testid={`skill-${skill.scope}-${skill.name}`}>
        <Switch
          on={skill.enabled}
          title={skill.enabled ? '已启用（点击停用）' : '已停用（移入 .disabled/，点击启用）'}
          onToggle={() => void toggle(skill)}
        />
        <div className="pg-item-main">
          <div className="pg-item-title">
            <span className="pg-mono">/{skill.name}</span>
            {!skill.enabled && <Badge>已停用</Badge>}
            {skill.scope === 'global' && enabledProjectNames.has(skill.name) && (
              <Badge tone="warn" title="当前项目下存在同名启用 Skill，项目级优先">
                被项目级覆盖
              </Badge>
            )}
            {dirs.length > 0 && (
              <span className="pg-note" title={`附属资源目录：${dirs.join(', ')}`}>
                {dirs.join(' · ')}
              </span>
            )}
          </div>
          <div className="pg-item-sub">{skill.description || '（缺少描述）'}</div>
        </div>
        <div className="pg-item-actions">
          <button type="button" className="btn small" title={revealTitle('SKILL.md')} onClick={() => void reveal(skill.path)}>
            打开目录
          </button>
          <button
            type="button"
            className="btn small"
            title="编辑 SKILL.md"
            onClick={() => edit(skill, { scope: skill.scope, isNew: false, name: skill.name, description: skill.description, body: skill.body })}
          >
            编辑
          </button>
          <button type="button" className="btn small danger" title="删除整个 Skill 文件夹" onClick={() => askDelete(skill)}>
            删除
          </button>
        </div>
      </div>
    );
  };

  const section = (scope: Scope) => {
    const list = shown.filter((s) => s.scope === scope);
    const noProject = scope === 'project' && !project;
    return (
      <section className="pg-group" data-testid={`skills-${scope}`}>
        <div className="pg-group-head">
          <div className="pg-row-text">
            <div>{scope === 'global' ? '全局技能（~/.gemini/config/skills）' : '项目技能（.agents/skills）'}</div>
            <div className="pg-note">
              {scope === 'global'
                ? '对本机所有 Antigravity 会话可用'
                : project
                  ? `${projectSubPath(project, '.agents', 'skills')} · 可随仓库共享`
                  : '请先在左侧添加项目'}
            </div>
          </div>
          {scope === 'project' && <ProjectSelect projects={projects} value={project} onChange={setProject} />}
          <button
            type="button"
            className="btn small"
            title="整包导入本地 Skill 目录（自动保留 scripts / references / resources 等附属资源）"
            disabled={importing || noProject}
            onClick={() => void startImport(scope)}
          >
            导入目录
          </button>
          <button
            type="button"
            className="btn small primary"
            disabled={noProject}
            onClick={() => edit(null, { scope, isNew: true, name: '', description: '', body: '' })}
          >
            新建
          </button>
        </div>
        {list.length === 0 ? <p className="pg-empty">暂无 Skill</p> : list.map(row)}
      </section>
    );
  };

  return (
    <div className="pg-page" data-testid="skills-page">
      <div className="pg-wide">
        <h1 className="pg-title">Skills 技能管理</h1>
        <p className="pg-lead">
          管理 Antigravity 原生技能包（SKILL.md）。每个启用的技能既可由模型按描述自动按需加载，也可在终端输入<code>/技能名</code>直接调用，会话中执行 <code>/skills reload</code> 可热重载磁盘变更。
        </p>
        <MessageSlot text={error || success} tone={error ? 'danger' : 'ok'} className="pg-message" />
        <div className="pg-toolbar">
          <input className="input" placeholder="搜索技能名称、描述或正文" value={query} onChange={(e) => setQuery(e.target.value)} />
          <button type="button" className="btn small" title="重新扫描磁盘目录" onClick={() => void load()}>
            刷新
          </button>
        </div>
        {section('global')}
        {section('project')}
      </div>

      {editing && (
        <Dialog
          title={editing.isNew ? `新建${editing.scope === 'global' ? '全局' : '项目'} Skill` : `编辑 Skill：/${editing.name}`}
          width={600}
          onClose={() => !saving && setEditing(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setEditing(null)} disabled={saving}>
                取消
              </button>
              <button
                type="button"
                className="btn primary"
                disabled={saving || !editing.name.trim() || !editing.description.trim()}
                onClick={() => void save()}
              >
                {saving ? '保存中…' : '保存'}
              </button>
            </>
          }
        >
          <div className="pg-form">
            <label className="pg-field">
              <span>名称（kebab-case，同时作为文件夹名与 /命令名）</span>
              <input
                className="input"
                placeholder="例如 release-check"
                value={editing.name}
                disabled={!editing.isNew}
                onChange={(e) => setEditing({ ...editing, name: e.target.value })}
              />
            </label>
            <label className="pg-field">
              <span>触发描述（description · 必填，决定模型何时自动激活该技能）</span>
              <input
                className="input"
                placeholder="例如：发版前执行版本号对齐、编译检查与变更清单核验时使用"
                value={editing.description}
                onChange={(e) => setEditing({ ...editing, description: e.target.value })}
              />
            </label>
            <label className="pg-field">
              <span>技能指令正文（Markdown，留空则生成最小模板；附属 scripts/ 等目录原样保留）</span>
              <textarea className="input" rows={12} value={editing.body} onChange={(e) => setEditing({ ...editing, body: e.target.value })} />
            </label>
            {guard.changed && <ChangedWhileEditing text={SKILL_CHANGED} disabled={saving} onReload={() => void reload()} />}
            <ErrorLine text={editError} reserved lines={2} />
          </div>
        </Dialog>
      )}

      {deleteDialog}

      {overwrite && (
        <ConfirmDialog
          title="覆盖同名 Skill"
          message={`目标目录已存在「/${overwrite.name}」。继续导入将用新目录完整覆盖原 SKILL.md 及附属资源，是否继续？`}
          confirmText="覆盖导入"
          danger
          onCancel={() => setOverwrite(null)}
          onConfirm={() => {
            const o = overwrite;
            setOverwrite(null);
            void runImport(o.scope, o.dir, true);
          }}
        />
      )}
    </div>
  );
}

export const SkillsPageEntry = (props: PageProps) => <SkillsPage config={props.config} />;

export default SkillsPage;
