// The drawer of past image conversations: search, rename, export, delete.
import { useState } from 'react';
import type { ImagenTask } from '../../api/types';
import { ConfirmDialog, isComposingKey } from '../../ui/Dialog';
import { exportFileName, exportMarkdown, formatTime, historyBucket, historyList, type ImagenConversation } from './imagenModel';

export interface HistoryDrawerProps {
  conversations: ImagenConversation[];
  currentId: string;
  tasks: Map<string, ImagenTask>;
  onClose: () => void;
  onSelect: (id: string) => void;
  onNew: () => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function HistoryDrawer({ conversations, currentId, tasks, onClose, onSelect, onNew, onRename, onDelete }: HistoryDrawerProps) {
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [toDelete, setToDelete] = useState<ImagenConversation | null>(null);
  const list = historyList(conversations, search);
  const searching = search.trim() !== '';

  const finishRename = (conv: ImagenConversation) => {
    if (!editing || editing.id !== conv.id) return;
    const text = editing.text.trim();
    setEditing(null);
    if (text && text !== conv.title) onRename(conv.id, text);
  };

  let lastBucket = '';
  return (
    <div className="ig-drawer-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <aside className="ig-drawer" role="dialog" aria-modal="true" aria-label="历史对话">
        <div className="ig-pop-head">
          <b>历史对话</b>
          <button type="button" aria-label="关闭" onClick={onClose}>
            ×
          </button>
        </div>
        <input value={search} placeholder="搜索对话标题或提示词" onChange={(e) => setSearch(e.target.value)} />
        <button type="button" onClick={onNew}>
          新建对话
        </button>
        {list.length === 0 && <div className="ig-empty">{searching ? '没有匹配的对话' : '暂无历史对话'}</div>}
        <div className="ig-history">
          {list.map((c) => {
            const bucket = searching ? '' : historyBucket(c.updatedAt);
            const heading = bucket && bucket !== lastBucket ? bucket : '';
            lastBucket = bucket || lastBucket;
            const lastUser = [...c.messages].reverse().find((m) => m.role === 'user');
            return (
              <div key={c.id}>
                {heading && <div className="ig-muted ig-bucket">{heading}</div>}
                <div className={c.id === currentId ? 'ig-history-row current' : 'ig-history-row'} data-testid="imagen-history-row" aria-current={c.id === currentId || undefined}>
                  {editing?.id === c.id ? (
                    <input
                      autoFocus
                      aria-label="重命名"
                      value={editing.text}
                      onChange={(e) => setEditing({ id: c.id, text: e.target.value })}
                      onBlur={() => finishRename(c)}
                      onKeyDown={(e) => {
                        if (isComposingKey(e.nativeEvent)) return;
                        if (e.key === 'Enter') finishRename(c);
                        if (e.key === 'Escape') {
                          e.stopPropagation();
                          setEditing(null);
                        }
                      }}
                    />
                  ) : (
                    <button type="button" className="ig-history-main" onClick={() => onSelect(c.id)}>
                      <div>{c.title || '新对话'}</div>
                      <div className="ig-muted">{`${lastUser?.prompt || '空白对话'} · ${formatTime(c.updatedAt)}`}</div>
                    </button>
                  )}
                  <button type="button" className="ig-link" title="重命名" onClick={() => setEditing({ id: c.id, text: c.title || '新对话' })}>
                    改名
                  </button>
                  <button type="button" className="ig-link" title="导出 Markdown" onClick={() => download(exportFileName(c.title), exportMarkdown(c, tasks))}>
                    导出
                  </button>
                  <button type="button" className="ig-link" title="删除对话" onClick={() => setToDelete(c)}>
                    🗑
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      </aside>
      {toDelete && (
        <ConfirmDialog
          title="删除历史对话"
          message={`确定删除「${toDelete.title || '新对话'}」？仅删除历史对话记录，已生成的图片素材仍保留在图库中。`}
          confirmText="删除对话"
          danger
          onConfirm={() => {
            onDelete(toDelete.id);
            setToDelete(null);
          }}
          onCancel={() => setToDelete(null)}
        />
      )}
    </div>
  );
}
