// The first screen without projects.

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
