// The views of other parts of the application that the shell shows, by key.
// Each entry is loaded on first use; an entry not built yet is a plain note.
// This file is the one place that names them.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { Config } from '../api/types';
import type { AppView } from './model';

/** What every page gets from the shell; pages read the fields they need. */
export interface PageProps {
  config: Config;
  onConfigChange: (config: Config) => void;
  /** The view's parameters (project, run id, focus section …). */
  view?: AppView;
  /** The project the page is shown for, when any. */
  projectPath?: string;
  /** Further callbacks of the shell, by name. */
  actions?: Record<string, (...args: never[]) => unknown>;
  /** Any other inputs a page is given. */
  [key: string]: unknown;
}

export type PageKey =
  | 'reviews'
  | 'evolution'
  | 'artifacts'
  | 'tasks'
  | 'skills'
  | 'rules'
  | 'agents'
  | 'mcp'
  | 'guardrails'
  | 'plugins'
  | 'search'
  | 'imagen'
  | 'sketch'
  | 'tunnels'
  | 'settings'
  | 'sessionHistory'
  | 'projectRules'
  | 'filePreview'
  | 'conversation'
  | 'sidebarPanels'
  | 'sessionDrawer'
  | 'changeReview'
  | 'commandPalette'
  | 'accountPanel'
  | 'pendingInbox';

type Page = LazyExoticComponent<ComponentType<PageProps>>;

const placeholder = (name: string): Page =>
  lazy(() => import('./Placeholder').then((m) => ({ default: m.placeholderFor(name) })));

export const PAGES: Record<PageKey, Page> = {
  reviews: placeholder('审核收件箱'),
  evolution: placeholder('自我进化'),
  artifacts: placeholder('产物中心'),
  tasks: placeholder('任务中心'),
  skills: placeholder('Skills 技能包'),
  rules: placeholder('全局与项目规则库'),
  agents: placeholder('Agents 代理定义'),
  mcp: placeholder('MCP 服务管理'),
  guardrails: placeholder('权限规则与 Hooks'),
  plugins: placeholder('插件管理'),
  search: placeholder('会话全文检索'),
  imagen: placeholder('文生图工作台'),
  sketch: placeholder('原型工作台'),
  tunnels: placeholder('远程中继与隧道'),
  settings: placeholder('系统设置'),
  sessionHistory: placeholder('会话历史'),
  projectRules: placeholder('项目规则'),
  filePreview: placeholder('文件预览'),
  conversation: placeholder('结构化对话视图'),
  sidebarPanels: placeholder('文件树与用量'),
  sessionDrawer: placeholder('会话抽屉'),
  changeReview: placeholder('改动评审'),
  commandPalette: placeholder('命令面板'),
  accountPanel: placeholder('账号切换'),
  pendingInbox: placeholder('待处理'),
};
