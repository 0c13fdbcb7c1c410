// The error texts that views act on, and the text of a rejection.
import { CONNECTION_LOST_ERROR } from '../bridge/client';

export const ACCOUNT_SWITCH_BUSY = '正在切换账号，请稍候';

/** The text of a rejected call: commands reject with text, anything else is described. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return '';
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

/**
 * True when the failure is the account-switch busy refusal: trimmed, without
 * a leading "Error:" and its spaces, without trailing full stops of either form.
 */
export function isAccountSwitchBusy(err: unknown): boolean {
  const text = errorText(err)
    .trim()
    .replace(/^Error:\s*/, '')
    .replace(/[.。]+$/, '');
  return text === ACCOUNT_SWITCH_BUSY;
}

/** Why a start lost with the bridge may be running all the same, and what ends it. */
export const SPAWN_UNCONFIRMED = '与本机程序的连接中断，无法确认会话是否已启动；关闭标签或重新启动都会结束它';

/** True when the bridge went down before the reply came: the command may have run all the same. */
export function isConnectionLost(err: unknown): boolean {
  return errorText(err) === CONNECTION_LOST_ERROR;
}

/** True when `fs_write_text` failed because the file changed on disk. */
export function isWriteConflict(err: unknown): boolean {
  return errorText(err).includes('conflict');
}
