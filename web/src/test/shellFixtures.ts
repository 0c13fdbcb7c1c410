// Shell test fixtures: terminal ops, a config, tabs and account-switch records.
import { vi } from 'vitest';
import type { AccountSwitchRecord, AccountSwitchSnapshot, AccountSwitchSource, Config, DesignPick } from '../api/types';
import { openingTab, type TerminalOps } from '../model/model';
import type { SessionTab } from '../model/tabs';

/** Terminal ops that record their calls; `snapshotTerminal` answers `screen`. */
export function fakeTerminal(screen = '') {
  const ops = {
    sendToTerminal: vi.fn(async () => true),
    writeTerminalNotice: vi.fn(),
    terminalSize: vi.fn(() => ({ cols: 100, rows: 30 })),
    refitTerminal: vi.fn(),
    focusTerminal: vi.fn(),
    snapshotTerminal: vi.fn(async () => screen),
    beginRestart: vi.fn(),
    adoptGeneration: vi.fn(),
    store: {
      flush: vi.fn(async () => {}),
      detach: vi.fn(),
      remove: vi.fn(async () => {}),
      bind: vi.fn(),
      drain: vi.fn(async () => {}),
    },
  };
  return ops satisfies TerminalOps;
}

/** A config with the projects /a (A) and /b (B). */
export const shellConfig = (over: Partial<Config> = {}): Config =>
  ({
    projects: [
      { path: '/a', name: 'A' },
      { path: '/b', name: 'B' },
    ],
    settings: { theme: 'light', preventIdleSleep: false, mobileEnabled: false, mobileRelayEnabled: false, tarvik: { enabled: false, baseUrl: '', model: '' } },
    titleOverrides: {},
    rules: [],
    ruleCategories: [],
    previewUrls: {},
    ...over,
  }) as unknown as Config;

/** An idle local agy tab t1 in /p, as the shell opens it, with process generation 1. */
export const sessionTab = (over: Partial<SessionTab> = {}): SessionTab => ({
  ...openingTab({ project: '/p', sessionId: 'sess-1', autoTitle: '修复登录', args: [] }, 't1', 0),
  ptyGen: 1,
  ...over,
});

/** A switch snapshot without a record, host account or recoveries. */
export const accountSnapshot = (over: Partial<AccountSwitchSnapshot> = {}): AccountSwitchSnapshot => ({
  revision: 1,
  hostAccount: null,
  active: null,
  pausedTabIds: [],
  recoveries: [],
  ...over,
});

/** A login-only switch record waiting for the login. */
export const switchRecord = (over: Partial<AccountSwitchRecord> = {}): AccountSwitchRecord => ({
  id: 'sw1',
  mode: 'login_only',
  stage: 'awaiting_login',
  targetAccount: '',
  detail: '',
  ...over,
});

/** The source of a switch: tab t1 in /p with an empty queue. */
export const switchSource = (over: Partial<AccountSwitchSource> = {}): AccountSwitchSource => ({
  tabId: 't1',
  projectPath: '/p',
  sessionId: 'sess-1',
  title: '修复登录',
  queuedItems: [],
  ...over,
});

/** A host account verified by the official status command. */
export const verifiedHost = (email = 'me@example.com') => ({ email, verifiedLive: true, observedAtMs: 1, source: 'cli_status' });

/** A pick of a button in the preview for tab t1, with its stored screenshot. */
export const samplePick = (over: Partial<DesignPick> = {}): DesignPick => ({
  id: 'p1',
  targetTabId: 't1',
  url: 'http://127.0.0.1:5173/',
  selector: 'main > button.buy',
  tag: 'button',
  text: '立即购买',
  html: '<button class="buy">立即购买</button>',
  styles: 'display: inline-block; color: rgb(255, 255, 255); background-color: rgb(0, 0, 255); padding: 4px 8px; border-radius: 2px; font-size: 14px; font-weight: 700; margin: 0px',
  screenshot: 'data:image/png;base64,iVBORw0KGgo=',
  screenshotPath: '/tmp/kovra-design/pick-p1.png',
  screenshotError: '',
  ...over,
});
