import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { allowEditorMeasure, shownEditor as editor } from '../test/codeEditor';
import { FakeTransport } from '../test/fakeTransport';
import { FilePreview, sizeText } from './FilePreview';
import type { PreviewFile } from './pageProps';

let fake: FakeTransport;

beforeAll(allowEditorMeasure);

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

const preview = (kind: string, content: string, size = content.length, mtimeMs = 100) => ({ kind, content, mime: 'text/plain', mtimeMs, size });

async function open(file: PreviewFile, answer: unknown) {
  fake.answers.fs_read_preview = answer;
  const dirty: boolean[] = [];
  render(<FilePreview file={file} dark={false} onDirtyChange={(d) => dirty.push(d)} />);
  await act(async () => {});
  return dirty;
}

const type = (text: string) => act(async () => editor().dispatch({ changes: { from: 0, insert: text } }));
const writes = () => fake.calls.filter((c) => c.cmd === 'fs_write_text');

describe('sizeText', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ])('%i bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('FilePreview', () => {
  it('reports an external change while dirty, then the save conflict, and overwrites on request', async () => {
    const dirty = await open({ path: '/p/src/a.ts' }, preview('text', 'const a = 1;\n', 1536));
    expect(screen.getByText('1.5 KB')).toBeTruthy();
    await type('// mine\n');
    expect(dirty).toEqual([true]);

    // A tool rewrites the file: the dirty editor only warns.
    fake.answers.fs_read_preview = preview('text', 'const a = 2;\n', 13, 200);
    await act(async () => fake.emit('fs-changed', null));
    expect(screen.getByText('文件已被外部修改。')).toBeTruthy();
    expect(editor().state.doc.toString()).toBe('// mine\nconst a = 1;\n');

    fake.failures.fs_write_text = 'conflict';
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toEqual({ path: '/p/src/a.ts', content: '// mine\nconst a = 1;\n', expectedMtimeMs: 100 });
    expect(screen.getByText('保存冲突')).toBeTruthy();

    delete fake.failures.fs_write_text;
    fake.answers.fs_write_text = 250;
    await act(async () => fireEvent.click(screen.getByText('仍要覆盖')));
    expect(writes()[1].args).toMatchObject({ expectedMtimeMs: 0, content: '// mine\nconst a = 1;\n' });
    expect(screen.queryByText('保存冲突')).toBeNull();
    expect(screen.queryByText('文件已被外部修改。')).toBeNull();
    expect(dirty).toEqual([true, false]);

    // The next save checks against the time the write replied.
    await type('x');
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[2].args).toMatchObject({ expectedMtimeMs: 250 });
  });

  it.each([
    ['another file changed', preview('text', 'one', 3, 100), false, 100],
    ['the file was written with the same text', preview('text', 'one', 3, 200), false, 200],
    ['the file got other text', preview('text', 'two', 3, 200), true, 100],
    ['the file became binary', preview('binary', '', 3, 200), true, 100],
  ])('a dirty editor after a change event where %s', async (_name, onDisk, warns, expectedMtimeMs) => {
    await open({ path: '/p/a.txt' }, preview('text', 'one', 3, 100));
    await type('mine ');
    fake.answers.fs_read_preview = onDisk;
    await act(async () => fake.emit('fs-changed', null));
    expect(!!screen.queryByText('文件已被外部修改。')).toBe(warns);
    expect(editor().state.doc.toString()).toBe('mine one');
    fake.answers.fs_write_text = 300;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toEqual({ path: '/p/a.txt', content: 'mine one', expectedMtimeMs });
  });

  it('does not warn of a change a save made while the change event read the file', async () => {
    await open({ path: '/p/a.txt' }, preview('text', 'one', 3, 100));
    await type('1');
    delete fake.answers.fs_read_preview;
    await act(async () => fake.emit('fs-changed', null));
    const read = fake.last();
    fake.answers.fs_write_text = 150;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    await type('2');
    // The read had seen the file before the save.
    await act(async () => read.resolve(preview('text', 'one', 3, 100)));
    expect(screen.queryByText('文件已被外部修改。')).toBeNull();
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[1].args).toMatchObject({ content: '21one', expectedMtimeMs: 150 });
  });

  it('reloads on an external change while clean, and shows other save failures as text', async () => {
    await open({ path: '/p/a.txt' }, preview('text', 'one'));
    fake.answers.fs_read_preview = preview('text', 'two', 3, 300);
    await act(async () => fake.emit('fs-changed', null));
    expect(editor().state.doc.toString()).toBe('two');

    await type('!');
    fake.failures.fs_write_text = '拒绝访问 (os error 13)';
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toMatchObject({ expectedMtimeMs: 300 });
    expect(screen.getByRole('alert').textContent).toBe('拒绝访问 (os error 13)');
    expect(screen.queryByText('保存冲突')).toBeNull();
  });

  it('keeps unsaved edits while the preview is away, and marks a file changed meanwhile', async () => {
    const first = await open({ path: '/p/keep.txt' }, preview('text', 'one'));
    await type('mine ');
    expect(first).toEqual([true]);
    cleanup(); // another section of the project is shown

    // Back, the file unchanged on disk: the edits are there and still unsaved.
    const back = await open({ path: '/p/keep.txt' }, preview('text', 'one'));
    expect(editor().state.doc.toString()).toBe('mine one');
    expect(back).toEqual([true]);
    expect(screen.queryByText('文件已被外部修改。')).toBeNull();
    fake.answers.fs_write_text = 120;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toEqual({ path: '/p/keep.txt', content: 'mine one', expectedMtimeMs: 100 });
    cleanup();

    // Saved edits leave nothing behind; edits kept while a tool rewrote the file warn of it.
    await open({ path: '/p/keep.txt' }, preview('text', 'mine one', 8, 120));
    expect(editor().state.doc.toString()).toBe('mine one');
    await type('more ');
    cleanup();
    await open({ path: '/p/keep.txt' }, preview('text', 'theirs', 6, 130));
    expect(editor().state.doc.toString()).toBe('more mine one');
    expect(screen.getByText('文件已被外部修改。')).toBeTruthy();
    fake.failures.fs_write_text = 'conflict';
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[1].args).toMatchObject({ expectedMtimeMs: 120 });
    expect(screen.getByText('保存冲突')).toBeTruthy();
  });

  it('does not warn of edits kept while the file was written again with the same text', async () => {
    await open({ path: '/p/touched.txt' }, preview('text', 'one', 3, 100));
    await type('mine ');
    cleanup();
    await open({ path: '/p/touched.txt' }, preview('text', 'one', 3, 140));
    expect(editor().state.doc.toString()).toBe('mine one');
    expect(screen.queryByText('文件已被外部修改。')).toBeNull();
    fake.answers.fs_write_text = 150;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toEqual({ path: '/p/touched.txt', content: 'mine one', expectedMtimeMs: 140 });
  });

  it('keeps text typed while a save is on its way unsaved, through the change event of that save', async () => {
    const dirty = await open({ path: '/p/typing.txt' }, preview('text', 'one'));
    await type('1');
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    await type('2');
    await act(async () => writes()[0].resolve(150));
    expect(dirty).toEqual([true]);
    expect((screen.getByText('保存 (Ctrl+S)') as HTMLButtonElement).disabled).toBe(false);

    // The watcher reports the save itself: the newer text stays in the editor.
    fake.answers.fs_read_preview = preview('text', '1one', 4, 150);
    await act(async () => fake.emit('fs-changed', null));
    expect(editor().state.doc.toString()).toBe('21one');
    fake.answers.fs_write_text = 160;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[1].args).toEqual({ path: '/p/typing.txt', content: '21one', expectedMtimeMs: 150 });
    expect(dirty).toEqual([true, false]);
  });

  it('keeps the editor of a file that a change event finds unchanged, and typing done while it reads', async () => {
    await open({ path: '/p/same.txt' }, preview('text', 'one', 3, 100));
    const first = editor();
    // Another file of the project changed: same content and time.
    await act(async () => fake.emit('fs-changed', null));
    expect(editor()).toBe(first);

    // A reload still reading while the user types does not replace the typing.
    delete fake.answers.fs_read_preview;
    await act(async () => fake.emit('fs-changed', null));
    const read = fake.last();
    expect(read.cmd).toBe('fs_read_preview');
    await type('mine ');
    await act(async () => read.resolve(preview('text', 'theirs', 6, 200)));
    expect(editor().state.doc.toString()).toBe('mine one');
    expect(screen.getByText('文件已被外部修改。')).toBeTruthy();
  });

  it.each([
    ['CR LF alone keeps CR LF', 'a\r\nb\r\n', 'xa\r\nb\r\n'],
    ['LF alone keeps LF', 'a\nb\n', 'xa\nb\n'],
    ['mixed breaks are saved as the editor holds them', 'a\r\nb\nc', 'xa\nb\nc'],
  ])('saves a file whose %s', async (_name, content, saved) => {
    await open({ path: '/p/breaks.txt' }, preview('text', content));
    await type('x');
    fake.answers.fs_write_text = 101;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(writes()[0].args).toEqual({ path: '/p/breaks.txt', content: saved, expectedMtimeMs: 100 });
  });

  it('saves with Mod-S in the editor', async () => {
    await open({ path: '/p/a.txt' }, preview('text', 'one'));
    await type('1');
    fake.answers.fs_write_text = 101;
    await act(async () => {
      fireEvent.keyDown(editor().contentDOM, { key: 's', code: 'KeyS', ctrlKey: true });
    });
    expect(writes()).toHaveLength(1);
  });

  it('keeps a read-only file from being saved or following changes', async () => {
    await open({ path: '/p/a.txt', readOnly: true }, preview('text', 'one'));
    expect(screen.getByText('单次只读')).toBeTruthy();
    expect(screen.queryByText('保存 (Ctrl+S)')).toBeNull();
    expect(fake.listenerCount('fs-changed')).toBe(0);
    expect(editor().state.readOnly).toBe(true);
    await act(async () => {
      fireEvent.keyDown(editor().contentDOM, { key: 's', code: 'KeyS', ctrlKey: true });
    });
    expect(writes()).toHaveLength(0);
  });

  it('selects the asked lines, clamped to the document', async () => {
    await open({ path: '/p/a.txt', startLine: 40, endLine: 50 }, preview('text', 'a\nb\nlast'));
    const view = editor();
    const sel = view.state.selection.main;
    expect(view.state.doc.lineAt(sel.from).number).toBe(3);
    expect(view.state.sliceDoc(sel.from, sel.to)).toBe('last');
  });

  it('opens a Markdown file at a line in edit mode, and renders the unsaved text sanitised', async () => {
    await open({ path: 'C:\\p\\README.md', startLine: 1 }, { ...preview('markdown', '# Title\n'), mime: 'text/markdown' });
    expect(screen.getByText('README.md')).toBeTruthy();
    await type('<img src=x onerror="alert(1)"><script>window.bad = 1</script>**bold**\n');
    fireEvent.click(screen.getByText('渲染'));
    const rendered = screen.getByTestId('file-preview');
    expect(rendered.querySelector('script')).toBeNull();
    expect(rendered.querySelector('img')?.getAttribute('onerror')).toBeNull();
    expect(rendered.querySelector('strong')?.textContent).toBe('bold');
    expect(rendered.querySelector('h1')?.textContent).toBe('Title');
    // Dirty Markdown in render mode still offers the save of the copied text.
    fake.answers.fs_write_text = 5;
    await act(async () => fireEvent.click(screen.getByText('保存 (Ctrl+S)')));
    expect(String(writes()[0].args!.content)).toContain('**bold**');
  });

  it.each([
    ['https://example.com/x', true, ['https://example.com/x']],
    ['docs/guide.md', true, []],
    ['#usage', false, []],
  ])('keeps the window on its page when the rendered link %s is clicked', async (href, blocked, opened) => {
    await open({ path: '/p/README.md' }, { ...preview('markdown', `[go](${href})\n`), mime: 'text/markdown' });
    fake.answers.open_external = null;
    const link = screen.getByText('go');
    expect(link.getAttribute('href')).toBe(href);
    let navigates = true;
    await act(async () => {
      navigates = fireEvent.click(link);
    });
    expect(navigates).toBe(!blocked);
    expect(fake.calls.filter((c) => c.cmd === 'open_external').map((c) => c.args!.url)).toEqual(opened);
  });

  it.each([
    ['binary', '二进制文件，不支持预览（2.0 KB）'],
    ['toolarge', '文件过大，不支持预览（2.0 KB）'],
  ])('shows a %s file as a notice', async (kind, text) => {
    await open({ path: '/p/x.bin' }, preview(kind, '', 2048));
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText('VS Code')).toBeNull();
  });

  it('shows the read failure and copies the path', async () => {
    fake.failures.fs_read_preview = '文件不存在';
    render(<FilePreview file={{ path: '/p/gone.txt' }} dark />);
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe('文件不存在');
    fake.answers.clipboard_set_text = null;
    await act(async () => fireEvent.click(screen.getByText('复制路径')));
    expect(fake.last().args).toEqual({ text: '/p/gone.txt' });
    expect(screen.getByText('已复制')).toBeTruthy();
  });

  it('opens the external editor at the cursor line', async () => {
    await open({ path: '/p/a.txt' }, preview('text', 'a\nb\nc'));
    await act(async () => editor().dispatch({ selection: { anchor: 4 } }));
    fake.answers.open_link_editor = null;
    await act(async () => fireEvent.click(screen.getByText('Cursor')));
    expect(fake.last().args).toEqual({ path: '/p/a.txt', editor: 'cursor', line: 3 });
  });
});
