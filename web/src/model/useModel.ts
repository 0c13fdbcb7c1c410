import { useSyncExternalStore } from 'react';
import type { ShellModel } from './model';

/** Re-renders whenever the model changes; returns its change counter. */
export function useModel(model: ShellModel): number {
  return useSyncExternalStore(model.subscribe, model.getVersion);
}
