// What the upstream model will make of an image size text, asked of the native
// side a moment after the text settles.
import { useEffect, useState } from 'react';
import { imagenResolveSize } from '../api/commands';

/** The words of a size hint that differ between the pages showing one. */
export interface SizeHintTexts {
  invalid: string;
  auto: string;
}

export interface SizeHintLine {
  text: string;
  /** The text is no valid size: shown in the danger colour. */
  bad: boolean;
}

/** The hint for `size`, asked `delayMs` after it last changed; a newer size
 * drops the older answer. Null `size` asks nothing and shows no hint. */
export function useSizeHint(size: string | null, delayMs: number, texts: SizeHintTexts): SizeHintLine | null {
  const [hint, setHint] = useState<SizeHintLine | null>(null);
  const { invalid, auto } = texts;
  useEffect(() => {
    if (size === null) {
      setHint(null);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      imagenResolveSize(size)
        .then((r) => {
          if (!live) return;
          if (!r) setHint({ text: invalid, bad: true });
          else if (r.pixels === 'auto') setHint({ text: auto, bad: false });
          else setHint({ text: `实际出图：${r.w}×${r.h}${r.clamped ? '（已按上游规则调整）' : ''}`, bad: false });
        })
        .catch(() => undefined);
    }, delayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [size, delayMs, invalid, auto]);
  return hint;
}
