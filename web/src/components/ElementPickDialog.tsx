// An element picked in the preview window: its screenshot, selector, page,
// text, styles and markup, and the user's requirement that makes it a prompt
// for the target session.
import { useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { DesignPick } from '../api/types';
import { pickPrompt, stylesText } from '../model/designPick';
import { Dialog, isComposingKey } from '../ui/Dialog';
import './elementPick.css';

export interface ElementPickDialogProps {
  pick: DesignPick;
  /** Title of the target tab, when it still exists. */
  targetTitle?: string;
  onSend: (text: string) => void;
  /** Puts the prompt into the target's input without sending it. */
  onFill: (text: string) => void;
  onClose: () => void;
}

export function ElementPickDialog({ pick, targetTitle, onSend, onFill, onClose }: ElementPickDialogProps) {
  const [requirement, setRequirement] = useState('');
  const [stylesOpen, setStylesOpen] = useState(false);
  const [stylesOverflow, setStylesOverflow] = useState(false);
  const stylesRef = useRef<HTMLPreElement>(null);
  const styles = stylesText(pick);
  const text = typeof pick.text === 'string' ? pick.text : '';
  const html = typeof pick.html === 'string' ? pick.html : '';
  const ready = requirement.trim() !== '';

  // Measured while clipped; kept while the user has it open.
  useLayoutEffect(() => {
    const el = stylesRef.current;
    if (el && !stylesOpen) setStylesOverflow(el.scrollHeight > el.clientHeight + 1);
  }, [styles, stylesOpen]);

  const handOff = (to: (text: string) => void) => {
    if (!ready) return;
    to(pickPrompt(pick, requirement));
    onClose();
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const native = e.nativeEvent;
    if (isComposingKey(native)) return;
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      handOff(onSend);
    }
  };

  return (
    <Dialog
      title={`页面元素 → ${targetTitle || '目标会话'}`}
      width={560}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn small" data-testid="pick-discard" onClick={onClose}>
            丢弃
          </button>
          <button
            type="button"
            className="btn small"
            data-testid="pick-fill"
            title="填入目标会话的输入框，不发送，可继续编辑"
            disabled={!ready}
            onClick={() => handOff(onFill)}
          >
            加到对话
          </button>
          <button type="button" className="btn primary small" data-testid="pick-send" disabled={!ready} onClick={() => handOff(onSend)}>
            直接发送
          </button>
        </>
      }
    >
      <div className="element-pick" data-testid="element-pick">
        {pick.screenshot ? (
          <img className="element-pick-shot" data-testid="pick-screenshot" src={pick.screenshot} alt={pick.selector} />
        ) : (
          <p className="field-note danger" data-testid="pick-screenshot-error">{`截图不可用：${pick.screenshotError ?? ''}`}</p>
        )}
        <dl className="element-pick-rows">
          <dt>选择器</dt>
          <dd>
            <code>{pick.selector}</code>
          </dd>
          <dt>页面</dt>
          <dd>{pick.url}</dd>
          {text.trim() && (
            <>
              <dt>文本</dt>
              <dd>{text}</dd>
            </>
          )}
          <dt>样式</dt>
          <dd>
            <pre ref={stylesRef} className={stylesOpen ? 'element-pick-styles' : 'element-pick-styles clipped'} data-testid="pick-styles">
              {styles}
            </pre>
            {(stylesOverflow || stylesOpen) && (
              <button type="button" className="link" onClick={() => setStylesOpen((v) => !v)}>
                {stylesOpen ? '收起' : '展开'}
              </button>
            )}
          </dd>
        </dl>
        <details className="element-pick-html">
          <summary>{`HTML 片段（${html.length} 字符）`}</summary>
          <pre>{html}</pre>
        </details>
        <textarea
          className="element-pick-requirement"
          data-testid="pick-requirement"
          rows={4}
          placeholder="我的要求：比如「把这个按钮改成圆角描边样式，悬停时加深」…"
          value={requirement}
          onChange={(e) => setRequirement(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
    </Dialog>
  );
}
