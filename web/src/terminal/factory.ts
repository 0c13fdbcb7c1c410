// The one place that constructs the terminal emulator, so that tests can put
// a fake (or an emulator that is never opened) in its place.
import { FitAddon } from '@xterm/addon-fit';
import { SerializeAddon } from '@xterm/addon-serialize';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import { watchBoxDrawing } from './boxDrawing';

export interface TerminalHandle {
  readonly term: Terminal;
  open(host: HTMLElement): void;
  /** Fits the emulator to its host; errors are the caller's to ignore. */
  fit(): void;
  /** The buffer with its attributes; `excludeModes` leaves out the input modes. */
  serialize(options?: { excludeModes?: boolean }): string;
}

export type TerminalFactory = (options: ITerminalOptions) => TerminalHandle;

export const createXterm: TerminalFactory = (options) => {
  const term = new Terminal(options);
  const fitAddon = new FitAddon();
  const serializeAddon = new SerializeAddon();
  term.loadAddon(fitAddon);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(serializeAddon);
  return {
    term,
    open: (host) => {
      term.open(host);
      // Disposed with the emulator, as its addons are.
      term.loadAddon({ activate: () => {}, dispose: watchBoxDrawing(host) });
    },
    fit: () => fitAddon.fit(),
    serialize: (options) => serializeAddon.serialize(options),
  };
};

let factory: TerminalFactory = createXterm;

export function terminalFactory(): TerminalFactory {
  return factory;
}

/** Replaces the factory; null goes back to the real emulator. */
export function setTerminalFactory(next: TerminalFactory | null): void {
  factory = next ?? createXterm;
}
