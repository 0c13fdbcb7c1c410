import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import * as commands from './commands';

// Every command the front end calls, with the argument keys it sends (empty: none).
const EXPECTED_KEYS: Record<string, string[]> = {
  get_config: [],
  take_pending_open: [],
  update_settings: ['settings'],
  add_project: ['path'],
  remove_project: ['path'],
  awake_sync: ['enabled', 'active'],
  clipboard_image_to_temp: [],
  context_menu_status: [],
  install_context_menu: [],
  uninstall_context_menu: [],
  open_external: ['url'],
  quit_ready: ['attemptId'],
  quit_cancel: ['attemptId'],
  pty_spawn: ['tabId', 'cwd', 'args', 'cols', 'rows', 'colorScheme', 'accountLogin', 'continuation', 'forceNative', 'engine', 'projectPath'],
  pty_write: ['tabId', 'data', 'ptyGen', 'application'],
  pty_resize: ['tabId', 'cols', 'rows'],
  pty_kill: ['tabId'],
  decision_answer: ['tabId', 'sessionId', 'ptyGen', 'decisionId', 'current', 'selected'],
  agent_state_drop: ['sessionId'],
  active_session_count: [],
  scrollback_save: ['projectPath', 'sessionId', 'data'],
  scrollback_load: ['projectPath', 'sessionId'],
  scrollback_delete: ['projectPath', 'sessionId'],
  scrollback_gc: [],
  agy_env_conflicts: [],
  agy_path_info: [],
  agy_path_test: [],
  agy_update: [],
  cli_engines: [],
  cli_set_path: ['id', 'path'],
  prepare_agy_delegation: ['tabId', 'task'],
  finish_agy_delegation: ['tabId', 'draftId', 'submitted'],
  list_models: [],
  optimize_prompt: ['req'],
  tarvik_probe: ['baseUrl'],
  tarvik_models: ['baseUrl'],
  hooks_status: [],
  install_hooks: [],
  uninstall_hooks: [],
  hooks_list: ['projectPath'],
  hooks_save: ['scope', 'projectPath', 'name', 'rawJson', 'create'],
  hooks_set_enabled: ['scope', 'projectPath', 'name', 'enabled'],
  hooks_delete: ['scope', 'projectPath', 'name'],
  account_quota: [],
  account_switch_status: [],
  account_switch_begin: ['req'],
  account_switch_cancel: [],
  account_switch_dismiss: [],
  account_switch_back_to_source: ['sourceEmail'],
  account_switch_confirm_login_only: [],
  account_switch_handoff_new_session: [],
  account_switch_prepare_login: ['candidateTabId'],
  account_switch_prepare_resume: [],
  account_switch_refresh_login_status: [],
  account_switch_update_queue: ['tabId', 'recoveryId', 'queuedItems', 'inFlightItems'],
  account_vault_list: [],
  account_vault_save_current: ['confirmed'],
  account_vault_switch: ['targetEmail', 'mode'],
  account_vault_update_meta: ['email', 'note', 'tags'],
  account_vault_remove: ['email'],
  account_vault_clear: [],
  account_vault_resolve_recovery: ['confirmed'],
  usage_stats: ['dayStartMs', 'weekStartMs', 'monthStartMs'],
  usage_range: ['startMs', 'endMs'],
  usage_trend: ['todayStartMs', 'days'],
  agents_list: ['projectPath'],
  agents_builtin_list: [],
  agents_save: ['scope', 'projectPath', 'existingPath', 'name', 'description', 'model', 'mainAgent', 'subagent', 'tools', 'prompt'],
  agents_set_model: ['path', 'model'],
  agents_delete: ['path'],
  experts_list: ['projectPath'],
  experts_validate: ['projectPath', 'preset'],
  experts_save: ['projectPath', 'preset'],
  experts_delete: ['projectPath', 'expertId', 'revision'],
  skills_list: ['projectPath'],
  skills_save: ['scope', 'projectPath', 'name', 'description', 'body', 'create'],
  skills_set_enabled: ['scope', 'projectPath', 'name', 'enabled'],
  skills_delete: ['scope', 'projectPath', 'name'],
  skills_import_dir: ['scope', 'projectPath', 'srcDir', 'overwrite'],
  plugins_list: [],
  plugins_set_enabled: ['name', 'enabled'],
  plugins_install: ['spec'],
  plugins_uninstall: ['name'],
  plugins_import: ['source'],
  permissions_get: [],
  permissions_save: ['deny', 'ask', 'allow'],
  mcp_list: ['projectPath'],
  mcp_save: ['scope', 'projectPath', 'name', 'serverJson', 'create'],
  mcp_delete: ['scope', 'projectPath', 'name'],
  mcp_set_disabled: ['scope', 'projectPath', 'name', 'disabled'],
  save_rule: ['item'],
  delete_rule: ['id'],
  save_rule_category: ['category'],
  delete_rule_category: ['id'],
  rule_slug: ['name'],
  list_injected_rules: ['projectPath'],
  inject_rule: ['projectPath', 'ruleId'],
  set_rule_enabled: ['projectPath', 'slug', 'enabled'],
  read_injected_rule: ['projectPath', 'slug'],
  remove_injected_rule: ['projectPath', 'slug'],
  read_agentsmd: ['projectPath'],
  write_agentsmd: ['projectPath', 'content'],
  list_sessions: ['projectPath'],
  preview_session: ['projectPath', 'sessionId'],
  session_meta: ['projectPath', 'sessionId'],
  search_sessions: ['projectPath', 'query'],
  rename_session: ['sessionId', 'title'],
  delete_session: ['projectPath', 'sessionId'],
  compact_sessions: [],
  export_session: ['projectPath', 'sessionId', 'title', 'dest'],
  vault_search: ['projectPath', 'query'],
  vault_stats: [],
  artifacts_list: ['sessionId'],
  artifacts_read: ['path', 'sessionId'],
  artifact_search: ['query', 'project', 'kind', 'scratch', 'favorites'],
  artifact_open: ['id', 'target'],
  artifact_favorite: ['id', 'target', 'favorite'],
  artifact_action: ['id', 'target', 'action', 'path'],
  artifact_refresh: ['scratch'],
  artifact_cancel: [],
  project_memory_list: ['projectPath', 'query'],
  project_memory_decide: ['projectPath', 'id', 'lesson'],
  project_memory_mark: ['projectPath', 'text'],
  project_memory_delete: ['projectPath', 'lesson'],
  engineering_register_mcp: ['tabId'],
  fs_watch: ['projectPath'],
  index_status: ['projectPath'],
  index_rebuild: ['projectPath'],
  fs_list_dir: ['path'],
  fs_read_preview: ['path'],
  fs_write_text: ['path', 'content', 'expectedMtimeMs'],
  fs_create: ['path', 'isDir'],
  fs_rename: ['path', 'newName'],
  fs_delete: ['path'],
  list_all_files: ['projectPath'],
  relative_path: ['base', 'path'],
  reveal_in_explorer: ['path'],
  clipboard_get_text: [],
  clipboard_set_text: ['text'],
  git_diff: ['projectPath'],
  git_worktree_list: ['projectPath'],
  git_worktree_create: ['projectPath', 'branch', 'baseRef'],
  git_worktree_merge_and_remove: ['mainRepoPath', 'worktreePath', 'branch', 'deleteBranch', 'tabId'],
  git_worktree_remove: ['mainRepoPath', 'worktreePath', 'branch', 'force', 'deleteBranch', 'tabId'],
  open_link_editor: ['path', 'editor', 'line'],
  open_terminal_link: ['projectPath', 'root', 'sessionId', 'target'],
  trusted_link_directory: ['remove'],
  engineering_status: ['tabId'],
  engineering_begin: ['tabId', 'mode'],
  engineering_approve: ['tabId', 'batchId', 'plan', 'paths', 'commands', 'ackFlags'],
  engineering_run: ['tabId', 'batchId', 'review'],
  engineering_resume: ['tabId', 'batchId'],
  engineering_cancel: ['tabId'],
  engineering_handoff: ['tabId', 'batchId'],
  auto_delivery_list: ['projectPath'],
  auto_delivery_draft: ['sourcePath', 'goal', 'manual'],
  auto_delivery_start: ['projectPath', 'sourcePath', 'request', 'expectedBase', 'proposalId', 'ackFlags'],
  auto_delivery_cancel: ['id'],
  auto_delivery_resume: ['id'],
  delivery_flags: ['scope', 'commands'],
  delivery_session_status: ['projectPath'],
  delivery_group_list: ['projectPath'],
  delivery_group_preview: ['projectPath', 'sourcePath', 'goal', 'requests', 'dependencies', 'integrationCommands', 'draftBase'],
  delivery_group_start: ['token', 'ackFlags', 'independent', 'baseline'],
  delivery_group_control: ['id', 'action', 'taskId', 'confirmedStopped'],
  inbox_tasks: [],
  delivery_group_draft: ['projectPath', 'sourcePath', 'goal', 'requestId'],
  delivery_group_draft_cancel: ['requestId'],
  delivery_proposals: ['projectPath'],
  delivery_proposal_dismiss: ['id'],
  delivery_session_set: ['projectPath', 'enabled'],
  scheduler_list: [],
  scheduler_save: ['task'],
  scheduler_preview: ['schedule'],
  scheduler_pause: ['id', 'paused'],
  scheduler_run: ['id', 'requestId'],
  scheduler_cancel: ['runId'],
  scheduler_approve: ['runId', 'ackFlags'],
  scheduler_delete: ['id'],
  review_list: ['projectPath'],
  review_decide: ['projectPath', 'id', 'verdict', 'reason'],
  review_summarize: ['projectPath', 'id'],
  review_revision_plan: ['projectPath', 'id'],
  review_revision_start: ['projectPath', 'id', 'token', 'ackFlags'],
  review_feedback: ['projectPath', 'sessionId', 'text'],
  evolution_overview: ['projectPath'],
  evolution_analyze: ['projectPath'],
  evolution_apply_proposal: ['projectPath', 'proposalId'],
  evolution_dismiss_proposal: ['projectPath', 'proposalId'],
  evolution_rollback_version: ['projectPath', 'versionId'],
  evolution_l2_evaluate: ['projectPath', 'request'],
  evolution_l2_promote: ['projectPath', 'targetAsset', 'proposedContent', 'note'],
  imagen_settings_get: [],
  imagen_settings_save: ['settings', 'clearApiKey'],
  imagen_profile_upsert: ['profile', 'activate', 'clearApiKey'],
  imagen_profile_activate: ['profileId'],
  imagen_profile_delete: ['profileId'],
  imagen_test_connection: ['baseUrl', 'apiKey', 'mode', 'proxyUrl', 'profileId'],
  imagen_mcp_status: [],
  imagen_resolve_size: ['input'],
  imagen_submit: ['req'],
  imagen_list: ['limit'],
  imagen_cancel: ['taskId'],
  imagen_delete_image: ['taskId', 'index'],
  imagen_read_image: ['taskId', 'index'],
  imagen_thumbnail: ['taskId', 'index'],
  imagen_add_ref_file: ['path'],
  imagen_add_ref_bytes: ['name', 'base64'],
  imagen_add_ref_url: ['url'],
  imagen_read_ref_image: ['path'],
  imagen_ref_thumbnail: ['path'],
  imagen_conversations_list: [],
  imagen_conversations_save: ['conversations'],
  mobile_status: [],
  mobile_relay_pairing_url: [],
  mobile_unbind: [],
  mobile_publish_sessions: ['sessions'],
  mobile_publish_queues: ['queues'],
  mobile_snapshot: ['connId', 'tabId', 'data'],
  tunnel_status: [],
  tunnel_set_master: ['enabled'],
  tunnel_set_secret: ['secret'],
  tunnel_add: ['subdomain', 'localPort'],
  tunnel_update: ['id', 'subdomain', 'localPort'],
  tunnel_toggle: ['id', 'enabled'],
  tunnel_remove: ['id'],
  preview_open: ['tabId', 'tabTitle', 'projectPath', 'url'],
  preview_get_state: [],
  preview_navigate: ['url'],
  preview_history: ['action'],
  preview_set_picker: ['on'],
  sketch_env: ['projectPath'],
  sketch_inspect: ['srcPath', 'projectPath'],
  sketch_generate_html: ['req'],
  sketch_shoot: ['req'],
  prototype_init_template: ['kind', 'destDir', 'projectPath'],
  prototype_mount_dir: ['dirPath'],
  prototype_preview_check: ['dir', 'port'],
  prototype_preview_close: ['port'],
  prototype_plan: ['req'],
  prototype_deploy: ['req'],
  prototype_revoke: ['serverId', 'slug', 'receipt'],
  prototype_servers_list: [],
  prototype_servers_save: ['servers'],
};

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => setTransport(null));

type Wrapper = (...args: unknown[]) => Promise<unknown>;
const wrappers = Object.entries(commands).filter(([, v]) => typeof v === 'function') as [string, Wrapper][];
const snake = (name: string) => name.replace(/[A-Z]/g, (m) => `_${m.toLowerCase()}`);

function record(fn: Wrapper, ...args: unknown[]) {
  void fn(...args).catch(() => {});
  const call = fake.last();
  return { cmd: call.cmd, args: call.args, json: call.args === undefined ? undefined : JSON.parse(JSON.stringify(call.args)) };
}

describe('command wrappers', () => {
  it('cover every command exactly once, each named after its command', () => {
    const seen = new Map<string, string>();
    for (const [name, fn] of wrappers) {
      const { cmd } = record(fn, 'v', 'v', 'v', 'v', 'v', 'v', 'v');
      expect(cmd, name).toBe(snake(name));
      expect(seen.has(cmd), `${cmd} wrapped twice`).toBe(false);
      seen.set(cmd, name);
    }
    expect([...seen.keys()].sort()).toEqual(Object.keys(EXPECTED_KEYS).sort());
    expect(seen.size).toBe(244);
  });

  it.each(Object.entries(EXPECTED_KEYS))('%s sends the keys %j', (cmd, keys) => {
    const entry = wrappers.find(([name]) => snake(name) === cmd);
    expect(entry, cmd).toBeDefined();
    const { args } = record(entry![1], 'v', 'v', 'v', 'v', 'v', 'v', 'v');
    if (keys.length === 0) expect(args).toBeUndefined();
    else expect(Object.keys(args!).sort()).toEqual([...keys].sort());
  });
});

describe('nulls for optional arguments', () => {
  const c = commands;
  const target = { project: 'p', session: 's', source: 'antigravity-cli', rel: 'a.md' };
  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ['agents_list', () => c.agentsList(), { projectPath: null }],
    ['agents_list with a project', () => c.agentsList('/p'), { projectPath: '/p' }],
    [
      'agents_save for a new global agent',
      () =>
        c.agentsSave('global', undefined, undefined, {
          name: 'n',
          description: 'd',
          model: '',
          mainAgent: true,
          subagent: false,
          tools: [],
          prompt: 'p',
        }),
      {
        scope: 'global',
        projectPath: null,
        existingPath: null,
        name: 'n',
        description: 'd',
        model: '',
        mainAgent: true,
        subagent: false,
        tools: [],
        prompt: 'p',
      },
    ],
    ['sketch_env', () => c.sketchEnv(), { projectPath: null }],
    ['sketch_inspect', () => c.sketchInspect('/a.sketch'), { srcPath: '/a.sketch', projectPath: null }],
    ['prototype_init_template', () => c.prototypeInitTemplate('vue', '/d'), { kind: 'vue', destDir: '/d', projectPath: null }],
    [
      'git_worktree_remove',
      () => c.gitWorktreeRemove('/m', '/w', null, true, false),
      { mainRepoPath: '/m', worktreePath: '/w', branch: null, force: true, deleteBranch: false, tabId: null },
    ],
    [
      'git_worktree_merge_and_remove',
      () => c.gitWorktreeMergeAndRemove('/m', '/w', 'b', true),
      { mainRepoPath: '/m', worktreePath: '/w', branch: 'b', deleteBranch: true, tabId: null },
    ],
    ['account_switch_back_to_source', () => c.accountSwitchBackToSource(), { sourceEmail: null }],
    ['git_worktree_create with a blank base', () => c.gitWorktreeCreate('/p', 'feat', '   '), { projectPath: '/p', branch: 'feat', baseRef: null }],
    ['git_worktree_create without a base', () => c.gitWorktreeCreate('/p', 'feat'), { projectPath: '/p', branch: 'feat', baseRef: null }],
    ['git_worktree_create trims the base', () => c.gitWorktreeCreate('/p', 'feat', ' main \n'), { projectPath: '/p', branch: 'feat', baseRef: 'main' }],
    ['hooks_list', () => c.hooksList(), { projectPath: null }],
    ['preview_open without address', () => c.previewOpen('t', 'T', '/p'), { tabId: 't', tabTitle: 'T', projectPath: '/p', url: null }],
    ['artifact_action', () => c.artifactAction(7, target, 'jump'), { id: 7, target, action: 'jump', path: null }],
    ['trusted_link_directory adds', () => c.trustedLinkDirectory(null), { remove: null }],
  ])('%s', (_name, run, expected) => {
    void run().catch(() => {});
    // The JSON text keeps the null keys.
    expect(JSON.parse(JSON.stringify(fake.last().args))).toEqual(expected);
  });
});

describe('default values', () => {
  const c = commands;
  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ['pty_write typed input', () => c.ptyWrite('t', 'ls\r', 4), { tabId: 't', data: 'ls\r', ptyGen: 4, application: false }],
    ['pty_write on behalf of the user', () => c.ptyWrite('t', 'hi', 4, true), { tabId: 't', data: 'hi', ptyGen: 4, application: true }],
    ['pty_write without generation', () => c.ptyWrite('t', 'x', null), { tabId: 't', data: 'x', ptyGen: null, application: false }],
    [
      'skills_import_dir',
      () => c.skillsImportDir('project', '/p', '/src/skill'),
      { scope: 'project', projectPath: '/p', srcDir: '/src/skill', overwrite: false },
    ],
    ['imagen_profile_upsert', () => c.imagenProfileUpsert({ id: 'x' }), { profile: { id: 'x' }, activate: false, clearApiKey: false }],
    ['auto_delivery_draft', () => c.autoDeliveryDraft('/p', 'goal'), { sourcePath: '/p', goal: 'goal', manual: false }],
    [
      'imagen_test_connection',
      () => c.imagenTestConnection('https://x', '', 'sync'),
      { baseUrl: 'https://x', apiKey: '', mode: 'sync', proxyUrl: '', profileId: '' },
    ],
    [
      'open_terminal_link from a tab without a conversation',
      () => c.openTerminalLink('/p', '/p', null, 'src/a.ts'),
      { projectPath: '/p', root: '/p', sessionId: '', target: 'src/a.ts' },
    ],
    ['account_vault_save_current', () => c.accountVaultSaveCurrent(), { confirmed: true }],
    ['account_vault_resolve_recovery', () => c.accountVaultResolveRecovery(), { confirmed: true }],
    [
      'pty_spawn with only the required arguments',
      () => c.ptySpawn({ tabId: 't', cwd: '/p', args: ['--x'], cols: 120, rows: 30, colorScheme: 'dark' }),
      {
        tabId: 't',
        cwd: '/p',
        args: ['--x'],
        cols: 120,
        rows: 30,
        colorScheme: 'dark',
        accountLogin: false,
        continuation: null,
        forceNative: false,
        engine: null,
        projectPath: null,
      },
    ],
    [
      'prepare_agy_delegation',
      () => c.prepareAgyDelegation('t', { projectPath: '/p', sourcePath: '/w', task: 'do', acceptance: 'ok' }),
      { tabId: 't', task: { projectPath: '/p', sourcePath: '/w', task: 'do', acceptance: 'ok', confirmed: true } },
    ],
    [
      'evolution_l2_evaluate',
      () => c.evolutionL2Evaluate('/p', { targetAsset: 'AGENTS.md', candidateContent: 'x' }),
      {
        projectPath: '/p',
        request: { targetAsset: 'AGENTS.md', candidateContent: 'x', maxMetricCalls: 16, timeoutSecs: 30, cases: [] },
      },
    ],
    [
      'sketch_generate_html leaves out a blank folder',
      () => c.sketchGenerateHtml({ srcPath: '/a', outDir: ' ', projectPath: '/p', title: 't', selectedIndices: [0] }),
      { req: { srcPath: '/a', projectPath: '/p', title: 't', selectedIndices: [0] } },
    ],
  ])('%s', (_name, run, expected) => {
    void run().catch(() => {});
    expect(JSON.parse(JSON.stringify(fake.last().args))).toEqual(expected);
  });
});

describe('replies and failures', () => {
  it('resolves with the reply and rejects with the error text unchanged', async () => {
    fake.answers.pty_spawn = 12;
    await expect(commands.ptySpawn({ tabId: 't', cwd: '/p', args: [], cols: 0, rows: 0, colorScheme: 'light' })).resolves.toBe(12);
    fake.failures.remove_project = '计划任务运行中，无法移除项目';
    await expect(commands.removeProject('/p')).rejects.toBe('计划任务运行中，无法移除项目');
  });
});
