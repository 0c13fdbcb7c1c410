import type { ClipboardEvent as ReactClipboardEvent } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { FakeTransport } from '../test/fakeTransport';
import { attachClipboardImage, pasteImage } from './pasteImage';

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  URL.createObjectURL = vi.fn(() => 'blob:preview');
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => setTransport(null));

// A paste event holding `text` and, with `image`, one picture file.
function pasteEvent(text: string, image: boolean) {
  const items = image ? [{ type: 'image/png', getAsFile: () => new Blob(['x']) }] : [];
  const e = { clipboardData: { items, getData: () => text }, preventDefault: vi.fn() };
  return e as unknown as ReactClipboardEvent<HTMLTextAreaElement> & { preventDefault: ReturnType<typeof vi.fn> };
}

describe('image paste', () => {
  it('attaches the clipboard image, leaves plain text alone, and hands back the text when there is no image', async () => {
    const cases: { text: string; image: boolean; answer?: string | null; failure?: string; want: string[]; prevented: boolean }[] = [
      { text: 'plain', image: false, want: [], prevented: false },
      { text: '', image: true, answer: '/tmp/p.png', want: ['add /tmp/p.png blob:preview', 'show 已粘贴剪贴板图片'], prevented: true },
      { text: 'words', image: true, answer: null, want: ['revoke', 'none words'], prevented: true },
      { text: '', image: false, answer: null, want: ['none '], prevented: true },
      { text: '', image: true, failure: 'busy', want: ['revoke', 'show 读取剪贴板图片失败'], prevented: true },
    ];
    for (const c of cases) {
      const seen: string[] = [];
      vi.mocked(URL.revokeObjectURL).mockImplementation(() => seen.push('revoke'));
      delete fake.failures.clipboard_image_to_temp;
      if (c.failure) fake.failures.clipboard_image_to_temp = c.failure;
      else fake.answers.clipboard_image_to_temp = c.answer;
      const e = pasteEvent(c.text, c.image);
      await pasteImage(e, {
        addImage: (path, preview) => seen.push(`add ${path} ${preview}`),
        show: (t) => seen.push(`show ${t}`),
        noImage: (pasted) => void seen.push(`none ${pasted}`),
      });
      expect([c.text, c.image, seen, e.preventDefault.mock.calls.length > 0]).toEqual([c.text, c.image, c.want, c.prevented]);
    }
  });

  it('the picture button attaches the clipboard image when there is one', async () => {
    const seen: string[] = [];
    const target = { addImage: (p: string) => seen.push(p), show: (t: string) => seen.push(t) };
    fake.answers.clipboard_image_to_temp = null;
    expect(await attachClipboardImage(target)).toBe(false);
    fake.answers.clipboard_image_to_temp = '/tmp/q.png';
    expect(await attachClipboardImage(target)).toBe(true);
    expect(seen).toEqual(['/tmp/q.png', '已添加剪贴板图片']);
  });
});
