// Operations of the desktop framework, answered by the native router rather
// than by a command of the application. Only the main window may call them.
import { invoke } from './index';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  /** Choose folders instead of files. */
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export type WindowTheme = 'light' | 'dark';

/** The chosen path, the chosen paths when `multiple`, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { ...options });
}

/** The chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { ...options });
}

/** Sets the asking window's theme; null follows the system. */
export function setWindowTheme(theme: WindowTheme | null): Promise<void> {
  return invoke('plugin:window|set_theme', { theme });
}

/** Quits the application through the quit handshake, as the tray's "退出" does. */
export function requestQuit(): Promise<void> {
  return invoke('plugin:app|quit', {});
}
