// The first screen without projects, and a project's home section: what the
// project holds so far and the ways into it.
import type { ShellModel } from '../model/model';
import { statusText } from '../model/tabs';

export interface WelcomeProps {
  onAddProject: () => void;
}

export function Welcome({ onAddProject }: WelcomeProps) {
  return (
    <section className="welcome" data-testid="welcome">
      <h2>还没有项目</h2>
      <p>添加一个项目目录（代码所在的文件夹）后，就可以在其中新建编码工具会话、浏览文件和评审改动。</p>
      <p>
        <button type="button" className="btn primary" data-testid="welcome-add-project" onClick={onAddProject}>
          添加项目目录
        </button>
      </p>
      <p className="pg-note">也可以点击侧栏「工作区」旁的 +，或在终端运行 kovra --open 目录。</p>
    </section>
  );
}

export interface ProjectHomeProps {
  model: ShellModel;
  projectPath: string;
  onNewSession: () => void;
}

export function ProjectHome({ model, projectPath, onNewSession }: ProjectHomeProps) {
  const tabs = model.tabs.filter((t) => t.projectPath === projectPath);
  return (
    <section className="project-home" data-testid="project-home">
      <h2>{model.projectName(projectPath)}</h2>
      <p className="pg-note">{projectPath}</p>
      <div className="pg-toolbar">
        <button type="button" className="btn primary" onClick={onNewSession}>
          新建会话
        </button>
        <button type="button" className="btn" onClick={() => model.setSection(projectPath, 'rules')}>
          项目规则
        </button>
      </div>
      <h3>本项目的会话标签</h3>
      {tabs.length === 0 ? (
        <p className="pg-empty">还没有打开的会话。点击「新建会话」在此项目中启动编码工具；侧栏的「文件」可浏览并预览项目文件。</p>
      ) : (
        <ul className="project-home-tabs">
          {tabs.map((t) => (
            <li key={t.id}>
              <button type="button" className="sb-entry" onClick={() => model.jumpToTab(t.id)}>
                <span className={`status-dot ${t.unread ? 'unread' : t.status}`} aria-hidden="true" />
                {t.title}
                <span className="pg-note">{statusText(t)}</span>
                {t.worktreeBranch && <span className="pg-badge">{`wt:${t.worktreeBranch}`}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
