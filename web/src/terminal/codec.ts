// Byte-level helpers of the terminal feed: Base64 chunks, streaming UTF-8 and
// the escape sequence that a chunk may end in the middle of.

/** The bytes of a standard Base64 text; null when it does not decode. */
export function decodeBase64(text: string): Uint8Array | null {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Standard Base64 of UTF-8 text. */
export function encodeBase64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** UTF-8 text of Base64 data; null when either step fails. */
export function decodeBase64Utf8(text: string): string | null {
  const bytes = decodeBase64(text);
  if (!bytes) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/** A UTF-8 decoder that carries an incomplete character over to the next chunk. */
export class StreamingUtf8 {
  private readonly decoder = new TextDecoder('utf-8');

  decode(bytes: Uint8Array): string {
    return this.decoder.decode(bytes, { stream: true });
  }
}

// ESC alone, or CSI with only parameter digits and semicolons so far, at the very end.
const UNFINISHED_ESCAPE = /\x1b(\[[0-9;]*)?$/;

/** Splits `text` into what may be written now and an unfinished escape sequence at its end. */
export function splitEscapeTail(text: string): [string, string] {
  const m = UNFINISHED_ESCAPE.exec(text);
  if (!m) return [text, ''];
  return [text.slice(0, m.index), text.slice(m.index)];
}
