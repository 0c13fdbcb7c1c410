import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../bridge';
import { FakeTransport } from '../../test/fakeTransport';
import { SessionFeedback } from './SessionFeedback';

let fake: FakeTransport;
let onClose: ReturnType<typeof vi.fn>;
let onSaved: ReturnType<typeof vi.fn>;

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const field = () => screen.getByRole('textbox', { name: '会话反馈' }) as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const type = (value: string) => fireEvent.change(field(), { target: { value } });
const show = () => render(<SessionFeedback projectPath="/w/app" sessionId="s1" onClose={onClose} onSaved={onSaved} />);

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  onClose = vi.fn();
  onSaved = vi.fn();
});
afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('SessionFeedback', () => {
  it('shows the project, the note and an empty field', () => {
    show();
    const dialog = screen.getByRole('dialog');
    expect(dialog.querySelector('.dialog-title')!.textContent).toBe('记录本回合反馈');
    expect(dialog.style.width).toBe('min(540px, 94vw)');
    expect(dialog.textContent).toContain('/w/app');
    expect(dialog.textContent).toContain('仅将确认的文字保存到本项目审核收件箱。请先移除隐私和凭据。');
    expect(field().placeholder).toBe('本次任务哪里需要改进？');
    expect(field().rows).toBe(7);
    expect(button('保存并查看审核卡').disabled).toBe(true);
  });

  it('fills the field from the latest round, offered only while the field is empty', async () => {
    show();
    fireEvent.click(button('提取最近一轮'));
    expect(calls('preview_session')[0].args).toEqual({ projectPath: '/w/app', sessionId: 's1' });
    await act(async () =>
      calls('preview_session')[0].resolve([
        { role: 'user', text: '修复登录' },
        { role: 'assistant', text: '已修复并补了测试' },
      ]),
    );
    expect(field().value).toBe('需求 · 修复登录\n回复摘录 · 已修复并补了测试');
    expect(button('提取最近一轮').disabled).toBe(true);
    type('');
    expect(button('提取最近一轮').disabled).toBe(false);
  });

  it.each([
    ['a conversation without a user turn', (x: { resolve(v: unknown): void }) => x.resolve([{ role: 'assistant', text: '你好' }]), '没有可提取的用户回合'],
    ['a conversation that cannot be read', (x: { reject(e: string): void }) => x.reject('会话记录不存在'), '会话记录不存在'],
  ])('refuses %s and leaves the field empty', async (_, answer, error) => {
    show();
    fireEvent.click(button('提取最近一轮'));
    await act(async () => answer(calls('preview_session')[0]));
    expect(field().value).toBe('');
    expect(screen.getByRole('alert').textContent).toBe(error);
    expect(button('提取最近一轮').disabled).toBe(false);
  });

  it('keeps at most 2000 characters', () => {
    show();
    type('改'.repeat(1999) + '😀😀');
    expect(Array.from(field().value)).toHaveLength(2000);
    expect(field().value.endsWith('改😀')).toBe(true);
  });

  it('saves the trimmed text, then hands over to the inbox', async () => {
    show();
    type('   ');
    expect(button('保存并查看审核卡').disabled).toBe(true);
    type('  结果缺少测试证据 \n');
    fireEvent.click(button('保存并查看审核卡'));
    expect(calls('review_feedback')[0].args).toEqual({ projectPath: '/w/app', sessionId: 's1', text: '结果缺少测试证据' });
    expect(onSaved).not.toHaveBeenCalled();
    await act(async () => calls('review_feedback')[0].resolve(null));
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it('shows a failed save and stays open', async () => {
    show();
    type('含有 sk-secret');
    fireEvent.click(button('保存并查看审核卡'));
    await act(async () => calls('review_feedback')[0].reject('反馈可能包含敏感信息，请删去后再保存'));
    expect(screen.getByRole('alert').textContent).toBe('反馈可能包含敏感信息，请删去后再保存');
    expect(onSaved).not.toHaveBeenCalled();
    expect(field().value).toBe('含有 sk-secret');
    expect(button('保存并查看审核卡').disabled).toBe(false);
  });

  it('cannot be closed while a request runs', async () => {
    show();
    type('反馈');
    fireEvent.click(button('保存并查看审核卡'));
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(button('关闭 (Esc)'));
    expect(onClose).not.toHaveBeenCalled();
    expect(button('保存并查看审核卡').disabled).toBe(true);
    await act(async () => calls('review_feedback')[0].reject('审核数据库读写失败'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
