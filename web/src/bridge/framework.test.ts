import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../test/fakeTransport';
import { openDialog, saveDialog, setWindowTheme } from './framework';
import { setTransport } from './index';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => setTransport(null));

describe('framework operations', () => {
  it('send the chooser options as the arguments and resolve with the choice', async () => {
    fake.answers['plugin:dialog|open'] = ['/a', '/b'];
    await expect(
      openDialog({ title: '选择文件夹', directory: true, multiple: true, filters: [{ name: '图片', extensions: ['png'] }] }),
    ).resolves.toEqual(['/a', '/b']);
    expect(fake.last().cmd).toBe('plugin:dialog|open');
    expect(fake.last().args).toEqual({
      title: '选择文件夹',
      directory: true,
      multiple: true,
      filters: [{ name: '图片', extensions: ['png'] }],
    });

    fake.answers['plugin:dialog|save'] = null;
    await expect(saveDialog({ defaultPath: '/home/a/会话.md' })).resolves.toBeNull();
    expect(fake.last().args).toEqual({ defaultPath: '/home/a/会话.md' });
  });

  it('sets the window theme, null following the system', () => {
    void setWindowTheme('light');
    expect(fake.last()).toMatchObject({ cmd: 'plugin:window|set_theme', args: { theme: 'light' } });
    void setWindowTheme(null);
    expect(JSON.stringify(fake.last().args)).toBe('{"theme":null}');
  });
});
