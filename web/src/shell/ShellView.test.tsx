import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { ShellView } from './ShellView';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  fake.answers['plugin:window|set_theme'] = null;
  setTransport(fake);
});
afterEach(() => {
  cleanup();
  setTransport(null);
  delete document.documentElement.dataset.theme;
});

describe('ShellView', () => {
  it('shows the brand row and the projects of the configuration, and applies its theme', async () => {
    render(<ShellView />);
    expect(screen.getByRole('status').textContent).toBe('正在读取配置…');
    expect(screen.getByLabelText('Velindrox Code').textContent).toBe('Velindrox Code');
    await act(async () => {
      fake.calls.find((c) => c.cmd === 'get_config')!.resolve({
        projects: [{ path: '/a', name: 'a' }, { path: '/b', name: 'b' }],
        settings: { theme: 'dark' },
      });
    });
    expect(screen.getByRole('status').textContent).toBe('已登记 2 个项目');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(fake.calls.filter((c) => c.cmd === 'plugin:window|set_theme').map((c) => c.args)).toEqual([{ theme: 'dark' }]);
  });

  it('shows the failure text unchanged', async () => {
    fake.failures.get_config = '配置文件损坏';
    render(<ShellView />);
    await act(async () => {});
    expect(screen.getByRole('status').textContent).toBe('读取配置失败：配置文件损坏');
  });
});
