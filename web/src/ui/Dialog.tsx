// The frame of every dialog: backdrop, title bar, body and footer, with the
// same closing, focus and Escape behaviour everywhere.
import { useEffect, useLayoutEffect, useRef, type MouseEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

/** Class of every full-window backdrop (dialogs and palettes); the last one in the page is on top. */
export const BACKDROP_CLASS = 'modal-backdrop';

export function isTopmostBackdrop(el: Element | null): boolean {
  if (!el || !el.isConnected) return false;
  const all = el.ownerDocument.querySelectorAll(`.${BACKDROP_CLASS}`);
  return all.length > 0 && all[all.length - 1] === el;
}

/** A key pressed while an input method composes text (it belongs to the input method). */
export function isComposingKey(e: KeyboardEvent): boolean {
  return e.isComposing || e.keyCode === 229;
}

/** Escape that closes: not while an input method composes text. */
export function isClosingEscape(e: KeyboardEvent): boolean {
  return e.key === 'Escape' && !isComposingKey(e);
}

/** Enter that confirms a field: not the Enter that ends an input method's composition. */
export function isConfirmingEnter(e: KeyboardEvent): boolean {
  return e.key === 'Enter' && !isComposingKey(e);
}

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  /** Pixels; never wider than 94 % of the window. */
  width?: number;
  /** Drawn in place: no backdrop and no Escape handling. */
  inline?: boolean;
}

export function Dialog({ title, children, footer, onClose, width, inline }: DialogProps) {
  const backdropRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Focus goes back to where it was when the dialog opened.
  useLayoutEffect(() => {
    if (inline) return;
    const opener = document.activeElement as HTMLElement | null;
    boxRef.current?.focus({ preventScroll: true });
    return () => {
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus({ preventScroll: true });
    };
  }, [inline]);

  useEffect(() => {
    if (inline) return;
    const onKey = (e: KeyboardEvent) => {
      if (!isClosingEscape(e) || !isTopmostBackdrop(backdropRef.current)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      onCloseRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [inline]);

  if (inline) {
    return (
      <div className="dialog-inline">
        <div className="dialog-body">{children}</div>
        {footer !== undefined && <div className="dialog-footer">{footer}</div>}
      </div>
    );
  }

  const onBackdropDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget && isTopmostBackdrop(e.currentTarget)) onCloseRef.current();
  };

  return createPortal(
    <div ref={backdropRef} className={BACKDROP_CLASS} onMouseDown={onBackdropDown}>
      <div
        ref={boxRef}
        className="dialog"
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        style={width !== undefined ? { width: `min(${width}px, 94vw)` } : undefined}
      >
        <div className="dialog-header">
          <h2 className="dialog-title">{title}</h2>
          <button type="button" className="btn ghost small icon-only" title="关闭 (Esc)" aria-label="关闭 (Esc)" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="dialog-body">{children}</div>
        {footer !== undefined && <div className="dialog-footer">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

export interface ConfirmDialogProps {
  title: ReactNode;
  /** Line breaks are kept. */
  message: string;
  confirmText?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmText = '确定', danger, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Dialog
      title={title}
      onClose={onCancel}
      width={420}
      footer={
        <>
          <button type="button" className="btn" onClick={onCancel}>
            取消
          </button>
          <button type="button" className={danger ? 'btn danger' : 'btn primary'} onClick={onConfirm}>
            {confirmText}
          </button>
        </>
      }
    >
      <p className="confirm-message">{message}</p>
    </Dialog>
  );
}

export interface SaveCancelFooterProps {
  onCancel: () => void;
  onSave: () => void;
  /** Disables the save button. */
  disabled?: boolean;
  /** Disables both buttons. */
  busy?: boolean;
  saveText?: string;
}

/** The footer of an editing dialog: 取消 and 保存. */
export function SaveCancelFooter({ onCancel, onSave, disabled, busy, saveText = '保存' }: SaveCancelFooterProps) {
  return (
    <>
      <button type="button" className="btn" disabled={busy} onClick={onCancel}>
        取消
      </button>
      <button type="button" className="btn primary" disabled={busy || disabled} onClick={onSave}>
        {saveText}
      </button>
    </>
  );
}
