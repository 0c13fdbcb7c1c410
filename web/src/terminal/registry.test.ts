import { describe, expect, it, vi } from 'vitest';
import { createXterm, type TerminalHandle } from './factory';
import { computeCapture } from './registry';

// jsdom has no canvas; the emulator only probes it.
vi.hoisted(() => {
  HTMLCanvasElement.prototype.getContext = () => null;
});

function write(handle: TerminalHandle, text: string): Promise<void> {
  return new Promise((resolve) => handle.term.write(text, resolve));
}

// A session that turned on application cursor keys, mouse reporting,
// bracketed paste and focus events, and was captured while they were on.
async function sessionWithModes(): Promise<TerminalHandle> {
  const handle = createXterm({ allowProposedApi: true });
  await write(handle, 'agy ready\r\n\x1b[?1h\x1b[?1000h\x1b[?2004h\x1b[?1004h\x1b[31mRED\x1b[0m line');
  return handle;
}

describe('computeCapture', () => {
  it('keeps the text and its colours but not the input modes, so a replay leaves the next session its own keys', async () => {
    const saved = computeCapture(await sessionWithModes());
    expect(saved).toContain('agy ready');
    expect(saved).toContain('\x1b[31mRED');
    for (const mode of ['\x1b[?1h', '\x1b[?1000h', '\x1b[?2004h', '\x1b[?1004h']) expect(saved).not.toContain(mode);

    // The replay written into the emulator of the next session.
    const next = createXterm({ allowProposedApi: true });
    await write(next, saved);
    expect(next.term.modes).toMatchObject({
      applicationCursorKeysMode: false,
      mouseTrackingMode: 'none',
      bracketedPasteMode: false,
      sendFocusMode: false,
    });
  });

  it('keeps the modes for the mirror of the live session', async () => {
    const live = computeCapture(await sessionWithModes(), true);
    expect(live).toContain('\x1b[?1h');
    expect(live).toContain('\x1b[?1000h');
    expect(live).toContain('\x1b[?2004h');
  });
});
