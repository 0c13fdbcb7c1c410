// A page element picked in the preview window, turned into a prompt for the
// terminal tab the preview serves.
import type { DesignPick } from '../api/types';

const KEY_STYLE_PROPERTIES = new Set(['color', 'background-color', 'font-size', 'font-weight', 'padding', 'border-radius']);

const textOf = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The pick's CSS declarations as one text (the page writes "prop: value; …"). */
export const stylesText = (pick: DesignPick): string => textOf(pick.styles);

/** The declarations of the properties that matter most for a visual change, joined by "; ". */
export function keyStyles(styles: string): string {
  return styles
    .split(';')
    .map((d) => d.trim())
    .filter((d) => {
      const colon = d.indexOf(':');
      return colon > 0 && KEY_STYLE_PROPERTIES.has(d.slice(0, colon).trim().toLowerCase());
    })
    .join('; ');
}

/** The prompt handed to the session: the element, its markup and the user's requirement. */
export function pickPrompt(pick: DesignPick, requirement: string): string {
  const text = textOf(pick.text);
  const keys = keyStyles(stylesText(pick));
  const shot = textOf(pick.screenshotPath);
  const lines = [
    '我在页面预览中选中了以下元素，请据此定位源码并按我的要求修改：',
    '',
    `页面：${textOf(pick.url)}`,
    `元素：<${textOf(pick.tag)}>（CSS 选择器：${textOf(pick.selector)}）`,
  ];
  if (text.trim()) lines.push(`文本内容：「${text}」`);
  if (keys) lines.push(`关键样式：${keys}`);
  lines.push('', 'HTML 片段：', '```html', textOf(pick.html), '```');
  if (shot) lines.push('', `元素截图已保存至：${shot}（可用读图工具查看确认视觉细节）`);
  lines.push('', `我的要求：${requirement.trim()}`);
  return lines.join('\n');
}

export const PICK_SEND_CLOSED = '目标会话已关闭，无法发送；请重新打开会话后再选元素';
export const PICK_FILL_CLOSED = '目标会话已关闭，无法填充；请重新打开会话后再选元素';
