// A small panel placed at an anchor: below it when it fits, else above; kept
// inside the window. Escape or a press outside closes it.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { isClosingEscape } from './Dialog';

export interface AnchorRect {
  left: number;
  top: number;
  bottom: number;
}

export interface PopoverProps {
  anchor: AnchorRect;
  label: string;
  width?: number;
  minWidth?: number;
  height?: number;
  onClose: () => void;
  children: ReactNode;
}

const MARGIN = 12;

/** Where a panel of `w` by `h` goes for `anchor` in a window of `vw` by `vh`. */
export function placePopover(anchor: AnchorRect, w: number, h: number, vw: number, vh: number): { left: number; top: number } {
  const left = Math.max(MARGIN, Math.min(anchor.left, vw - w - MARGIN));
  const below = anchor.bottom + 4;
  const fitsBelow = below + h <= vh - MARGIN;
  const roomAbove = anchor.top - 4 - h >= MARGIN;
  const top = fitsBelow || !roomAbove ? Math.max(MARGIN, Math.min(below, vh - h - MARGIN)) : anchor.top - 4 - h;
  return { left, top };
}

export function Popover({ anchor, label, width, minWidth, height, onClose, children }: PopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number }>({ left: anchor.left, top: anchor.bottom + 4 });
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const rect = box.getBoundingClientRect();
    setPlace(placePopover(anchor, rect.width, rect.height, window.innerWidth, window.innerHeight));
  }, [anchor.left, anchor.top, anchor.bottom]);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onCloseRef.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (!isClosingEscape(e)) return;
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
    };
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, []);

  return createPortal(
    <div
      ref={ref}
      className="popover"
      role="menu"
      aria-label={label}
      style={{ position: 'fixed', left: place.left, top: place.top, width, minWidth, maxHeight: height, zIndex: 60 }}
    >
      {children}
    </div>,
    document.body,
  );
}
