// The image studio: conversations of prompts and their image tasks, the
// composer with references, style and parameters, and the gallery.
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from 'react';
import * as api from '../../api/commands';
import { errorText } from '../../api/errors';
import { onImagenSettingsUpdated, onImagenTask } from '../../api/events';
import { useEvent } from '../../api/listeners';
import type { ImagenRefImage, ImagenSettingsView, ImagenTask } from '../../api/types';
import { openDialog } from '../../bridge/framework';
import type { ImagenPageEntryProps } from '../../components/pageProps';
import { useSizeHint } from '../../model/sizeHint';
import { ConfirmDialog, isConfirmingEnter } from '../../ui/Dialog';
import { Badge, MessageSlot, TwoWay, useNotice } from '../../ui/common';
import {
  MAX_REFS,
  MODEL_SUGGESTIONS,
  NOTICE_MS,
  QUICK_STARTS,
  RATIOS,
  REFS_FULL,
  TASK_LIMIT,
  aspectOf,
  appendTurn,
  applySettings,
  applyTaskEvent,
  draftFromMemory,
  effective,
  formatTime,
  galleryEntries,
  isConfigured,
  mergeRefs,
  newConversation,
  readConversations,
  readMemory,
  removeConversation,
  statusLabel,
  stylePresets,
  upsertTask,
  writeMemory,
  type Draft,
  type ImagenConversation,
  type ImagenMessage,
} from './imagenModel';
import { HistoryDrawer } from './HistoryDrawer';
import { ImageViewer, type ViewerTarget } from './ImageViewer';
import './imagen.css';

export type ImagenPageProps = ImagenPageEntryProps;

type Popup = 'refs' | 'style' | 'params' | null;

const IMAGE_TYPE = /^image\//;

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject('读取图片文件失败');
    reader.readAsDataURL(file);
  });
}

export function ImagenPage({ onOpenSettings }: ImagenPageProps) {
  const [settings, setSettings] = useState<ImagenSettingsView | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [tasks, setTasks] = useState<ImagenTask[]>([]);
  const [convs, setConvs] = useState<ImagenConversation[]>([]);
  const [currentId, setCurrentId] = useState('');
  const [draft, setDraftState] = useState<Draft>(() => draftFromMemory(readMemory()));
  const [view, setView] = useState<'chat' | 'gallery'>('chat');
  const [error, setError] = useState('');
  const [notice, setNotice] = useNotice(NOTICE_MS);
  const [submitting, setSubmitting] = useState(false);
  const [addingRefs, setAddingRefs] = useState(false);
  const [popup, setPopup] = useState<Popup>(null);
  const [refUrl, setRefUrl] = useState('');
  const [dragging, setDragging] = useState(false);
  const [search, setSearch] = useState('');
  const [source, setSource] = useState<'all' | 'gui' | 'mcp'>('all');
  const [historyOpen, setHistoryOpen] = useState(false);
  const [viewer, setViewer] = useState<ViewerTarget | null>(null);
  const [toDelete, setToDelete] = useState<{ task: ImagenTask; index: number } | null>(null);
  const promptRef = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const threadRef = useRef<HTMLDivElement>(null);
  // Set by a submission: the thread scrolls to its end once it shows the new turn.
  const scrollToEnd = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  // The conversations as last set, for a change that lands after an await.
  const convsRef = useRef(convs);
  convsRef.current = convs;

  const setDraft = (change: Partial<Draft>) => {
    const next = { ...draftRef.current, ...change };
    draftRef.current = next;
    setDraftState(next);
    if (['model', 'size', 'n', 'stylePresetId'].some((k) => k in change)) writeMemory(next, undefined);
  };

  const takeSettings = (s: ImagenSettingsView) => {
    const { draft: next, remember } = applySettings(draftRef.current, s, readMemory());
    draftRef.current = next;
    setDraftState(next);
    if (remember !== null) writeMemory(next, remember);
    setSettings(s);
  };

  useEffect(() => {
    let live = true;
    Promise.all([api.imagenSettingsGet(), api.imagenList(TASK_LIMIT), api.imagenConversationsList()])
      .then(([s, list, stored]) => {
        if (!live) return;
        takeSettings(s);
        setTasks(list);
        const read = readConversations(stored);
        const first = read.length ? read : [newConversation()];
        setConvs(first);
        setCurrentId(first[0].id);
      })
      .catch((err) => live && setError(errorText(err)))
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const thread = threadRef.current;
    if (!scrollToEnd.current || !thread) return;
    scrollToEnd.current = false;
    thread.scrollTop = thread.scrollHeight;
  });

  useEvent(onImagenTask, (t) => setTasks((list) => applyTaskEvent(list, t)));
  useEvent(onImagenSettingsUpdated, (s) => takeSettings(s));

  useEffect(() => {
    if (!popup) return;
    const onKey = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && setPopup(null);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [popup]);

  const configured = loaded && isConfigured(settings);
  const values = effective(draft, settings);
  const presets = stylePresets(settings);
  const enabledPresets = presets.filter((p) => p.enabled);
  const chosenPreset = presets.find((p) => p.id === draft.stylePresetId) ?? null;
  const current = convs.find((c) => c.id === currentId) ?? null;
  const taskById = new Map(tasks.map((t) => [t.id, t]));
  const gallery = galleryEntries(tasks);
  const shownGallery = galleryEntries(tasks, search, source);

  const saveAll = (list: ImagenConversation[]) => {
    convsRef.current = list;
    setConvs(list);
    api.imagenConversationsSave(list).catch((err) => setError(errorText(err)));
  };

  const submit = async (prompt: string, d: Draft, fromComposer: boolean) => {
    const text = prompt.trim();
    if (!text || submitting || !configured) return;
    setSubmitting(true);
    setError('');
    try {
      let conv = current;
      if (!conv) {
        conv = newConversation();
        setCurrentId(conv.id);
      }
      const task = await api.imagenSubmit({
        prompt: text,
        model: d.model,
        size: d.size,
        n: d.n,
        refImages: d.refs.map((r) => r.path || r.url),
        stylePresetId: d.stylePresetId,
        conversationId: conv.id,
      });
      setTasks((all) => upsertTask(all, task));
      // Renames, deletions and new conversations made meanwhile are kept.
      const target = conv;
      const known = convsRef.current.find((c) => c.id === target.id);
      const latest = known ? convsRef.current : [target, ...convsRef.current];
      const updated = appendTurn(known ?? target, text, d, task);
      saveAll(latest.map((c) => (c.id === updated.id ? updated : c)));
      if (fromComposer) setDraft({ prompt: '', refs: [] });
      setView('chat');
      scrollToEnd.current = true;
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSubmitting(false);
    }
  };

  /** Registers references up to the free slots; false when one was refused. */
  const addRefs = async (register: (() => Promise<ImagenRefImage>)[]): Promise<boolean> => {
    const free = MAX_REFS - draftRef.current.refs.length;
    if (free <= 0) {
      setError(REFS_FULL);
      return false;
    }
    setAddingRefs(true);
    setError('');
    try {
      for (const step of register.slice(0, free)) {
        const item = await step();
        setDraft({ refs: mergeRefs(draftRef.current.refs, [item]) });
      }
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setAddingRefs(false);
    }
  };

  const addFiles = (files: File[]) => {
    const images = files.filter((f) => IMAGE_TYPE.test(f.type));
    if (!images.length) return;
    void addRefs(images.map((f) => async () => api.imagenAddRefBytes(f.name || 'clipboard.png', await readDataUrl(f))));
  };

  const pickFiles = async () => {
    if (draftRef.current.refs.length >= MAX_REFS) return setError(REFS_FULL);
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({
        title: '选择参考图',
        multiple: true,
        filters: [{ name: '图片文件', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }],
      });
    } catch {
      fileInput.current?.click();
      return;
    }
    const paths = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
    setPopup(null);
    await addRefs(paths.map((p) => () => api.imagenAddRefFile(p)));
  };

  const addUrl = async () => {
    const url = refUrl.trim();
    if (!url) return;
    if (draftRef.current.refs.length >= MAX_REFS) return setError(REFS_FULL);
    // A refused link stays in its field to be corrected.
    if (!(await addRefs([() => api.imagenAddRefUrl(url)]))) return;
    setRefUrl('');
    setPopup(null);
  };

  const useAsRef = async (task: ImagenTask, index: number) => {
    if (draftRef.current.refs.length >= MAX_REFS) return setError(REFS_FULL);
    try {
      const item = await api.imagenAddRefFile(task.images[index].path);
      setDraft({ refs: mergeRefs(draftRef.current.refs, [item]) });
      setView('chat');
      setNotice('已加入参考图，可直接输入修改指令');
      promptRef.current?.focus();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const presetIdOf = (task: ImagenTask) => enabledPresets.find((p) => p.name === task.styleName)?.id ?? '';
  const taskRefs = (task: ImagenTask) => (Array.isArray(task.refImages) ? [...(task.refImages as ImagenRefImage[])] : []);

  const sameAgain = (task: ImagenTask) => {
    setDraft({ prompt: task.prompt, model: task.model, size: task.size, n: task.n || 1, stylePresetId: presetIdOf(task), refs: taskRefs(task) });
    setView('chat');
    setNotice('已还原提示词、参数与参考图，可微调后生成');
  };

  const rerun = (task: ImagenTask) => {
    const failed = task.status === 'failed' || task.status === 'canceled';
    const model = failed ? draft.model.trim() || String(settings?.model ?? '') || task.model : task.model;
    void submit(task.prompt, { prompt: task.prompt, model, size: task.size, n: task.n || 1, stylePresetId: presetIdOf(task), refs: taskRefs(task) }, false);
  };

  const newChat = () => {
    const empty = convs.find((c) => c.messages.length === 0);
    if (empty) return setCurrentId(empty.id), setView('chat');
    const conv = newConversation();
    setCurrentId(conv.id);
    setView('chat');
    saveAll([conv, ...convs]);
  };

  const copy = (text: string, done: string) => {
    api.clipboardSetText(text).catch((err) => console.warn(errorText(err)));
    setNotice(done);
  };

  const deleteImage = async () => {
    if (!toDelete) return;
    const { task, index } = toDelete;
    setToDelete(null);
    try {
      const updated = await api.imagenDeleteImage(task.id, index);
      setTasks((all) => upsertTask(all, updated));
      setNotice('图片素材已删除');
    } catch (err) {
      setError(errorText(err));
    }
  };

  const onPromptKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void submit(draft.prompt, draft, true);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...e.clipboardData.files].filter((f) => IMAGE_TYPE.test(f.type));
    if (!files.length) return;
    e.preventDefault();
    addFiles(files);
  };

  const onDrop = (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setDragging(false);
    addFiles([...e.dataTransfer.files]);
  };

  const title = view === 'gallery' ? '文生图 · 图库' : current?.title || '新对话';
  const sendDisabled = !draft.prompt.trim() || !configured || submitting;

  const composer = (
    <div
      className={dragging ? 'ig-composer dragging' : 'ig-composer'}
      data-testid="imagen-composer"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      {draft.refs.length > 0 && (
        <div className="ig-refs">
          {draft.refs.map((r) => (
            <div key={r.id || r.path || r.url} className="ig-ref-card">
              <RefThumb item={r} />
              {r.width > 0 && r.height > 0 && <span>{`${r.width}×${r.height}`}</span>}
              <button type="button" aria-label="移除参考图" onClick={() => setDraft({ refs: draftRef.current.refs.filter((x) => x !== r) })}>
                ×
              </button>
            </div>
          ))}
          <span className="ig-muted">{`${draft.refs.length}/${MAX_REFS} 张参考图`}</span>
          <button type="button" className="ig-link" onClick={() => setDraft({ refs: [] })}>
            清空
          </button>
        </div>
      )}
      <textarea
        ref={promptRef}
        aria-label="提示词"
        value={draft.prompt}
        placeholder="描述想要的画面，支持拖入、粘贴图片或点击下方添加参考图（Ctrl/Cmd + Enter 生成）"
        onChange={(e) => setDraft({ prompt: e.target.value })}
        onKeyDown={onPromptKey}
        onPaste={onPaste}
      />
      <input
        ref={fileInput}
        type="file"
        accept="image/*"
        multiple
        hidden
        data-testid="imagen-file-input"
        onChange={(e) => {
          addFiles([...(e.target.files ?? [])]);
          e.target.value = '';
          setPopup(null);
        }}
      />
      <div className="ig-bar">
        <div className="ig-pop-anchor">
          <button
            type="button"
            disabled={addingRefs}
            title={draft.refs.length ? `参考图（已选 ${draft.refs.length}/${MAX_REFS} 张）` : '添加参考图（本机文件 / 图片链接，或直接拖入粘贴）'}
            onClick={() => setPopup(popup === 'refs' ? null : 'refs')}
          >
            参考图{draft.refs.length > 0 && <span className="ig-count">{draft.refs.length}</span>}
          </button>
          {popup === 'refs' && (
            <div className="ig-pop" role="dialog" aria-label="添加参考图">
              <div className="ig-pop-head">
                <b>添加参考图</b>
                <span className="ig-muted">最多 4 张</span>
              </div>
              <button type="button" onClick={() => void pickFiles()}>
                从本机选择图片文件
              </button>
              <div className="ig-row">
                <input
                  value={refUrl}
                  placeholder="或粘贴 https:// 图片链接"
                  onChange={(e) => setRefUrl(e.target.value)}
                  onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void addUrl()}
                />
                <button type="button" onClick={() => void addUrl()}>
                  添加
                </button>
              </div>
            </div>
          )}
        </div>
        <div className="ig-pop-anchor">
          <button type="button" className="ig-capsule" onClick={() => setPopup(popup === 'style' ? null : 'style')}>
            {chosenPreset?.name ?? '风格'}
          </button>
          {popup === 'style' && (
            <div className="ig-pop" role="dialog" aria-label="风格预设">
              <div className="ig-pop-head">
                <b>风格预设</b>
                <button type="button" className="ig-link" onClick={onOpenSettings}>
                  管理
                </button>
              </div>
              <button type="button" className="ig-option" onClick={() => (setDraft({ stylePresetId: '' }), setPopup(null))}>
                不使用风格预设 <Badge>默认</Badge>
              </button>
              {enabledPresets.map((p) => (
                <button key={p.id} type="button" className="ig-option" onClick={() => (setDraft({ stylePresetId: p.id }), setPopup(null))}>
                  <b>{p.name}</b> <span className="ig-muted">{p.category || '通用'}</span>
                  <div className="ig-muted">{p.promptFragment}</div>
                </button>
              ))}
            </div>
          )}
        </div>
        <div className="ig-pop-anchor">
          <button type="button" className="ig-capsule" title="切换模型、画幅尺寸与张数" onClick={() => setPopup(popup === 'params' ? null : 'params')}>
            {`${values.model} · ${values.size} · ${values.n} 张`}
          </button>
          {popup === 'params' && (
            <ParamsPopup draft={draft} settings={settings} size={values.size} n={values.n} onChange={setDraft} onOpenSettings={onOpenSettings} />
          )}
        </div>
        <button
          type="button"
          className="ig-send"
          aria-label="生成图片"
          disabled={sendDisabled}
          title={configured ? '生成图片（Ctrl/Cmd + Enter）' : '请先在设置中填写接口地址与密钥'}
          onClick={() => void submit(draft.prompt, draft, true)}
        >
          {submitting ? '提交中' : '生成'}
        </button>
      </div>
    </div>
  );

  return (
    <div className="ig-page" onClick={(e) => popup && !(e.target as HTMLElement).closest('.ig-pop-anchor') && setPopup(null)}>
      <div className="ig-top">
        <button type="button" onClick={newChat}>
          新建对话
        </button>
        <h2 className="ig-title">{title}</h2>
        <TwoWay
          label="文生图视图"
          value={view}
          options={[
            ['chat', '对话'],
            ['gallery', gallery.length ? `图库 ${gallery.length}` : '图库'],
          ]}
          onChange={setView}
        />
        <button type="button" onClick={() => setHistoryOpen(true)}>
          历史
        </button>
        <button type="button" title="文生图设置" aria-label="文生图设置" onClick={onOpenSettings}>
          ⚙
        </button>
      </div>
      {loaded && !configured && (
        <div className="ig-banner warn">
          尚未完成文生图接口配置（缺少接口地址或密钥），配置完成后即可生成图片。
          <button type="button" onClick={onOpenSettings}>
            前往配置
          </button>
        </div>
      )}
      <MessageSlot text={error || notice} tone={error ? 'danger' : notice ? 'ok' : undefined} className="ig-slot" />
      {view === 'gallery' ? (
        <div className="ig-gallery">
          <div className="ig-row">
            <input value={search} placeholder="搜索提示词、模型或风格" onChange={(e) => setSearch(e.target.value)} />
            <TwoWay
              label="来源筛选"
              value={source}
              options={[
                ['all', '全部'],
                ['gui', '本页'],
                ['mcp', 'MCP 会话'],
              ]}
              onChange={setSource}
            />
            <span className="ig-muted">{`共 ${shownGallery.length} 张图片`}</span>
            <button
              type="button"
              title="刷新图库"
              aria-label="刷新图库"
              onClick={() =>
                api
                  .imagenList(TASK_LIMIT)
                  .then(setTasks)
                  .catch((err) => setError(errorText(err)))
              }
            >
              ↻
            </button>
          </div>
          {shownGallery.length === 0 ? (
            <div className="ig-empty">暂无符合条件的生成图片。</div>
          ) : (
            <div className="ig-grid">
              {shownGallery.map(({ task, index }) => {
                const img = task.images[index];
                return (
                  <div key={`${task.id}-${index}`} className="ig-card" data-testid="imagen-gallery-card">
                    <div className="ig-card-thumb">
                      <Thumb task={task} index={index} onOpen={() => setViewer({ taskId: task.id, index })} />
                      <span className="ig-tag">{task.source === 'mcp' ? 'MCP 会话' : '本页'}</span>
                    </div>
                    <div className="ig-card-prompt">{task.prompt}</div>
                    <div className="ig-muted">
                      {`${task.model} · ${img.width && img.height ? `${img.width}×${img.height}` : task.size} · ${formatTime(task.createdAt)}`}
                    </div>
                    <div className="ig-row">
                      <button type="button" onClick={() => void useAsRef(task, index)}>
                        作参考
                      </button>
                      <button type="button" onClick={() => sameAgain(task)}>
                        生成同款
                      </button>
                      <button type="button" title="删除图片素材" aria-label="删除图片素材" onClick={() => setToDelete({ task, index })}>
                        🗑
                      </button>
                    </div>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      ) : current && current.messages.length > 0 ? (
        <div className="ig-chat">
          <div className="ig-thread" ref={threadRef} data-testid="imagen-thread">
            {current.messages.map((m) =>
              m.role === 'user' ? (
                <UserMessage key={m.id} message={m} presets={presets} onOpenRef={(r) => setViewer({ ref: r })} onCopy={() => copy(m.prompt, '提示词已复制')} onEdit={() => setDraft({ prompt: m.prompt })} />
              ) : (
                <AssistantMessage
                  key={m.id}
                  task={taskById.get(m.taskId) ?? null}
                  onCancel={(t) =>
                    api
                      .imagenCancel(t.id)
                      .then((u) => setTasks((all) => upsertTask(all, u)))
                      .catch(() => undefined)
                  }
                  onSame={sameAgain}
                  onRerun={rerun}
                  onUseAsRef={(t, i) => void useAsRef(t, i)}
                  onCopyUrl={(u) => copy(u, '原始 URL 已复制')}
                  onOpen={(t, i) => setViewer({ taskId: t.id, index: i })}
                />
              ),
            )}
          </div>
          {composer}
        </div>
      ) : (
        <div className="ig-start">
          <h3>描述你想生成的画面</h3>
          <p className="ig-muted">支持文生图直接创作，或拖入、粘贴、选择参考图进行图生图迭代</p>
          {composer}
          <div className="ig-quick">
            {QUICK_STARTS.map((q) => (
              <button
                key={q.title}
                type="button"
                className="ig-quick-card"
                onClick={() => {
                  setDraft({ prompt: q.prompt, size: q.size });
                  promptRef.current?.focus();
                }}
              >
                <b>{q.title}</b> <Badge>{q.size}</Badge>
                <div className="ig-muted">{q.description}</div>
              </button>
            ))}
          </div>
        </div>
      )}
      {viewer && (
        <ImageViewer
          target={viewer}
          tasks={taskById}
          onOpen={setViewer}
          onClose={() => setViewer(null)}
          onError={setError}
          onUseAsRef={(t, i) => void useAsRef(t, i)}
          onSameAgain={sameAgain}
        />
      )}
      {historyOpen && (
        <HistoryDrawer
          conversations={convs}
          currentId={currentId}
          tasks={taskById}
          onClose={() => setHistoryOpen(false)}
          onSelect={(id) => {
            setCurrentId(id);
            setHistoryOpen(false);
            setView('chat');
          }}
          onNew={() => {
            newChat();
            setHistoryOpen(false);
          }}
          onRename={(id, title) => saveAll(convs.map((c) => (c.id === id ? { ...c, title } : c)))}
          onDelete={(id) => {
            const out = removeConversation(convs, id, currentId);
            setCurrentId(out.currentId);
            saveAll(out.list);
            setNotice('历史对话已删除，图片仍保留在图库中');
          }}
        />
      )}
      {toDelete && (
        <ConfirmDialog
          title="删除图片素材"
          message={`将从本地磁盘删除该图片文件，不可恢复。对话流中对应位置将显示「素材已删除」。\n提示词：${[...toDelete.task.prompt].slice(0, 80).join('')}`}
          confirmText="删除图片"
          danger
          onConfirm={() => void deleteImage()}
          onCancel={() => setToDelete(null)}
        />
      )}
    </div>
  );
}

function ParamsPopup({
  draft,
  settings,
  size,
  n,
  onChange,
  onOpenSettings,
}: {
  draft: Draft;
  settings: ImagenSettingsView | null;
  size: string;
  n: number;
  onChange: (change: Partial<Draft>) => void;
  onOpenSettings?: () => void;
}) {
  const base = String(settings?.model ?? '') || 'gpt-image-2';
  const suggestions = settings?.mode === 'gemini' ? MODEL_SUGGESTIONS.gemini : MODEL_SUGGESTIONS.other;
  const [custom, setCustom] = useState('');
  const [customError, setCustomError] = useState('');
  const applyCustom = async () => {
    const value = custom.trim();
    const resolved = value ? await api.imagenResolveSize(value).catch(() => null) : null;
    if (!resolved) return setCustomError('尺寸格式不合法（支持 16:9 或 1824x1024）');
    setCustomError('');
    onChange({ size: value });
  };
  const only = draft.refs.length === 1 && draft.refs[0].width > 0 && draft.refs[0].height > 0 ? draft.refs[0] : null;
  return (
    <div className="ig-pop wide" role="dialog" aria-label="切换模型、画幅尺寸与张数">
      <div className="ig-pop-head">
        <b>模型</b>
        <span className="ig-muted">{`默认 ${base}`}</span>
      </div>
      <input list="ig-models" aria-label="模型" value={draft.model} placeholder={`跟随设置（${base}）`} onChange={(e) => onChange({ model: e.target.value })} />
      <datalist id="ig-models">
        {suggestions.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
      <div className="ig-pop-head">
        <b>画幅比例</b>
        <span className="ig-muted">{size}</span>
      </div>
      <div className="ig-row wrap">
        {RATIOS.map((r) => (
          <button key={r.value} type="button" aria-pressed={size === r.value} onClick={() => onChange({ size: r.value })}>
            <span className="ig-ratio" style={{ width: r.w, height: r.h }} />
            {r.value}
          </button>
        ))}
        <button type="button" aria-pressed={size === 'auto'} onClick={() => onChange({ size: 'auto' })}>
          自动
        </button>
      </div>
      <SizeHint size={size} />
      {only && (
        <button type="button" onClick={() => onChange({ size: `${only.width}x${only.height}` })}>
          {`使用参考图尺寸 · ${only.width}×${only.height}`}
        </button>
      )}
      <details>
        <summary>自定义比例或像素</summary>
        <div className="ig-row">
          <input
            aria-label="自定义比例或像素"
            value={custom}
            placeholder="例如 1824x1024 或 5:4"
            onChange={(e) => setCustom(e.target.value)}
            onKeyDown={(e) => isConfirmingEnter(e.nativeEvent) && void applyCustom()}
          />
          <button type="button" onClick={() => void applyCustom()}>
            应用
          </button>
        </div>
        {customError && <div className="ig-danger">{customError}</div>}
      </details>
      <div className="ig-pop-head">
        <b>生成张数</b>
      </div>
      <div className="ig-row">
        {[1, 2, 3, 4].map((k) => (
          <button key={k} type="button" aria-pressed={n === k} onClick={() => onChange({ n: k })}>
            {`${k} 张`}
          </button>
        ))}
      </div>
      <div className="ig-pop-foot">
        <span className="ig-muted">仅作用于当前创作</span>
        <button type="button" className="ig-link" onClick={onOpenSettings}>
          修改系统默认
        </button>
      </div>
    </div>
  );
}

const COMPOSER_SIZE_HINT = { invalid: '格式不合法（支持 16:9、2048x2048 或 auto）', auto: '由上游模型决定尺寸' };

/** What the upstream model will make of `size`, asked 220 ms after it settles. */
function SizeHint({ size }: { size: string }) {
  const hint = useSizeHint(size, 220, COMPOSER_SIZE_HINT);
  if (!hint) return null;
  return <div className={hint.bad ? 'ig-danger' : 'ig-muted'}>{hint.text}</div>;
}

function UserMessage({
  message,
  presets,
  onOpenRef,
  onCopy,
  onEdit,
}: {
  message: ImagenMessage;
  presets: { id: string; name: string }[];
  onOpenRef: (ref: ImagenRefImage) => void;
  onCopy: () => void;
  onEdit: () => void;
}) {
  const style = message.params.styleName || presets.find((p) => p.id === message.stylePresetId)?.name || '';
  return (
    <div className="ig-msg user">
      <div className="ig-muted">
        {style && <Badge>{style}</Badge>} {formatTime(message.createdAt)}
      </div>
      <div className="ig-prompt">{message.prompt}</div>
      {message.refImages.length > 0 && (
        <div className="ig-row wrap">
          {message.refImages.map((r) => (
            <button key={r.id || r.path || r.url} type="button" className="ig-chip" onClick={() => onOpenRef(r)}>
              <RefThumb item={r} />
              {r.name}
              {r.width > 0 && r.height > 0 ? ` · ${r.width}×${r.height}` : ''}
            </button>
          ))}
        </div>
      )}
      <div className="ig-row">
        <button type="button" className="ig-link" onClick={onCopy}>
          复制提示词
        </button>
        <button type="button" className="ig-link" onClick={onEdit}>
          编辑提示词
        </button>
      </div>
    </div>
  );
}

const DELETED_RECORD = '该记录的图片素材已在图库中删除。';

function AssistantMessage({
  task,
  onCancel,
  onSame,
  onRerun,
  onUseAsRef,
  onCopyUrl,
  onOpen,
}: {
  task: ImagenTask | null;
  onOpen: (t: ImagenTask, index: number) => void;
  onCancel: (t: ImagenTask) => void;
  onSame: (t: ImagenTask) => void;
  onRerun: (t: ImagenTask) => void;
  onUseAsRef: (t: ImagenTask, index: number) => void;
  onCopyUrl: (url: string) => void;
}) {
  if (!task) return <div className="ig-msg assistant ig-muted">{DELETED_RECORD}</div>;
  const status = statusLabel(task.status);
  const resolved = typeof task.resolvedSize === 'string' ? task.resolvedSize : '';
  const refs = Array.isArray(task.refImages) ? task.refImages.length : 0;
  const styleName = typeof task.styleName === 'string' ? task.styleName : '';
  const meta =
    `${task.model} · ${task.size}${task.sizeAdjusted && resolved ? `（${resolved}）` : ''} · ${task.n} 张` +
    (refs ? ` · ${refs} 张参考图` : '') +
    (styleName ? ` · ${styleName}` : '');
  const urls = Array.isArray(task.resultUrls) ? (task.resultUrls as string[]) : [];
  const live = task.status === 'queued' || task.status === 'running';
  const shown = task.images.filter((i) => !i.deleted);
  return (
    <div className="ig-msg assistant" data-testid="imagen-assistant">
      <div className="ig-row">
        <Badge tone={status.tone}>{status.label}</Badge>
        <span className="ig-muted">{meta}</span>
        {live && (
          <button type="button" onClick={() => onCancel(task)}>
            取消
          </button>
        )}
        <button type="button" onClick={() => onSame(task)}>
          生成同款
        </button>
        <button type="button" onClick={() => onRerun(task)}>
          重新生成
        </button>
      </div>
      {live && (
        <div className="ig-pending" style={{ aspectRatio: String(aspectOf(resolved || task.size)) }}>
          <span className="ig-spinner" />
          {task.status === 'queued' ? '等待并发槽…' : '正在调用上游接口，通常需要数十秒到数分钟…'}
        </div>
      )}
      {task.status === 'canceled' && <div className="ig-muted">任务已取消。</div>}
      {task.status === 'failed' && (
        <div className="ig-failed">
          <div className="ig-danger">{task.error}</div>
          {urls.length > 0 && (
            <div>
              原始 URL（上游已生成但下载失败，点击复制手动救援）：
              {urls.map((u) => (
                <button key={u} type="button" className="ig-link" onClick={() => onCopyUrl(u)}>
                  {u.length > 90 ? `${u.slice(0, 90)}…` : u}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {task.status === 'succeeded' &&
        (shown.length === 0 ? (
          <div className="ig-muted">{DELETED_RECORD}</div>
        ) : (
          <div className={task.images.length === 1 ? 'ig-tiles single' : 'ig-tiles'}>
            {task.images.map((img, i) =>
              img.deleted ? (
                <div key={i} className="ig-tile ig-muted">
                  素材已删除
                </div>
              ) : (
                <div key={i} className="ig-tile" data-testid="imagen-tile">
                  <Thumb task={task} index={i} onOpen={() => onOpen(task, i)} />
                  <div className="ig-row">
                    <span className="ig-muted">{img.width && img.height ? `${img.width}×${img.height}` : img.mime}</span>
                    <button type="button" className="ig-link" onClick={() => onUseAsRef(task, i)}>
                      以此图作参考
                    </button>
                    <button type="button" className="ig-link" onClick={() => api.revealInExplorer(img.path).catch(() => undefined)}>
                      目录
                    </button>
                  </div>
                </div>
              ),
            )}
          </div>
        ))}
    </div>
  );
}

function Thumb({ task, index, onOpen }: { task: ImagenTask; index: number; onOpen: () => void }) {
  const [src, setSrc] = useState('');
  const path = task.images[index]?.path ?? '';
  useEffect(() => {
    let live = true;
    api
      .imagenThumbnail(task.id, index)
      .then((url) => live && setSrc(url))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [task.id, index, path]);
  return (
    <button type="button" className="ig-thumb-button" onClick={onOpen}>
      {src ? <img className="ig-thumb" src={src} alt={task.prompt} /> : <div className="ig-thumb placeholder" />}
    </button>
  );
}

function RefThumb({ item }: { item: ImagenRefImage }) {
  const [src, setSrc] = useState(item.url);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (item.url || !item.path) return;
    let live = true;
    api
      .imagenRefThumbnail(item.path)
      .then((url) => live && setSrc(url))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [item.url, item.path]);
  if (failed) return <span className="ig-ref-icon">🖼</span>;
  return src ? <img className="ig-ref-thumb" src={src} alt={item.name} /> : <span className="ig-ref-thumb placeholder" />;
}

export function ImagenPageEntry(props: ImagenPageProps) {
  return <ImagenPage {...props} />;
}
