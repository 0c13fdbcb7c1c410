// Pure rules of the remote window view: frame layout, sequence gates,
// modifiers and the telemetry line.

export interface Frame {
  kind: 'jpeg' | 'h264';
  seq: number;
  width: number;
  height: number;
  key: boolean;
  sendSeq: number;
  data: Uint8Array;
}

/** Reads a binary frame; null for one that is too short or of another kind. */
export function parseFrame(buf: ArrayBuffer): Frame | null {
  const v = new DataView(buf);
  if (buf.byteLength < 9) return null;
  const tag = v.getUint8(0);
  const seq = v.getUint32(1), width = v.getUint16(5), height = v.getUint16(7);
  if (tag === 0x52) return { kind: 'jpeg', seq, width, height, key: true, sendSeq: 0, data: new Uint8Array(buf, 9) };
  if (tag === 0x48) {
    if (buf.byteLength < 14) return null;
    return { kind: 'h264', seq, width, height, key: (v.getUint8(9) & 1) === 1, sendSeq: v.getUint32(10), data: new Uint8Array(buf, 14) };
  }
  return null;
}

/** Which frames are drawn: capture numbers only rise, H.264 waits for key frames after a loss. */
export class FrameGate {
  accepted = 0;
  lastSend = 0;
  waitingKey = true;

  reset(): void {
    this.accepted = 0;
    this.lastSend = 0;
    this.waitingKey = true;
  }

  jpeg(seq: number): boolean {
    if (seq <= this.accepted) return false;
    this.accepted = seq;
    return true;
  }

  /** `needKey` asks the desktop for a key frame. */
  h264(f: Pick<Frame, 'seq' | 'key' | 'sendSeq'>): { accept: boolean; needKey: boolean } {
    if (f.seq <= this.accepted) return { accept: false, needKey: false };
    let needKey = false;
    if (this.lastSend && f.sendSeq !== this.lastSend + 1 && !f.key) {
      this.waitingKey = true;
      needKey = true;
    }
    this.lastSend = f.sendSeq;
    if (this.waitingKey && !f.key) return { accept: false, needKey };
    this.accepted = f.seq;
    return { accept: true, needKey };
  }
}

/** The decoder's codec string from an avcC record. */
export function codecString(avcc: Uint8Array): string {
  const hex = (n: number) => n.toString(16).padStart(2, '0');
  return 'avc1.' + hex(avcc[1]) + hex(avcc[2]) + hex(avcc[3]);
}

export const MOD_CTRL = 1, MOD_SHIFT = 2, MOD_ALT = 4;

/** Ctrl, Shift and Alt: one tap for the next input, a double tap locks. */
export class Modifiers {
  mask = 0;
  locked = 0;
  private last: { bit: number; at: number } | null = null;

  tap(bit: number, now: number): void {
    const double = this.last && this.last.bit === bit && now - this.last.at < 300;
    if (double) {
      this.last = null;
      if (this.locked & bit) {
        this.locked &= ~bit;
        this.mask &= ~bit;
      } else {
        this.locked |= bit;
        this.mask |= bit;
      }
      return;
    }
    this.last = { bit, at: now };
    if (this.locked & bit) {
      this.locked &= ~bit;
      this.mask &= ~bit;
      return;
    }
    this.mask ^= bit;
  }

  /** After an input: only the locked bits stay. */
  consume(): void {
    this.mask = this.locked;
  }

  reset(): void {
    this.mask = this.locked = 0;
    this.last = null;
  }
}

export const QUALITIES: [string, string][] = [['smooth', '流畅'], ['balanced', '均衡'], ['sharp', '清晰'], ['auto', '自动']];
export const qualityLabel = (q: string): string => QUALITIES.find(([k]) => k === q)?.[1] ?? q;
export const nextQuality = (q: string): string => QUALITIES[(QUALITIES.findIndex(([k]) => k === q) + 1) % QUALITIES.length][0];

export function telemetryText(t: { engine: string; codec: string; quality: string; desktopQuality: string; cap: number; sent: number; fps: number }): string {
  const engine = t.engine === 'wgc' ? 'GPU' : t.engine === 'pw' ? '兼容模式' : '…';
  const codec = t.codec === 'h264' ? ' H264' : t.codec === 'jpeg' ? ' JPEG' : '';
  const q = t.quality === 'auto' ? '自动·' + (t.desktopQuality ? qualityLabel(t.desktopQuality) : '…') : qualityLabel(t.quality);
  return `${engine}${codec} ${q} 捕${t.cap} 发${t.sent} 收${t.fps}`;
}

/** A new link id: random base-36 digits, then the time in base 36. */
export const newLinkId = (now = Date.now()): string => Math.random().toString(36).slice(2, 10) + now.toString(36);

/** Wait before reopening the video link for the n-th time. */
export const videoRetryDelay = (n: number): number => Math.min(1000 * n, 4000);
