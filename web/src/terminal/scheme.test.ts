import { describe, expect, it } from 'vitest';
import { fontFamily, terminalOptions } from './scheme';

describe('terminal fonts', () => {
  it.each([
    ['Win32', '"Cascadia Mono", "Consolas", "Microsoft YaHei UI", "Microsoft YaHei", monospace'],
    ['MacIntel', '"Menlo", "SF Mono", "PingFang SC", "Cascadia Mono", "Consolas", "Microsoft YaHei UI", "Noto Sans Mono CJK SC", monospace'],
    ['Linux x86_64', '"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Symbola", monospace'],
    ['X11', '"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Symbola", monospace'],
  ])('%s', (platform, stack) => {
    expect(fontFamily(platform)).toBe(stack);
    expect(terminalOptions(false, platform)).toMatchObject({ fontFamily: stack, fontSize: 13, lineHeight: 1.3 });
  });
});
