// The two error texts that views act on, and the text of a rejection.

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

/** True when `fs_write_text` failed because the file changed on disk. */
export function isWriteConflict(err: unknown): boolean {
  return errorText(err).includes('conflict');
}
