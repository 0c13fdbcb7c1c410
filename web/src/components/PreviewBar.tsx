// The preview window's bar: history, the address, the design picker with its
// report channel, and the terminal session picks go to.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { previewGetState, previewHistory, previewNavigate, previewSetPicker } from '../api/commands';
import { onPreviewUiRefresh } from '../api/events';
import type { PreviewState } from '../api/types';
import { useTheme } from '../theme/useTheme';

const PICKER_TIP =
  'Design Mode：开启后悬停高亮元素，点击抓取 DOM/样式与截图发回给 Antigravity 会话（滚轮切换层级，Alt+点击选父级，Esc 退出）';

export function targetText(target: PreviewState['target']): string {
  if (!target) return '未关联会话';
  return `目标：${target.tabTitle || '新会话'}`;
}

export function PreviewBar() {
  useTheme(null);
  const [state, setState] = useState<PreviewState | null>(null);
  const [address, setAddress] = useState('');
  const first = useRef(true);

  const reload = useCallback(() => {
    previewGetState().then(
      (s) => {
        setState(s);
        if (first.current) {
          first.current = false;
          setAddress(s.url);
        }
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    reload();
    let stop: (() => void) | null = null;
    let live = true;
    onPreviewUiRefresh(reload).then(
      (fn) => (live ? (stop = fn) : fn()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [reload]);

  // A new page shows in the field unless the user is typing there.
  const url = state?.url ?? '';
  const fieldRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (document.activeElement !== fieldRef.current) setAddress(url);
  }, [url]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    const text = address.trim();
    if (text) previewNavigate(text).catch(() => {});
  };

  const pickerOn = !!state?.pickerOn;
  return (
    <div className="preview-bar">
      <button type="button" className="btn ghost small" title="后退" aria-label="后退" onClick={() => previewHistory('back').catch(() => {})}>
        ←
      </button>
      <button type="button" className="btn ghost small" title="前进" aria-label="前进" onClick={() => previewHistory('forward').catch(() => {})}>
        →
      </button>
      <button type="button" className="btn ghost small" title="刷新页面" aria-label="刷新页面" onClick={() => previewHistory('reload').catch(() => {})}>
        ⟳
      </button>
      <input
        ref={fieldRef}
        className="preview-address"
        value={address}
        spellCheck={false}
        placeholder="输入本地预览地址（如 localhost:5173），按回车前往"
        onChange={(e) => setAddress(e.target.value)}
        onFocus={() => setAddress(url)}
        onKeyDown={onKeyDown}
      />
      <button
        type="button"
        className={pickerOn ? 'btn small primary' : 'btn small'}
        aria-pressed={pickerOn}
        title={PICKER_TIP}
        onClick={() => previewSetPicker(!pickerOn).then(reload, () => {})}
      >
        拾取元素
      </button>
      {pickerOn && (
        <span
          className={state?.cdpOk ? 'preview-channel ok' : 'preview-channel fallback'}
          title={state?.cdpOk ? '回传通道：CDP 已就绪（含元素高清截图）' : '回传通道：HTTP 备用通道（CDP 未连接，不含截图）'}
        >
          {state?.cdpOk ? 'ok' : 'fallback'}
        </span>
      )}
      <span className="preview-target" title="拾取的元素上下文将发往此会话">
        {targetText(state?.target ?? null)}
      </span>
    </div>
  );
}
