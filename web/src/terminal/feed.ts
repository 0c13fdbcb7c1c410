// The live side of one terminal view: holds `pty-data` chunks while its
// session starts, then passes only the chunks of the adopted generation.
import type { PtyDataPayload } from '../api/types';
import { decodeBase64, splitEscapeTail, StreamingUtf8 } from './codec';

/** Base64 characters held per tab while its session starts. */
export const MAX_BUFFERED_CHARS = 786432;

export interface HeldChunk {
  tabId: string;
  data: string;
  ptyGen: number;
}

export class TerminalFeed {
  starting: boolean;
  buffered: HeldChunk[] = [];
  bufferedSize = 0;
  gen: number | undefined = undefined;
  private readonly decoder = new StreamingUtf8();
  private escTail = '';

  constructor(
    readonly tabId: string,
    replayOnly: boolean,
    /** The shell's `canApplicationWrite` bound to this tab. */
    readonly allow: (gen: number) => boolean,
    readonly isDark: () => boolean,
  ) {
    this.starting = !replayOnly;
  }

  /**
   * Takes a payload meant for this tab: held while starting, else returned
   * when it is of the live generation. Payloads without a generation never pass.
   */
  offer(payload: PtyDataPayload): HeldChunk | null {
    if (payload.tabId !== this.tabId || !payload.ptyGen) return null;
    const chunk: HeldChunk = { tabId: payload.tabId, data: payload.data, ptyGen: payload.ptyGen };
    if (this.starting) {
      this.buffered.push(chunk);
      this.bufferedSize += chunk.data.length;
      while (this.bufferedSize > MAX_BUFFERED_CHARS && this.buffered.length > 0) {
        this.bufferedSize -= this.buffered.shift()!.data.length;
      }
      return null;
    }
    return chunk.ptyGen === this.gen ? chunk : null;
  }

  /** Ends the start: the held chunks of `gen`, in arrival order, are what to write. */
  adopt(gen: number): HeldChunk[] {
    this.gen = gen;
    this.starting = false;
    const out = this.buffered.filter((c) => c.ptyGen === gen);
    this.buffered = [];
    this.bufferedSize = 0;
    return out;
  }

  beginRestart(): void {
    this.starting = true;
    this.buffered = [];
    this.bufferedSize = 0;
  }

  /**
   * The text of one chunk ready to be written (possibly empty), or null when
   * the data decodes to nothing. An unfinished escape sequence at the end
   * waits for the next chunk.
   */
  decode(data: string): string | null {
    const bytes = decodeBase64(data);
    if (!bytes || bytes.length === 0) return null;
    const [now, tail] = splitEscapeTail(this.escTail + this.decoder.decode(bytes));
    this.escTail = tail;
    return now;
  }

  /** Whether typed input and query answers may go out now. */
  get live(): boolean {
    return !this.starting && this.gen !== undefined;
  }
}
