// The dangerous items of allowed paths and check commands, which the user
// acknowledges one by one before they may run.
import { useCallback, useEffect, useState } from 'react';
import { deliveryFlags } from '../api/commands';

export interface Flag {
  code: string;
  message: string;
}

export interface DangerFlags {
  flags: Flag[];
  /** The flags of the present scope and commands are known. */
  ready: boolean;
  error: string;
  acknowledged: string[];
  allAcknowledged: boolean;
  acknowledge: (code: string, on: boolean) => void;
  clear: () => void;
}

export const CLASSIFY_FAILED = '暂时无法取得危险项分类，请检查检查命令的格式后重试。';

/** The acknowledged codes, in the order they were ticked, with their toggles. */
function useAcknowledged() {
  const [acknowledged, setAcknowledged] = useState<string[]>([]);
  const acknowledge = useCallback(
    (code: string, on: boolean) => setAcknowledged((list) => (on ? [...list.filter((c) => c !== code), code] : list.filter((c) => c !== code))),
    [],
  );
  const clear = useCallback(() => setAcknowledged([]), []);
  return { acknowledged, setAcknowledged, acknowledge, clear };
}

function checklist(flags: Flag[], ack: ReturnType<typeof useAcknowledged>, ready: boolean, error: string): DangerFlags {
  const { acknowledged, acknowledge, clear } = ack;
  return { flags, ready, error, acknowledged, allAcknowledged: flags.every((f) => acknowledged.includes(f.code)), acknowledge, clear };
}

/**
 * The flags of `scope` and `commands`, asked again whenever either changes
 * (nothing while the commands do not parse); acknowledgements of codes no
 * longer returned are dropped, and only the newest answer counts.
 */
export function useDangerFlags(scope: string[], commands: string[][] | null): DangerFlags {
  const key = commands ? JSON.stringify([scope, commands]) : '';
  const [answer, setAnswer] = useState<{ key: string; flags: Flag[]; error: string } | null>(null);
  const ack = useAcknowledged();
  const { setAcknowledged } = ack;
  useEffect(() => {
    if (!key) return;
    const [s, c] = JSON.parse(key) as [string[], string[][]];
    let live = true;
    deliveryFlags(s, c).then(
      (flags) => {
        if (!live) return;
        setAnswer({ key, flags, error: '' });
        setAcknowledged((list) => list.filter((code) => flags.some((f) => f.code === code)));
      },
      () => live && setAnswer({ key, flags: [], error: CLASSIFY_FAILED }),
    );
    return () => {
      live = false;
    };
  }, [key, setAcknowledged]);
  const current = answer && answer.key === key ? answer : null;
  return checklist(current?.flags ?? [], ack, !!current && !current.error, current?.error ?? '');
}

/**
 * Flags that are known already (a stored run, a plan); nothing is
 * acknowledged at first.
 */
export function useKnownFlags(flags: Flag[]): DangerFlags {
  return checklist(flags, useAcknowledged(), true, '');
}

/**
 * One checkbox per flag under "需要逐项确认", or the classification's
 * failure (`error`, by default the hook's own). `label` is a flag's text,
 * by default its message.
 */
export function FlagChecklist({
  danger,
  error = danger.error,
  testId = 'danger-flags',
  itemTestId,
  label = (f) => f.message,
}: {
  danger: DangerFlags;
  error?: string;
  testId?: string;
  itemTestId?: string;
  label?: (flag: Flag) => string;
}) {
  if (error) return <p className="pg-error">{error}</p>;
  if (danger.flags.length === 0) return null;
  return (
    <div className="danger-flags" data-testid={testId}>
      <h4>需要逐项确认</h4>
      {danger.flags.map((f) => (
        <label key={f.code} className="check-row">
          <input
            type="checkbox"
            checked={danger.acknowledged.includes(f.code)}
            onChange={(e) => danger.acknowledge(f.code, e.target.checked)}
            data-testid={itemTestId}
          />
          {label(f)}
        </label>
      ))}
    </div>
  );
}
