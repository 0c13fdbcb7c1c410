// Commands the front end knows whose native side is not built yet. Their
// buttons are disabled with `PENDING_TITLE` instead of failing with
// "Command … not found". A native test keeps the list true: every name in it
// is one the program does not register yet.
import names from './pending-commands.json';

export const PENDING_COMMANDS: ReadonlySet<string> = new Set(names);

export const PENDING_TITLE = '该功能在当前版本尚未提供';

/** The tooltip of a control whose command is not built, else undefined. */
export const pendingTitle = (command: string): string | undefined => (PENDING_COMMANDS.has(command) ? PENDING_TITLE : undefined);
