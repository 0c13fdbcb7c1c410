// The views of the main window: their kinds, parameters and labels, and the
// sections of a project view.
export type ViewKind =
  | 'project'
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
  | 'settings';

export type AppView =
  | { kind: 'project'; path: string }
  | { kind: 'reviews' | 'evolution'; project?: string }
  | { kind: 'tasks'; runId?: string }
  | { kind: 'settings'; focusSection?: string; returnTo?: 'imagen' | 'sketch' }
  | { kind: Exclude<ViewKind, 'project' | 'reviews' | 'evolution' | 'tasks' | 'settings'> };

export type ProjectSection = 'home' | 'term' | 'rules' | 'preview';
export type TabMode = 'chat' | 'terminal';

export const VIEW_LABELS: Record<Exclude<ViewKind, 'project'>, string> = {
  reviews: '审核收件箱',
  evolution: '自我进化',
  artifacts: '产物中心',
  tasks: '任务中心',
  skills: 'Skills 技能包',
  rules: '全局与项目规则库',
  agents: 'Agents 代理定义',
  mcp: 'MCP 服务管理',
  guardrails: '权限规则与 Hooks',
  plugins: '插件管理',
  search: '会话全文检索',
  imagen: '文生图工作台',
  sketch: '原型工作台',
  tunnels: '远程中继与隧道',
  settings: '系统设置',
};
