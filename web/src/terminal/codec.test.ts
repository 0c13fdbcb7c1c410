import { describe, expect, it } from 'vitest';
import { decodeBase64, decodeBase64Utf8, splitEscapeTail, StreamingUtf8 } from './codec';

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe('Base64 and UTF-8', () => {
  it('decodes standard Base64 and refuses text that is not', () => {
    expect([...decodeBase64(b64([0, 255, 10]))!]).toEqual([0, 255, 10]);
    expect(decodeBase64('***')).toBeNull();
    expect(decodeBase64Utf8(btoa('hi'))).toBe('hi');
    expect(decodeBase64Utf8(b64([0xff, 0xfe]))).toBeNull();
  });

  it('carries a multi-byte character split across chunks over to the next chunk', () => {
    const bytes = [...new TextEncoder().encode('终端😀')];
    for (let cut = 1; cut < bytes.length; cut++) {
      const d = new StreamingUtf8();
      const text = d.decode(Uint8Array.from(bytes.slice(0, cut))) + d.decode(Uint8Array.from(bytes.slice(cut)));
      expect(text, `cut at ${cut}`).toBe('终端😀');
    }
  });
});

describe('splitEscapeTail', () => {
  it.each([
    ['plain', 'plain', ''],
    ['a\x1b', 'a', '\x1b'],
    ['a\x1b[', 'a', '\x1b['],
    ['a\x1b[38;5', 'a', '\x1b[38;5'],
    ['a\x1b[31m', 'a\x1b[31m', ''],
    ['a\x1b[?25', 'a\x1b[?25', ''],
    ['\x1b[1mb\x1b[0', '\x1b[1mb', '\x1b[0'],
  ])('%j → %j + %j', (text, now, tail) => {
    expect(splitEscapeTail(text)).toEqual([now, tail]);
  });
});
