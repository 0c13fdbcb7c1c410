import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { applyPlatform, resolveTheme, syncWindowTheme } from './theme';

const css = readFileSync(resolve(__dirname, 'theme.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

const rules = [...css.matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, sel, body]) => ({
  selectors: sel!.split(',').map((s) => s.trim()),
  body: body!,
}));

/** The first rule whose selector list contains `selector`. */
function rule(selector: string) {
  const found = rules.find((r) => r.selectors.includes(selector));
  if (!found) throw new Error(`no rule for ${selector}`);
  return found;
}

/** The custom properties of that rule. */
function tokens(selector: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [, name, value] of rule(selector).body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g))
    out[name!] = value!.replace(/\s+/g, ' ').trim();
  return out;
}

describe('design tokens', () => {
  const light = tokens(':root[data-theme="light"]');
  const dark = tokens(':root[data-theme="dark"]');
  it.each([
    ['--bg', '#ffffff', '#1d1c1e'],
    ['--bg-sidebar', '#f4f5f7', '#222124'],
    ['--bg-panel', '#ffffff', '#252428'],
    ['--bg-elevated', '#ffffff', '#2d2c30'],
    ['--bg-elev', '#ffffff', '#2d2c30'],
    ['--bg-control', '#f5f6f8', '#353439'],
    ['--bg-inset', '#f5f7fa', '#19181b'],
    ['--bg-hover', '#eaedf2', '#2f2e33'],
    ['--bg-active', '#e2e6ee', '#39383d'],
    ['--bg-selected', '#eaf2fd', '#353439'],
    ['--border', '#e6e8ee', '#313035'],
    ['--border-strong', '#d5dce6', '#45444b'],
    ['--text', '#1f2329', '#e2e1e5'],
    ['--text-dim', '#5c6370', '#9a9b9f'],
    ['--text-faint', '#8c939f', '#737479'],
    ['--accent', '#3b6ee0', '#7796d3'],
    ['--accent-solid', '#477ae1', '#5574ae'],
    ['--accent-hover', '#3566ce', '#6483be'],
    ['--accent-text', '#ffffff', '#ffffff'],
    ['--accent-dim', '#ebf3fd', 'rgba(119, 150, 211, 0.15)'],
    ['--accent-soft', '#dceafe', 'rgba(119, 150, 211, 0.22)'],
    ['--accent-border', '#b8cef5', '#465a7e'],
    ['--focus-ring', 'rgba(71, 122, 225, 0.24)', 'rgba(119, 150, 211, 0.3)'],
    ['--danger', '#d94c50', '#d96872'],
    ['--danger-dim', 'rgba(217, 76, 80, 0.1)', 'rgba(217, 104, 114, 0.16)'],
    ['--ok', '#188652', '#5bc28c'],
    ['--ok-dim', 'rgba(24, 134, 82, 0.1)', 'rgba(91, 194, 140, 0.15)'],
    ['--warn', '#c47314', '#e0b366'],
    ['--warn-dim', 'rgba(196, 115, 20, 0.11)', 'rgba(224, 179, 102, 0.15)'],
    ['--term-bg', '#ffffff', '#1d1c1e'],
  ])('%s is %s light and %s dark', (name, l, d) => {
    expect(light[name]).toBe(l);
    expect(dark[name]).toBe(d);
  });

  it('light is also the set without a theme attribute', () => {
    expect(rule(':root[data-theme="light"]').selectors).toContain(':root');
  });

  it('has the shared sizes, fonts and the Windows font stacks', () => {
    const base = tokens(':root');
    expect(base['--radius-sm']).toBe('5px');
    expect(base['--radius']).toBe('7px');
    expect(base['--radius-lg']).toBe('10px');
    expect(base['--transition']).toBe('0.11s cubic-bezier(0.2, 0, 0, 1)');
    expect(base['--font-mono']).toBe('"JetBrains Mono", "SF Mono", "Cascadia Mono", Menlo, Consolas, "Courier New", monospace');
    expect(base['--font-ui']).toMatch(/"SF Pro Text", "Segoe UI Variable Text", "Segoe UI", "PingFang SC", "Microsoft YaHei UI", system-ui, sans-serif$/);
    const win = tokens(':root[data-platform="windows"]');
    expect(win['--font-ui']).toBe('"Segoe UI Variable Text", "Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", sans-serif');
    expect(win['--font-mono']).toBe('"Cascadia Mono", Consolas, "Microsoft YaHei UI", "Microsoft YaHei", monospace');
  });

  it('uses only variables the theme defines, so no light fallback shows in the dark theme', () => {
    const defined = new Set([...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
    const used = [...new Set([...css.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]))];
    expect(used.filter((name) => !defined.has(name))).toEqual([]);
  });
});

describe('theme choice', () => {
  it.each<[string | null, boolean, string]>([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    [null, true, 'dark'],
    ['Dark', false, 'light'],
  ])('setting %j with a dark system %s → %s', (setting, systemDark, theme) => {
    expect(resolveTheme(setting, systemDark)).toBe(theme);
  });

  it.each<[string, string | undefined]>([
    ['Win32', 'windows'],
    ['windows', 'windows'],
    ['Linux x86_64', undefined],
    ['MacIntel', undefined],
  ])('platform %j marks the root as %j', (platform, mark) => {
    const root = document.createElement('html');
    applyPlatform(platform, root);
    expect(root.dataset.platform).toBe(mark);
  });
});

describe('window theme', () => {
  afterEach(() => setTransport(null));

  it('sends the chosen theme, null for system, and only warns on a refusal', async () => {
    const fake = new FakeTransport();
    setTransport(fake);
    fake.answers['plugin:window|set_theme'] = null;
    await syncWindowTheme('dark');
    await syncWindowTheme('system');
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:window|set_theme', { theme: 'dark' }],
      ['plugin:window|set_theme', { theme: null }],
    ]);
    fake.failures['plugin:window|set_theme'] = 'Command plugin:window|set_theme not allowed';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(syncWindowTheme('light')).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('窗口主题同步失败', 'Command plugin:window|set_theme not allowed');
  });
});
