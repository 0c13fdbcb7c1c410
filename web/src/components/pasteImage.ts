// Images for a composer: a paste or the picture button takes the clipboard's
// image as an attachment.
import type { ClipboardEvent as ReactClipboardEvent } from 'react';
import { clipboardImageToTemp } from '../api/commands';

export interface ImagePasteTarget {
  addImage: (path: string, previewUrl?: string) => void;
  show: (text: string) => void;
  /** No image after all: `pasted` is the event's own text (often empty). */
  noImage: (pasted: string) => void | Promise<void>;
}

/**
 * Plain text pastes as usual; otherwise the clipboard image is saved to a
 * temporary file and attached, with the pasted blob as its preview.
 */
export async function pasteImage(e: ReactClipboardEvent<HTMLTextAreaElement>, target: ImagePasteTarget): Promise<void> {
  const files = [...e.clipboardData.items].filter((i) => i.type.startsWith('image/'));
  const pasted = e.clipboardData.getData('text');
  if (files.length === 0 && pasted) return;
  e.preventDefault();
  const blob = files[0]?.getAsFile();
  const preview = blob ? URL.createObjectURL(blob) : undefined;
  try {
    const path = await clipboardImageToTemp();
    if (path) {
      target.addImage(path, preview);
      target.show('已粘贴剪贴板图片');
      return;
    }
    if (preview) URL.revokeObjectURL(preview);
    await target.noImage(pasted);
  } catch {
    if (preview) URL.revokeObjectURL(preview);
    target.show('读取剪贴板图片失败');
  }
}

/** The picture files a composer's file dialog offers. */
export const IMAGE_FILTER = { name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'] };

/** The clipboard's image, attached; false when the clipboard holds none. Rejects when it cannot be read. */
export async function attachClipboardImage(target: Pick<ImagePasteTarget, 'addImage' | 'show'>): Promise<boolean> {
  const path = await clipboardImageToTemp();
  if (!path) return false;
  target.addImage(path);
  target.show('已添加剪贴板图片');
  return true;
}
