import { describe, expect, it } from 'vitest';
import { FrameGate, MOD_ALT, MOD_CTRL, Modifiers, codecString, nextQuality, parseFrame, telemetryText, videoRetryDelay } from './remote_logic';

function frame(tag: number, seq: number, w: number, h: number, extra: number[] = [], body: number[] = [1, 2, 3]): ArrayBuffer {
  const bytes = [tag, seq >>> 24, (seq >>> 16) & 255, (seq >>> 8) & 255, seq & 255, w >> 8, w & 255, h >> 8, h & 255, ...extra, ...body];
  return new Uint8Array(bytes).buffer;
}
const h264 = (seq: number, key: boolean, send: number) =>
  frame(0x48, seq, 640, 360, [key ? 1 : 0, send >>> 24, (send >>> 16) & 255, (send >>> 8) & 255, send & 255]);

describe('binary frames', () => {
  it('reads JPEG and H.264 frames big-endian', () => {
    const j = parseFrame(frame(0x52, 0x01020304, 1920, 1080))!;
    expect([j.kind, j.seq, j.width, j.height, [...j.data]]).toEqual(['jpeg', 0x01020304, 1920, 1080, [1, 2, 3]]);
    const h = parseFrame(h264(7, true, 300))!;
    expect([h.kind, h.seq, h.key, h.sendSeq, [...h.data]]).toEqual(['h264', 7, true, 300, [1, 2, 3]]);
  });
  it('drops short frames and ignores other kinds', () => {
    expect(parseFrame(new Uint8Array([0x52, 0, 0, 0, 1, 0, 1, 0]).buffer)).toBeNull();
    expect(parseFrame(frame(0x48, 1, 1, 1, [], [1, 2, 3, 4]))).toBeNull(); // 13 bytes
    expect(parseFrame(frame(0x58, 1, 1, 1))).toBeNull();
  });
});

describe('frame gate', () => {
  it('draws a JPEG capture number once, and only rising ones', () => {
    const g = new FrameGate();
    expect([5, 5, 4, 6].map((s) => g.jpeg(s))).toEqual([true, false, false, true]);
  });
  it('after a send gap asks for one key frame and drops deltas until it comes', () => {
    const g = new FrameGate();
    expect(g.h264({ seq: 1, key: false, sendSeq: 1 })).toEqual({ accept: false, needKey: false }); // waits for the first key
    expect(g.h264({ seq: 2, key: true, sendSeq: 2 })).toEqual({ accept: true, needKey: false });
    g.waitingKey = false; // the key frame decoded
    expect(g.h264({ seq: 3, key: false, sendSeq: 3 })).toEqual({ accept: true, needKey: false });
    expect(g.h264({ seq: 6, key: false, sendSeq: 5 })).toEqual({ accept: false, needKey: true });
    expect(g.h264({ seq: 7, key: false, sendSeq: 6 })).toEqual({ accept: false, needKey: false });
    expect(g.h264({ seq: 8, key: true, sendSeq: 7 })).toEqual({ accept: true, needKey: false });
    expect(g.h264({ seq: 8, key: true, sendSeq: 8 })).toEqual({ accept: false, needKey: false });
  });
});

describe('modifiers', () => {
  it('a single tap applies to the next input only', () => {
    const m = new Modifiers();
    m.tap(MOD_CTRL, 0);
    expect(m.mask).toBe(MOD_CTRL);
    m.consume();
    expect(m.mask).toBe(0);
  });
  it('a double tap locks until tapped again', () => {
    const m = new Modifiers();
    m.tap(MOD_CTRL, 0);
    m.tap(MOD_CTRL, 200);
    m.tap(MOD_ALT, 1000);
    expect(m.mask).toBe(MOD_CTRL | MOD_ALT);
    m.consume();
    expect(m.mask).toBe(MOD_CTRL);
    m.consume();
    expect(m.mask).toBe(MOD_CTRL);
    m.tap(MOD_CTRL, 5000);
    expect([m.mask, m.locked]).toEqual([0, 0]);
  });
  it('two taps 300 ms apart do not lock', () => {
    const m = new Modifiers();
    m.tap(MOD_CTRL, 0);
    m.tap(MOD_CTRL, 300);
    expect([m.mask, m.locked]).toEqual([0, 0]);
  });
});

it('names the codec from the avcC profile bytes', () => {
  expect(codecString(new Uint8Array([1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, 0]))).toBe('avc1.64001f');
});

it('cycles qualities and writes the telemetry line', () => {
  expect(['smooth', 'balanced', 'sharp', 'auto'].map(nextQuality)).toEqual(['balanced', 'sharp', 'auto', 'smooth']);
  expect(telemetryText({ engine: 'wgc', codec: 'h264', quality: 'auto', desktopQuality: 'sharp', cap: 30, sent: 28, fps: 27 }))
    .toBe('GPU H264 自动·清晰 捕30 发28 收27');
  expect(telemetryText({ engine: 'x', codec: '', quality: 'auto', desktopQuality: '', cap: 0, sent: 0, fps: 0 })).toBe('… 自动·… 捕0 发0 收0');
  expect(telemetryText({ engine: 'pw', codec: 'jpeg', quality: 'smooth', desktopQuality: 'sharp', cap: 1, sent: 2, fps: 3 }))
    .toBe('兼容模式 JPEG 流畅 捕1 发2 收3');
});

it('reopens the video link after 1, 2, 3, 4 and 4 s', () => {
  expect([1, 2, 3, 4, 5].map(videoRetryDelay)).toEqual([1000, 2000, 3000, 4000, 4000]);
});
