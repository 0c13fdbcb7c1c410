import { describe, expect, it } from 'vitest';
import { samplePick } from '../test/shellFixtures';
import { keyStyles, pickPrompt } from './designPick';


describe('keyStyles', () => {
  it.each([
    ['only the listed properties, in their order, trimmed', ' color: red ;margin: 0; FONT-SIZE: 12px;padding:1px', 'color: red; FONT-SIZE: 12px; padding:1px'],
    ['none of them', 'display: block; margin: 0', ''],
    ['a property name that merely contains one', 'border-color: red; background: blue; text-color: x', ''],
    ['empty and broken declarations', ';;color;: red;font-weight: 700;', 'font-weight: 700'],
  ])('%s', (_what, styles, expected) => {
    expect(keyStyles(styles)).toBe(expected);
  });
});

describe('pickPrompt', () => {
  it('names the page, element, text, key styles, markup, screenshot and the trimmed requirement', () => {
    expect(pickPrompt(samplePick(), '  改成圆角描边  ').split('\n')).toEqual([
      '我在页面预览中选中了以下元素，请据此定位源码并按我的要求修改：',
      '',
      '页面：http://127.0.0.1:5173/',
      '元素：<button>（CSS 选择器：main > button.buy）',
      '文本内容：「立即购买」',
      '关键样式：color: rgb(255, 255, 255); background-color: rgb(0, 0, 255); padding: 4px 8px; border-radius: 2px; font-size: 14px; font-weight: 700',
      '',
      'HTML 片段：',
      '```html',
      '<button class="buy">立即购买</button>',
      '```',
      '',
      '元素截图已保存至：/tmp/kovra-design/pick-p1.png（可用读图工具查看确认视觉细节）',
      '',
      '我的要求：改成圆角描边',
    ]);
  });

  it('leaves out the text and key-style lines when there are none, and the screenshot line without a stored file', () => {
    const pick = samplePick({ text: '   ', styles: 'display: flex', screenshot: '', screenshotPath: '', screenshotError: 'CDP Page.captureScreenshot 响应超时' });
    expect(pickPrompt(pick, '加粗')).toBe(
      [
        '我在页面预览中选中了以下元素，请据此定位源码并按我的要求修改：',
        '',
        '页面：http://127.0.0.1:5173/',
        '元素：<button>（CSS 选择器：main > button.buy）',
        '',
        'HTML 片段：',
        '```html',
        '<button class="buy">立即购买</button>',
        '```',
        '',
        '我的要求：加粗',
      ].join('\n'),
    );
  });

  it('keeps a multi-line element text and markup as they are', () => {
    const prompt = pickPrompt(samplePick({ text: '第一行\n第二行', html: '<p>\n  a\n</p>', screenshotPath: null }), 'x');
    expect(prompt).toContain('文本内容：「第一行\n第二行」');
    expect(prompt).toContain('```html\n<p>\n  a\n</p>\n```');
    expect(prompt).not.toContain('元素截图已保存至');
  });
});
