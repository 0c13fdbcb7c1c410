import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pickPrompt } from '../model/designPick';
import { samplePick } from '../test/shellFixtures';
import { ElementPickDialog } from './ElementPickDialog';

afterEach(cleanup);

function open(pick = samplePick(), target: { title?: string } = { title: '修复登录' }) {
  const handlers = { onSend: vi.fn(), onFill: vi.fn(), onClose: vi.fn() };
  render(<ElementPickDialog pick={pick} targetTitle={target.title} {...handlers} />);
  return handlers;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const requirement = () => screen.getByPlaceholderText('我的要求：比如「把这个按钮改成圆角描边样式，悬停时加深」…') as HTMLTextAreaElement;

describe('ElementPickDialog', () => {
  it('shows the screenshot and the element rows under the target’s title', () => {
    open();
    expect(screen.getByText('页面元素 → 修复登录')).toBeTruthy();
    expect((screen.getByTestId('pick-screenshot') as HTMLImageElement).src).toBe('data:image/png;base64,iVBORw0KGgo=');
    const rows = [...document.querySelectorAll('.element-pick-rows dt')].map((d) => d.textContent);
    expect(rows).toEqual(['选择器', '页面', '文本', '样式']);
    expect(screen.getByText('main > button.buy')).toBeTruthy();
    expect(screen.getByText('立即购买')).toBeTruthy();
    const html = '<button class="buy">立即购买</button>';
    expect(screen.getByText(`HTML 片段（${html.length} 字符）`)).toBeTruthy();
    expect(document.querySelector('.element-pick-html pre')!.textContent).toBe(html);
    expect(button('加到对话').title).toBe('填入目标会话的输入框，不发送，可继续编辑');
  });

  it('without a screenshot names the failure, without text drops the text row, without a target says 目标会话', () => {
    open(samplePick({ screenshot: '', screenshotPath: '', screenshotError: 'captureScreenshot 未返回 data', text: '' }), {});
    expect(screen.getByText('页面元素 → 目标会话')).toBeTruthy();
    expect(screen.queryByTestId('pick-screenshot')).toBeNull();
    expect(screen.getByTestId('pick-screenshot-error').textContent).toBe('截图不可用：captureScreenshot 未返回 data');
    expect([...document.querySelectorAll('.element-pick-rows dt')].map((d) => d.textContent)).toEqual(['选择器', '页面', '样式']);
  });

  it('hands the prompt over only with a requirement, then closes', () => {
    const h = open();
    expect([button('加到对话').disabled, button('直接发送').disabled]).toEqual([true, true]);
    fireEvent.change(requirement(), { target: { value: '   ' } });
    expect(button('直接发送').disabled).toBe(true);
    fireEvent.change(requirement(), { target: { value: ' 改成圆角 ' } });
    fireEvent.click(button('加到对话'));
    expect(h.onFill).toHaveBeenCalledWith(pickPrompt(samplePick(), '改成圆角'));
    expect(h.onSend).not.toHaveBeenCalled();
    expect(h.onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Ctrl', { ctrlKey: true }],
    ['⌘', { metaKey: true }],
  ])('%s + Enter sends; a plain Enter and a composing Enter do not', (_key, mod) => {
    const h = open();
    fireEvent.change(requirement(), { target: { value: '加深' } });
    fireEvent.keyDown(requirement(), { key: 'Enter' });
    fireEvent.keyDown(requirement(), { key: 'Enter', ...mod, isComposing: true });
    expect(h.onSend).not.toHaveBeenCalled();
    fireEvent.keyDown(requirement(), { key: 'Enter', ...mod });
    expect(h.onSend).toHaveBeenCalledWith(pickPrompt(samplePick(), '加深'));
    expect(h.onClose).toHaveBeenCalledTimes(1);
  });

  it('"丢弃" closes without handing anything over', () => {
    const h = open();
    fireEvent.change(requirement(), { target: { value: '加深' } });
    fireEvent.click(button('丢弃'));
    expect(h.onClose).toHaveBeenCalledTimes(1);
    expect([h.onSend, h.onFill].map((f) => f.mock.calls.length)).toEqual([0, 0]);
  });

  it('long styles are clipped with "展开" and "收起"; short ones have neither', () => {
    // jsdom lays nothing out: the clipped box reports more content than room.
    const tall = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('clipped') ? 200 : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('clipped') ? 60 : 0;
    });
    open();
    const styles = screen.getByTestId('pick-styles');
    expect(styles.className).toContain('clipped');
    act(() => fireEvent.click(button('展开')));
    expect(styles.className).not.toContain('clipped');
    act(() => fireEvent.click(button('收起')));
    expect(styles.className).toContain('clipped');
    cleanup();
    tall.mockReturnValue(0);
    open();
    expect(screen.queryByRole('button', { name: '展开' })).toBeNull();
    vi.restoreAllMocks();
  });
});
