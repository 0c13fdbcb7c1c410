// The light or dark token set of the page, from the `theme` setting or the
// system's colour-scheme preference.
import { setWindowTheme } from '../bridge/framework';

export type ResolvedTheme = 'light' | 'dark';

const DARK_QUERY = '(prefers-color-scheme: dark)';

/** "light" and "dark" as set; anything else ("system") follows the system. */
export function resolveTheme(setting: string | null | undefined, systemDark: boolean): ResolvedTheme {
  if (setting === 'light' || setting === 'dark') return setting;
  return systemDark ? 'dark' : 'light';
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

/** Calls `onChange` whenever the system preference changes; returns the stop function. */
export function watchSystemTheme(onChange: (dark: boolean) => void): () => void {
  if (typeof window.matchMedia !== 'function') return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const listener = (e: MediaQueryListEvent) => onChange(e.matches);
  query.addEventListener('change', listener);
  return () => query.removeEventListener('change', listener);
}

export function applyTheme(theme: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = theme;
}

/** Marks the root for the Windows font stacks when the platform name begins with "win". */
export function applyPlatform(platformName: string, root: HTMLElement = document.documentElement): void {
  if (/^win/i.test(platformName)) root.dataset.platform = 'windows';
  else delete root.dataset.platform;
}

/** Tells the native window the user's theme; "system" lets it follow the system. */
export async function syncWindowTheme(setting: string | null | undefined): Promise<void> {
  const value = setting === 'light' || setting === 'dark' ? setting : null;
  try {
    await setWindowTheme(value);
  } catch (err) {
    console.warn('窗口主题同步失败', err);
  }
}
