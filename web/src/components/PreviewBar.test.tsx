import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { PreviewState } from '../api/types';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { PreviewBar, targetText } from './PreviewBar';

let fake: FakeTransport;

const base: PreviewState = {
  open: true,
  url: 'http://127.0.0.1:5173/',
  pickerOn: false,
  target: { tabId: 't1', tabTitle: 'Claude', projectPath: '/p' },
  cdpOk: false,
};

function answer(state: Partial<PreviewState>) {
  fake.answers.preview_get_state = { ...base, ...state };
}

const field = () => screen.getByPlaceholderText('输入本地预览地址（如 localhost:5173），按回车前往') as HTMLInputElement;
const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers = { preview_navigate: null, preview_history: null, preview_set_picker: null };
  answer({});
  setTransport(fake);
});

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('PreviewBar', () => {
  it('fills the address from the state and navigates on Enter with the trimmed text, never with an empty one', async () => {
    render(<PreviewBar />);
    await waitFor(() => expect(field().value).toBe('http://127.0.0.1:5173/'));
    expect(field().getAttribute('spellcheck')).toBe('false');
    // Typed as a user types: into the focused field, which a refresh leaves alone.
    act(() => field().focus());
    fireEvent.change(field(), { target: { value: '   ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(sent('preview_navigate')).toEqual([]);
    fireEvent.change(field(), { target: { value: '  localhost:3000/app ' } });
    fireEvent.keyDown(field(), { key: 'a' });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(sent('preview_navigate')).toEqual([{ url: 'localhost:3000/app' }]);
  });

  it('puts the current address back when the field is focused again, and follows each refresh', async () => {
    render(<PreviewBar />);
    await waitFor(() => expect(field().value).toBe('http://127.0.0.1:5173/'));
    fireEvent.change(field(), { target: { value: 'half typed' } });
    fireEvent.blur(field());
    fireEvent.focus(field());
    expect(field().value).toBe('http://127.0.0.1:5173/');

    answer({ url: 'http://127.0.0.1:5173/next' });
    act(() => fake.emit('preview-ui-refresh', null));
    await waitFor(() => expect(field().value).toBe('http://127.0.0.1:5173/next'));
  });

  it('sends the history actions from the three buttons', async () => {
    render(<PreviewBar />);
    fireEvent.click(screen.getByTitle('后退'));
    fireEvent.click(screen.getByTitle('前进'));
    fireEvent.click(screen.getByTitle('刷新页面'));
    expect(sent('preview_history')).toEqual([{ action: 'back' }, { action: 'forward' }, { action: 'reload' }]);
  });

  it('switches the picker to the opposite of the state and shows the report channel only while on', async () => {
    render(<PreviewBar />);
    const picker = await screen.findByText('拾取元素');
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'preview_get_state').length).toBeGreaterThan(0));
    expect(screen.queryByText('fallback')).toBeNull();
    answer({ pickerOn: true, cdpOk: false });
    fireEvent.click(picker);
    expect(sent('preview_set_picker')).toEqual([{ on: true }]);
    // The flag shown is the native one, read again.
    await screen.findByText('fallback');
    expect(screen.getByText('fallback').title).toBe('回传通道：HTTP 备用通道（CDP 未连接，不含截图）');
    expect(picker.getAttribute('aria-pressed')).toBe('true');

    answer({ pickerOn: true, cdpOk: true });
    act(() => fake.emit('preview-ui-refresh', null));
    expect((await screen.findByText('ok')).title).toBe('回传通道：CDP 已就绪（含元素高清截图）');
    answer({ pickerOn: false });
    fireEvent.click(picker);
    expect(sent('preview_set_picker')).toEqual([{ on: true }, { on: false }]);
    await waitFor(() => expect(screen.queryByText('ok')).toBeNull());
  });

  it('names the session picks go to', () => {
    expect(targetText(null)).toBe('未关联会话');
    expect(targetText({ tabId: 't', tabTitle: '', projectPath: '/p' })).toBe('目标：新会话');
    expect(targetText({ tabId: 't', tabTitle: 'Codex', projectPath: '/p' })).toBe('目标：Codex');
  });

  it('keeps the last state when a read fails', async () => {
    render(<PreviewBar />);
    await screen.findByText('目标：Claude');
    fake.failures.preview_get_state = 'boom';
    act(() => fake.emit('preview-ui-refresh', null));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'preview_get_state').length).toBeGreaterThan(1));
    expect(screen.getByText('目标：Claude')).toBeTruthy();
  });
});
