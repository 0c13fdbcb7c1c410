import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FsEntry } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { deleteMessage, FileTree, joinChild, type FileTreeProps } from './FileTree';
import { callsOf, serve } from '../test/testServe';

let fake: FakeTransport;
let tree: Record<string, FsEntry[]>;

const file = (dir: string, name: string): FsEntry => ({ name, path: `${dir}/${name}`, isDir: false, size: 1, mtimeMs: 1 });
const folder = (dir: string, name: string): FsEntry => ({ name, path: `${dir}/${name}`, isDir: true, size: 0, mtimeMs: 1 });

beforeEach(() => {
  fake = new FakeTransport();
  tree = {
    '/p': [folder('/p', 'src'), file('/p', 'README.md'), file('/p', 'package.json')],
    '/p/src': [file('/p/src', 'main.ts'), file('/p/src', 'App.tsx')],
  };
  serve(fake, {
    fs_list_dir: ({ path }) => {
      if (!(path in tree)) throw '拒绝访问';
      return tree[path].map((e) => ({ ...e }));
    },
    fs_watch: () => null,
    fs_create: ({ path, isDir }) => {
      const dir = path.slice(0, path.lastIndexOf('/'));
      const name = path.slice(path.lastIndexOf('/') + 1);
      tree[dir] = [...(tree[dir] ?? []), isDir ? folder(dir, name) : file(dir, name)];
      return null;
    },
    fs_rename: () => null,
    fs_delete: ({ path }) => {
      if (path.endsWith('locked.txt')) throw '文件被占用';
      for (const k of Object.keys(tree)) tree[k] = tree[k].filter((e) => e.path !== path);
      return null;
    },
    relative_path: ({ path }) => path.replace('/p/', ''),
    clipboard_set_text: () => null,
    reveal_in_explorer: () => {
      throw '没有文件管理器';
    },
  });
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

async function open(props: Partial<FileTreeProps> = {}) {
  const onPreviewFile = vi.fn();
  const onInsertPath = vi.fn();
  render(<FileTree projectPath="/p" onPreviewFile={onPreviewFile} onInsertPath={onInsertPath} {...props} />);
  await act(async () => {});
  return { onPreviewFile, onInsertPath };
}
const row = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;
const names = () => [...document.querySelectorAll('.ft-row .ft-name')].map((e) => e.textContent);
const click = (el: HTMLElement, init: object = {}) => act(async () => fireEvent.click(el, init));
const menu = (path: string | null) =>
  act(async () => fireEvent.contextMenu(path ? row(path) : (document.querySelector('.ft-list') as HTMLElement), { clientX: 5, clientY: 5 }));
const item = (label: string) => within(screen.getByRole('menu')).getByText(label);

describe('file tree helpers', () => {
  it.each([
    ['/p/src', 'a.ts', '/p/src/a.ts'],
    ['C:\\p\\src', 'a.ts', 'C:\\p\\src\\a.ts'],
    ['C:\\p/mixed', 'a.ts', 'C:\\p/mixed\\a.ts'],
    ['/', 'a', '/a'],
  ])('joins %j and %j as %j', (dir, name, path) => {
    expect(joinChild(dir, name)).toBe(path);
  });

  it('lists 8 paths and "…" for more', () => {
    const paths = Array.from({ length: 10 }, (_, i) => `/p/f${i}`);
    expect(deleteMessage(paths).split('\n')).toEqual(['将以下 10 项移入回收站：', ...paths.slice(0, 8), '…']);
    expect(deleteMessage(['/a'])).toBe('将以下 1 项移入回收站：\n/a');
  });
});

describe('FileTree', () => {
  it('lists on demand, previews files, selects with Ctrl and inserts quoted paths', async () => {
    const { onPreviewFile, onInsertPath } = await open({ activeFile: '/p/README.md' });
    // The shell owns the one watch of the open project.
    expect(callsOf(fake, 'fs_watch')).toEqual([]);
    expect(names()).toEqual(['src', 'README.md', 'package.json']);
    expect(row('/p/README.md').className).toContain('active');
    await click(row('/p/src'));
    expect(names()).toEqual(['src', 'main.ts', 'App.tsx', 'README.md', 'package.json']);
    expect(row('/p/src/main.ts').style.paddingLeft).toBe('22px');
    await click(row('/p/src/main.ts'));
    expect(onPreviewFile).toHaveBeenCalledWith('/p/src/main.ts');

    await click(row('/p/README.md'), { ctrlKey: true });
    await click(row('/p/package.json'), { metaKey: true });
    expect(screen.getByText('已选 2 项')).toBeTruthy();
    expect(onPreviewFile).toHaveBeenCalledTimes(1);
    await click(row('/p/package.json'));
    expect(screen.queryByText('已选 2 项')).toBeNull();

    fireEvent.doubleClick(row('/p/README.md'));
    expect(onInsertPath).toHaveBeenLastCalledWith('"/p/README.md"');
    await click(row('/p/src'));
    expect(names()).toEqual(['src', 'README.md', 'package.json']);
  });

  it.each([
    ['/p/readme.md', ['/p/readme.md']],
    ['/p/README.md', ['/p/README.md']],
    ['\\p\\readme.md', ['/p/readme.md']],
    ['/P/readme.md', []],
  ])('marks only the file named %j as active', async (activeFile, active) => {
    tree['/p'] = [file('/p', 'README.md'), file('/p', 'readme.md')];
    await open({ activeFile });
    expect([...document.querySelectorAll('.ft-row.active')].map((e) => e.getAttribute('data-path'))).toEqual(active);
  });

  it('filters file names but keeps folders', async () => {
    await open();
    await click(row('/p/src'));
    fireEvent.change(screen.getByPlaceholderText('过滤文件名…'), { target: { value: 'APP' } });
    expect(names()).toEqual(['src', 'App.tsx']);
    fireEvent.change(screen.getByPlaceholderText('过滤文件名…'), { target: { value: 'zzz' } });
    expect(names()).toEqual(['src']);
    await click(row('/p/src'));
    tree['/p'] = [file('/p', 'x.md')];
    await act(async () => fake.emit('fs-changed', null));
    expect(screen.getByText('无匹配文件')).toBeTruthy();
    fireEvent.click(screen.getByTitle('清空过滤'));
    expect(names()).toEqual(['x.md']);
  });

  it('relists the root and the open folders on fs-changed, and shows a failed listing as empty', async () => {
    await open();
    await click(row('/p/src'));
    tree['/p/src'].push(file('/p/src', 'new.ts'));
    await act(async () => fake.emit('fs-changed', null));
    expect(names()).toContain('new.ts');
    cleanup();
    await open({ projectPath: '/nope' });
    expect(screen.getByText('目录为空')).toBeTruthy();
  });

  it('keeps the newest listing when an older one answers after it', async () => {
    await open();
    const held: (() => void)[] = [];
    serve(fake, {
      fs_list_dir: ({ path }) => {
        const entries = tree[path].map((e) => ({ ...e }));
        return new Promise((resolve) => held.push(() => resolve(entries)));
      },
    });
    await act(async () => fake.emit('fs-changed', null));
    tree['/p'] = [...tree['/p'], file('/p', 'late.md')];
    await act(async () => fake.emit('fs-changed', null));
    expect(held).toHaveLength(2);
    await act(async () => held[1]());
    expect(names()).toContain('late.md');
    await act(async () => held[0]());
    expect(names()).toContain('late.md');
  });

  it('creates a file in a folder from its menu', async () => {
    await open();
    await menu('/p/src');
    await click(item('新建文件'));
    const dialog = within(screen.getByRole('dialog'));
    expect(dialog.getByText('新建文件')).toBeTruthy();
    expect((dialog.getByText('确定') as HTMLButtonElement).disabled).toBe(true);
    const input = dialog.getByRole('textbox', { name: '名称' });
    // The Enter that ends an input method's composition only ends it.
    fireEvent.change(input, { target: { value: ' gongju' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter', isComposing: true }));
    await act(async () => fireEvent.keyDown(input, { key: 'Enter', keyCode: 229 }));
    expect(callsOf(fake, 'fs_create')).toEqual([]);
    fireEvent.change(input, { target: { value: ' util.ts ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(callsOf(fake, 'fs_create')).toEqual([{ path: '/p/src/util.ts', isDir: false }]);
    expect(screen.queryByRole('dialog')).toBeNull();

    await menu(null);
    await click(item('新建文件夹'));
    fireEvent.change(screen.getByRole('textbox', { name: '名称' }), { target: { value: 'docs' } });
    await click(screen.getByText('确定'));
    expect(callsOf(fake, 'fs_create')[1]).toEqual({ path: '/p/docs', isDir: true });
    expect(names()).toContain('docs');
  });

  it('renames with the name as typed', async () => {
    await open();
    await menu('/p/README.md');
    await click(item('重命名'));
    const input = screen.getByRole('textbox', { name: '名称' }) as HTMLInputElement;
    expect(input.value).toBe('README.md');
    fireEvent.change(input, { target: { value: 'READ ME.md' } });
    await click(screen.getByText('确定'));
    expect(callsOf(fake, 'fs_rename')).toEqual([{ path: '/p/README.md', newName: 'READ ME.md' }]);
  });

  it('deletes a selection of 10 in order and stops at the first failure', async () => {
    tree['/p'] = Array.from({ length: 10 }, (_, i) => file('/p', i === 3 ? 'locked.txt' : `f${i}.txt`));
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await open();
    for (const e of tree['/p']) await click(row(e.path), { ctrlKey: true });
    await menu('/p/f0.txt');
    expect(within(screen.getByRole('menu')).getByText('在终端中引用 10 项')).toBeTruthy();
    await click(item('删除 10 项（回收站）'));
    const text = document.querySelector('.confirm-message')!.textContent!;
    expect(text.split('\n')).toHaveLength(10);
    expect(text.endsWith('\n…')).toBe(true);
    await click(screen.getByText('移入回收站'));
    expect(callsOf(fake, 'fs_delete').map((a) => a!.path)).toEqual(['/p/f0.txt', '/p/f1.txt', '/p/f2.txt', '/p/locked.txt']);
    expect(alert).toHaveBeenCalledWith('文件被占用');
    expect(screen.queryByText(/已选/)).toBeNull();
    expect(names()).toEqual(['locked.txt', 'f4.txt', 'f5.txt', 'f6.txt', 'f7.txt', 'f8.txt', 'f9.txt']);
  });

  it('copies paths and reports a failed reveal', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await open();
    await menu('/p/src');
    await click(item('复制相对路径'));
    expect(callsOf(fake, 'relative_path')).toEqual([{ base: '/p', path: '/p/src' }]);
    expect(callsOf(fake, 'clipboard_set_text')).toEqual([{ text: 'src' }]);
    expect(screen.getByText('已复制')).toBeTruthy();
    await menu('/p/README.md');
    await click(item('打开所在目录'));
    expect(alert).toHaveBeenCalledWith('打开所在目录失败：没有文件管理器');
  });
});
