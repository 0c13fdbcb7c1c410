// One generated or reference image, large: zoom, panning, navigation among
// the task's images and its details.
import { useEffect, useRef, useState, type PointerEvent, type WheelEvent } from 'react';
import * as api from '../../api/commands';
import { errorText } from '../../api/errors';
import type { ImageData, ImagenRefImage, ImagenTask } from '../../api/types';
import { Dialog } from '../../ui/Dialog';
import { liveIndices, stepImage, zoomBy } from './imagenModel';

export type ViewerTarget = { taskId: string; index: number } | { ref: ImagenRefImage };

export interface ImageViewerProps {
  target: ViewerTarget;
  tasks: Map<string, ImagenTask>;
  onOpen: (target: ViewerTarget) => void;
  onClose: () => void;
  onError: (text: string) => void;
  onUseAsRef: (task: ImagenTask, index: number) => void;
  onSameAgain: (task: ImagenTask) => void;
}

export function ImageViewer({ target, tasks, onOpen, onClose, onError, onUseAsRef, onSameAgain }: ImageViewerProps) {
  const [data, setData] = useState<ImageData | null>(null);
  const [zoom, setZoom] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const seq = useRef(0);
  const task = 'taskId' in target ? tasks.get(target.taskId) ?? null : null;
  const index = 'taskId' in target ? target.index : -1;
  const ref = 'ref' in target ? target.ref : null;
  const key = ref ? `ref:${ref.id}:${ref.path}:${ref.url}` : `${'taskId' in target ? target.taskId : ''}:${index}`;

  useEffect(() => {
    const n = ++seq.current;
    setData(null);
    setZoom(1);
    setOffset({ x: 0, y: 0 });
    if (ref && ref.url) {
      setData({ base64: '', mime: ref.mime || 'image/png', path: ref.url });
      return;
    }
    const read = ref ? api.imagenReadRefImage(ref.path) : api.imagenReadImage((target as { taskId: string }).taskId, index);
    read.then((d) => n === seq.current && setData(d)).catch((err) => n === seq.current && onError(errorText(err)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const live = task ? liveIndices(task) : [];
  const go = (dir: 1 | -1) => task && onOpen({ taskId: task.id, index: stepImage(live, index, dir) });
  useEffect(() => {
    if (live.length < 2) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowLeft') go(-1);
      if (e.key === 'ArrowRight') go(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const onWheel = (e: WheelEvent) => {
    const next = zoomBy(zoom, e.deltaY);
    setZoom(next);
    if (next === 1) setOffset({ x: 0, y: 0 });
  };
  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (zoom <= 1 || e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, ox: offset.x, oy: offset.y };
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d) setOffset({ x: d.ox + e.clientX - d.x, y: d.oy + e.clientY - d.y });
  };

  const img = task?.images[index];
  const title = ref ? '参考图预览' : `查看图片（${Math.max(1, live.indexOf(index) + 1)}/${Math.max(1, live.length)}）`;
  const src = data ? (data.base64 ? `data:${data.mime};base64,${data.base64}` : data.path) : '';
  const path = img?.path || data?.path || ref?.path || ref?.url || '';
  const styleName = typeof task?.styleName === 'string' ? task.styleName : '';
  const close = (then: () => void) => () => {
    onClose();
    then();
  };

  return (
    <Dialog title={title} width={920} onClose={onClose}>
      <div className="ig-viewer">
        <div
          className="ig-stage"
          data-testid="imagen-viewer-stage"
          onWheel={onWheel}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={() => (drag.current = null)}
          onDoubleClick={() => {
            setZoom(1);
            setOffset({ x: 0, y: 0 });
          }}
        >
          {src ? (
            <img src={src} alt={task?.prompt ?? ref?.name ?? ''} style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom})` }} draggable={false} />
          ) : (
            <span className="ig-muted">加载中…</span>
          )}
          <div className="ig-muted ig-hint">{zoom > 1 ? `${Math.round(zoom * 100)}% · 拖动平移 · 双击复位` : '滚轮缩放 · 放大后拖动 · 双击复位'}</div>
          {live.length > 1 && (
            <div className="ig-row">
              <button type="button" onClick={() => go(-1)}>
                上一张
              </button>
              <button type="button" onClick={() => go(1)}>
                下一张
              </button>
            </div>
          )}
        </div>
        <div className="ig-rail">
          {task && img && (
            <>
              <h4>提示词</h4>
              <div className="ig-prompt">{task.prompt}</div>
              {img.revisedPrompt && (
                <>
                  <h4>上游改写</h4>
                  <div className="ig-prompt">{img.revisedPrompt}</div>
                </>
              )}
              <h4>参数快照</h4>
              <div>{`${task.model} · ${task.size} · ${task.n} 张${styleName ? ` · ${styleName}` : ''}`}</div>
              <h4>文件信息</h4>
              <div>
                {`${img.width && img.height ? `${img.width}×${img.height} · ` : ''}${img.mime}${img.bytes > 0 ? ` · ${(img.bytes / 1048576).toFixed(1)} MB` : ''}`}
              </div>
            </>
          )}
          {ref && (
            <>
              <h4>参考图</h4>
              <div>{`${ref.name}${ref.width && ref.height ? `（${ref.width}×${ref.height}）` : ''}`}</div>
            </>
          )}
          <h4>路径</h4>
          <div className="ig-path">{path}</div>
          <div className="ig-row wrap">
            {task && img && (
              <>
                <button type="button" onClick={close(() => onUseAsRef(task, index))}>
                  以此图作参考
                </button>
                <button type="button" onClick={close(() => onSameAgain(task))}>
                  生成同款
                </button>
              </>
            )}
            {path && (
              <button type="button" onClick={() => api.clipboardSetText(path).catch((err) => console.warn(errorText(err)))}>
                复制路径
              </button>
            )}
            {path && !path.startsWith('http') && (
              <button type="button" onClick={() => api.revealInExplorer(path).catch(() => undefined)}>
                打开目录
              </button>
            )}
          </div>
        </div>
      </div>
    </Dialog>
  );
}
