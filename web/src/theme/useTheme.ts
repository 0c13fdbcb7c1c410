import { useEffect, useState } from 'react';
import { applyTheme, resolveTheme, syncWindowTheme, systemPrefersDark, watchSystemTheme, type ResolvedTheme } from './theme';

/**
 * Applies the `theme` setting to the page ("system" follows the system and
 * its changes). With `syncWindow`, the native window is told each setting
 * once it is known.
 */
export function useTheme(setting: string | null | undefined, syncWindow = false): ResolvedTheme {
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  const theme = resolveTheme(setting, systemDark);

  useEffect(() => watchSystemTheme(setSystemDark), []);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    if (syncWindow && setting != null) void syncWindowTheme(setting);
  }, [syncWindow, setting]);

  return theme;
}
