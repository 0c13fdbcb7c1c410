import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmDialog, Dialog } from './Dialog';

afterEach(cleanup);

const escape = (init: KeyboardEventInit = {}) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape', ...init });
const backdrops = () => document.querySelectorAll('.modal-backdrop');

/** A dialog with a button that opens a confirmation over it. */
function Stack({ onOuterClose, onConfirmCancel }: { onOuterClose: () => void; onConfirmCancel: () => void }) {
  const [outer, setOuter] = useState(true);
  const [confirm, setConfirm] = useState(false);
  if (!outer) return null;
  return (
    <Dialog
      title="项目设置"
      onClose={() => {
        onOuterClose();
        setOuter(false);
      }}
    >
      <button onClick={() => setConfirm(true)}>删除</button>
      {confirm && (
        <ConfirmDialog
          title="确认删除"
          message="删除后无法恢复"
          onConfirm={() => setConfirm(false)}
          onCancel={() => {
            onConfirmCancel();
            setConfirm(false);
          }}
        />
      )}
    </Dialog>
  );
}

describe('Dialog', () => {
  it('Escape with a confirmation open over a dialog closes only the confirmation', () => {
    const onOuterClose = vi.fn();
    const onConfirmCancel = vi.fn();
    render(<Stack onOuterClose={onOuterClose} onConfirmCancel={onConfirmCancel} />);
    fireEvent.click(screen.getByText('删除'));
    expect(backdrops()).toHaveLength(2);

    escape();
    expect(onConfirmCancel).toHaveBeenCalledOnce();
    expect(onOuterClose).not.toHaveBeenCalled();
    expect(backdrops()).toHaveLength(1);

    escape();
    expect(onOuterClose).toHaveBeenCalledOnce();
    expect(backdrops()).toHaveLength(0);
  });

  it('stops the closing Escape from reaching other listeners', () => {
    const later = vi.fn();
    window.addEventListener('keydown', later);
    try {
      render(<Dialog title="t" onClose={() => {}} />);
      escape();
      expect(later).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', later);
    }
  });

  it('ignores Escape while text is being composed', () => {
    const onClose = vi.fn();
    render(<Dialog title="t" onClose={onClose} />);
    escape({ isComposing: true });
    escape({ keyCode: 229 });
    expect(onClose).not.toHaveBeenCalled();
  });

  it('closes on a press on the backdrop, not on one inside the box', () => {
    const onClose = vi.fn();
    render(
      <Dialog title="标题" onClose={onClose} footer={<button>保存</button>}>
        <input aria-label="名称" />
      </Dialog>,
    );
    fireEvent.mouseDown(screen.getByLabelText('名称'));
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(screen.getByText('保存'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(backdrops()[0]!);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('a press on a lower backdrop does nothing while another dialog is on top', () => {
    const lower = vi.fn();
    render(
      <>
        <Dialog title="a" onClose={lower} />
        <Dialog title="b" onClose={() => {}} />
      </>,
    );
    fireEvent.mouseDown(backdrops()[0]!);
    expect(lower).not.toHaveBeenCalled();
  });

  it('closes with the close mark', () => {
    const onClose = vi.fn();
    render(<Dialog title="t" onClose={onClose} />);
    fireEvent.click(screen.getByTitle('关闭 (Esc)'));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('gives focus back to the element that had it, if it still exists', () => {
    function Opener() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button onClick={() => setOpen(true)}>打开</button>
          {open && <Dialog title="t" onClose={() => setOpen(false)} />}
        </>
      );
    }
    render(<Opener />);
    const opener = screen.getByText('打开');
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    escape();
    expect(document.activeElement).toBe(opener);
  });

  it('does not refocus an element that is gone', () => {
    const button = document.createElement('button');
    document.body.appendChild(button);
    button.focus();
    const view = render(<Dialog title="t" onClose={() => {}} />);
    button.remove();
    expect(() => view.unmount()).not.toThrow();
    expect(document.activeElement).not.toBe(button);
  });

  it('is never wider than 94 % of the window', () => {
    render(<Dialog title="t" onClose={() => {}} width={720} />);
    expect(screen.getByRole('dialog').style.width).toBe('min(720px, 94vw)');
  });

  it('inline: drawn in place, with no backdrop and no Escape handling', () => {
    const onClose = vi.fn();
    const { container } = render(
      <Dialog title="t" onClose={onClose} inline footer={<span>尾</span>}>
        <span>内容</span>
      </Dialog>,
    );
    expect(backdrops()).toHaveLength(0);
    expect(container.textContent).toBe('内容尾');
    escape();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('ConfirmDialog', () => {
  it('offers 取消 and the confirm text, primary by default', () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<ConfirmDialog title="确认" message={'第一行\n第二行'} onConfirm={onConfirm} onCancel={onCancel} />);
    const confirm = screen.getByText('确定');
    expect(confirm.className).toBe('btn primary');
    expect(screen.getByText(/第一行/).textContent).toBe('第一行\n第二行');
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByText('取消'));
    expect(onCancel).toHaveBeenCalledOnce();
  });

  it('uses the danger style and its own text when asked; Escape cancels', () => {
    const onCancel = vi.fn();
    render(<ConfirmDialog title="删除" message="m" confirmText="删除" danger onConfirm={() => {}} onCancel={onCancel} />);
    expect(screen.getByRole('button', { name: '删除' }).className).toBe('btn danger');
    act(() => {
      escape();
    });
    expect(onCancel).toHaveBeenCalledOnce();
  });
});
