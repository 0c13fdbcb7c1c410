// The main window's shell. For now: the brand row and the state of the
// configuration read from the native side.
import { useEffect, useState } from 'react';
import { getConfig } from '../api/commands';
import { errorText } from '../api/errors';
import type { Config } from '../api/types';
import { useTheme } from '../theme/useTheme';

export const APP_TITLE = 'Velindrox Code';

type Load = { state: 'loading' } | { state: 'ready'; config: Config } | { state: 'failed'; error: string };

export function statusText(load: Load): string {
  switch (load.state) {
    case 'loading':
      return '正在读取配置…';
    case 'ready':
      return `已登记 ${load.config.projects.length} 个项目`;
    case 'failed':
      return `读取配置失败：${load.error}`;
  }
}

export function ShellView() {
  const [load, setLoad] = useState<Load>({ state: 'loading' });

  useEffect(() => {
    let live = true;
    getConfig().then(
      (config) => live && setLoad({ state: 'ready', config }),
      (err) => live && setLoad({ state: 'failed', error: errorText(err) }),
    );
    return () => {
      live = false;
    };
  }, []);

  useTheme(load.state === 'ready' ? load.config.settings.theme : null, true);

  return (
    <div className="app-shell">
      <aside className="sidebar">
        <div className="brand-row" aria-label={APP_TITLE}>
          <img className="brand-mark" src="/velindrox-code.svg" alt="" width={22} height={22} />
          <span className="brand-name">{APP_TITLE}</span>
        </div>
      </aside>
      <main className="shell-main">
        <p className={load.state === 'failed' ? 'shell-status error' : 'shell-status'} role="status">
          {statusText(load)}
        </p>
      </main>
    </div>
  );
}
