// One file of a project: images shown, Markdown rendered or edited, text in
// the code editor, saved with a modification-time check.
import { useEffect, useRef, useState } from 'react';
import { clipboardSetText, fsReadPreview, fsWriteText, openLinkEditor, revealInExplorer } from '../api/commands';
import { errorText, isWriteConflict } from '../api/errors';
import { onFsChanged } from '../api/events';
import { useEvent } from '../api/listeners';
import type { FileContentPreview } from '../api/types';
import { ConfirmDialog } from '../ui/Dialog';
import { CodeEditor, fileName } from './codeEditor';
import { Badge, ErrorLine, Markdown, useFlash, useMounted } from '../ui/common';
import { keepPreviewDraft, takePreviewDraft } from '../model/previewDrafts';
import type { FilePreviewEntryProps, PreviewFile } from './pageProps';

export interface FilePreviewProps {
  file: PreviewFile;
  dark: boolean;
  onDirtyChange?: (dirty: boolean) => void;
}

/** "{n} B", else KiB or MiB with one decimal. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function FilePreview({ file, dark, onDirtyChange }: FilePreviewProps) {
  const { path } = file;
  const readOnly = !!file.readOnly;
  const mounted = useMounted();
  const [preview, setPreview] = useState<FileContentPreview | null>(null);
  const [loadGen, setLoadGen] = useState(0);
  const [error, setError] = useState('');
  const [dirty, setDirtyState] = useState(false);
  const [mdMode, setMdMode] = useState<'render' | 'edit'>(file.startLine ? 'edit' : 'render');
  const [external, setExternal] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [copied, flashCopied] = useFlash(1500);
  const baseMtime = useRef(0);
  // The text on disk the edits started from, and a number that each new base takes.
  const baseText = useRef('');
  const baseNo = useRef(0);
  const dirtyRef = useRef(false);
  const editorRef = useRef<CodeEditor | null>(null);
  const hostRef = useRef<HTMLDivElement | null>(null);
  const onDirtyRef = useRef(onDirtyChange);
  onDirtyRef.current = onDirtyChange;
  const darkRef = useRef(dark);
  darkRef.current = dark;
  const previewRef = useRef(preview);
  previewRef.current = preview;
  const mdModeRef = useRef(mdMode);
  mdModeRef.current = mdMode;

  const setDirty = (value: boolean) => {
    if (dirtyRef.current === value) return;
    dirtyRef.current = value;
    setDirtyState(value);
    onDirtyRef.current?.(value);
  };

  // `changed`: a change event's reload, which leaves an editor typed into
  // meanwhile alone, and an unchanged file's editor as it is (cursor, focus).
  const load = async (changed = false) => {
    const asked = baseNo.current;
    try {
      const p = await fsReadPreview(path);
      if (!mounted.current) return;
      if (changed) {
        if (dirtyRef.current) {
          // A save took a newer base while this read was on its way.
          if (asked === baseNo.current) followDisk(p);
          return;
        }
        const shown = previewRef.current;
        if (shown && shown.kind === p.kind && shown.content === p.content && shown.mtimeMs === p.mtimeMs) {
          if (shown.size !== p.size) setPreview({ ...shown, size: p.size });
          return;
        }
      }
      // Edits made before the section was left come back, still unsaved.
      const draft = readOnly ? undefined : takePreviewDraft(path);
      newBase(draft ? draft.baseText : p.content, draft ? draft.baseMtime : p.mtimeMs);
      setPreview(draft ? { ...p, content: draft.text } : p);
      setError('');
      setExternal(false);
      if (draft && draft.baseMtime !== p.mtimeMs) followDisk(p);
      setDirty(!!draft);
      if (draft) setMdMode(draft.mdMode);
      setLoadGen((n) => n + 1);
    } catch (err) {
      if (!mounted.current) return;
      if (changed && dirtyRef.current) {
        setExternal(true);
        return;
      }
      setPreview(null);
      setError(errorText(err));
    }
  };
  const newBase = (text: string, mtime: number) => {
    baseText.current = text;
    baseMtime.current = mtime;
    baseNo.current += 1;
  };
  // The change event names no file: only a text on disk other than the base
  // is an external change. The same text with a new time becomes the base
  // time, so that saving it is no conflict.
  const followDisk = (p: FileContentPreview) => {
    if (p.content !== baseText.current) setExternal(true);
    else baseMtime.current = p.mtimeMs;
  };
  useEffect(() => {
    void load();
  }, []);
  // Leaving the preview unmounts it: unsaved edits are kept for its return.
  // (Declared before the editor's effect, whose clean-up destroys the editor.)
  useEffect(
    () => () => {
      const p = previewRef.current;
      if (!dirtyRef.current || readOnly || !p) return;
      const text = editorRef.current ? editorRef.current.text : p.content;
      keepPreviewDraft(path, { text, baseText: baseText.current, baseMtime: baseMtime.current, mdMode: mdModeRef.current });
    },
    [],
  );

  useEvent(
    onFsChanged,
    () => void load(true),
    { enabled: !readOnly, onError: () => {} },
  );

  const save = async (force: boolean) => {
    if (readOnly) return;
    const current = previewRef.current;
    if (!current) return;
    const text = editorRef.current ? editorRef.current.text : current.content;
    try {
      const mtime = await fsWriteText(path, text, force ? 0 : baseMtime.current);
      if (!mounted.current) return;
      newBase(text, mtime);
      // Text typed while the write was on its way is not saved yet.
      setDirty(editorRef.current ? editorRef.current.text !== text : false);
      setExternal(false);
      setConflict(false);
      setError('');
      setPreview({ ...current, content: text, mtimeMs: mtime });
    } catch (err) {
      if (!mounted.current) return;
      if (isWriteConflict(err)) setConflict(true);
      else setError(errorText(err));
    }
  };
  const saveRef = useRef(save);
  saveRef.current = save;

  const kind = preview?.kind;
  const showEditor = kind === 'text' || (kind === 'markdown' && mdMode === 'edit');

  // The editor: made for each loaded preview and each switch into edit mode.
  useEffect(() => {
    const p = previewRef.current;
    if (!showEditor || !p || !hostRef.current) return;
    const editor = new CodeEditor({
      parent: hostRef.current,
      doc: p.content,
      path,
      readOnly,
      dark: darkRef.current,
      onSave: () => void saveRef.current(false),
      onChange: () => setDirty(true),
    });
    editorRef.current = editor;
    if (file.startLine) editor.selectLines(file.startLine, file.endLine);
    return () => {
      editor.destroy();
      if (editorRef.current === editor) editorRef.current = null;
    };
  }, [showEditor, loadGen]);

  useEffect(() => editorRef.current?.setDark(dark), [dark]);

  const switchMd = (mode: 'render' | 'edit') => {
    if (mode === mdMode) return;
    if (mode === 'render' && editorRef.current && preview) setPreview({ ...preview, content: editorRef.current.text });
    setMdMode(mode);
  };

  const openIn = async (editor: 'code' | 'cursor') => {
    const line = editorRef.current ? editorRef.current.cursorLine : file.startLine ?? null;
    try {
      await openLinkEditor(path, editor, line);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };
  const copyPath = async () => {
    try {
      await clipboardSetText(path);
      if (mounted.current) flashCopied();
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };
  const reveal = async () => {
    try {
      await revealInExplorer(path);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    }
  };

  const isText = kind === 'text' || kind === 'markdown';
  const canSave = !readOnly && (showEditor || (kind === 'markdown' && dirty));

  let body;
  if (!preview) body = error ? null : <p className="fp-notice">加载中…</p>;
  else if (kind === 'image') body = <img className="fp-image" alt={fileName(path)} src={`data:${preview.mime};base64,${preview.content}`} />;
  else if (kind === 'binary') body = <p className="fp-notice">{`二进制文件，不支持预览（${sizeText(preview.size)}）`}</p>;
  else if (kind === 'toolarge') body = <p className="fp-notice">{`文件过大，不支持预览（${sizeText(preview.size)}）`}</p>;
  else if (kind === 'markdown' && mdMode === 'render') body = <Markdown text={preview.content} />;
  else body = null;

  return (
    <div className="fp-root" data-testid="file-preview">
      <div className="fp-toolbar">
        <span className="fp-name" title={path}>
          {fileName(path)}
        </span>
        {preview && <Badge>{sizeText(preview.size)}</Badge>}
        {readOnly && <Badge tone="warn">单次只读</Badge>}
        {kind === 'markdown' && (
          <span className="pg-twoway" role="group" aria-label="Markdown 视图">
            <button type="button" className={mdMode === 'render' ? 'pg-seg on' : 'pg-seg'} aria-pressed={mdMode === 'render'} onClick={() => switchMd('render')}>
              渲染
            </button>
            <button type="button" className={mdMode === 'edit' ? 'pg-seg on' : 'pg-seg'} aria-pressed={mdMode === 'edit'} onClick={() => switchMd('edit')}>
              {readOnly ? '源码' : '编辑'}
            </button>
          </span>
        )}
        <span className="pg-spacer" />
        {canSave && (
          <button type="button" className="btn small primary" disabled={!dirty} onClick={() => void save(false)}>
            保存 (Ctrl+S)
          </button>
        )}
        <button type="button" className="btn small" onClick={() => void copyPath()}>
          {copied ? '已复制' : '复制路径'}
        </button>
        {isText && (
          <>
            <button type="button" className="btn small" onClick={() => void openIn('code')}>
              VS Code
            </button>
            <button type="button" className="btn small" onClick={() => void openIn('cursor')}>
              Cursor
            </button>
          </>
        )}
        <button type="button" className="btn small" onClick={() => void reveal()}>
          所在目录
        </button>
      </div>
      {external && (
        <div className="fp-warn" role="alert">
          文件已被外部修改。
          <button type="button" className="btn small" onClick={() => void load()}>
            放弃我的修改并重载
          </button>
        </div>
      )}
      <ErrorLine text={error} reserved />
      <div className="fp-body">
        {body}
        {showEditor && <div className="fp-editor" ref={hostRef} data-testid="file-editor" />}
      </div>
      {conflict && (
        <ConfirmDialog
          title="保存冲突"
          message={'文件在你编辑期间被外部修改过（可能是 Antigravity 正在修改该文件）。\n覆盖会丢失外部的修改。'}
          confirmText="仍要覆盖"
          danger
          onCancel={() => setConflict(false)}
          onConfirm={() => {
            setConflict(false);
            void save(true);
          }}
        />
      )}
    </div>
  );
}

/**
 * The preview as the shell shows it: `file` (the previewed file), `dark` and
 * `onDirtyChange` come from the shell; it is made anew for each file.
 */
export function FilePreviewEntry(props: FilePreviewEntryProps) {
  const file = props.file;
  if (!file) return <p className="fp-notice">未选择文件</p>;
  const dark = props.dark ?? document.documentElement.dataset.theme === 'dark';
  return <FilePreview key={`${props.projectPath ?? ''}\n${file.path}\n${!!file.readOnly}`} file={file} dark={dark} onDirtyChange={props.onDirtyChange} />;
}

export default FilePreview;
