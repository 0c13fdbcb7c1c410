// The terminal mirror's bookkeeping: attach timing, fitting, snapshots and
// the conversation block above them. The emulator itself sits behind TermLike.
import { type HistoryMsg, type Tab, STATE_RESET, base64ToBytes, grey, injectionText, snapshotIsStale, utf8ToBase64 } from './logic';

export interface TermLike {
  readonly cols: number;
  readonly rows: number;
  reset(): void;
  write(data: string | Uint8Array): void;
  resize(cols: number, rows: number): void;
  /** The fit add-on's proposal; none when the container is not measured. */
  propose(): { cols: number; rows: number } | undefined;
  fit(): void;
}

export interface MirrorHost {
  send(msg: Record<string, unknown>): void;
  tab(tabId: string): Tab | undefined;
  showTerm(): void;
  /** Closes the diff review, the queue dialog and the command menu. */
  closeTools(): void;
}

const FIT_RETRIES = [60, 150, 300, 600, 1000];
export const ATTACH_AFTER_FIT_MS = 600;
export const ATTACH_FALLBACK_MS = 1500;
export const STALE_WAIT_MS = 1500;

export class Mirror {
  attached: string | null = null;
  generation = 0;
  lastSize: [number, number] | null = null;
  dataCount = 0;
  live = false;
  private retries = 0;
  private kept: string | null = null;
  private staleTimer: ReturnType<typeof setTimeout> | null = null;
  private injectTarget: string | null = null;
  private injection: { tab: string; text: string } | null = null;

  constructor(private term: TermLike, private host: MirrorHost) {}

  attach(tabId: string): void {
    if (this.attached === tabId) {
      this.host.showTerm();
      return;
    }
    this.host.closeTools();
    if (this.attached != null) this.host.send({ type: 'detach', tabId: this.attached });
    this.attached = tabId;
    const gen = ++this.generation;
    this.dropStale();
    this.dataCount = 0;
    this.live = false;
    this.lastSize = null;
    this.injectTarget = null;
    this.injection = null;

    this.term.reset();
    this.term.write(STATE_RESET + grey('正在同步画面…'));
    this.host.showTerm();

    let sent = false;
    const sendAttach = () => {
      if (sent || gen !== this.generation || this.attached !== tabId) return;
      sent = true;
      this.host.send({ type: 'attach', tabId });
    };
    let step = 0;
    const tryFit = () => {
      if (gen !== this.generation) return;
      if (this.fit()) {
        setTimeout(sendAttach, ATTACH_AFTER_FIT_MS);
        return;
      }
      try {
        this.term.resize(this.term.cols, this.term.rows);
      } catch {
        /* not opened yet */
      }
      if (step < FIT_RETRIES.length) setTimeout(tryFit, FIT_RETRIES[step++]);
    };
    tryFit();
    setTimeout(sendAttach, ATTACH_FALLBACK_MS);

    const tab = this.host.tab(tabId);
    if (tab && tab.projectPath && tab.sessionId) {
      this.injectTarget = tabId;
      this.host.send({ type: 'history', projectPath: tab.projectPath, sessionId: tab.sessionId, reqId: 'inject:' + tabId });
    }
  }

  /** Fits the emulator and sends a changed size; false when it cannot be measured. */
  fit(): boolean {
    let size: { cols: number; rows: number } | undefined;
    try {
      size = this.term.propose();
    } catch {
      size = undefined;
    }
    if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows)) return false;
    try {
      this.term.fit();
    } catch {
      return false;
    }
    if (this.attached == null) return true;
    const cols = this.term.cols, rows = this.term.rows;
    if (!this.lastSize || this.lastSize[0] !== cols || this.lastSize[1] !== rows) {
      this.lastSize = [cols, rows];
      this.host.send({ type: 'resize', tabId: this.attached, cols, rows });
    }
    return true;
  }

  back(): void {
    this.host.closeTools();
    if (this.attached != null) this.host.send({ type: 'detach', tabId: this.attached });
    this.forget();
  }

  /** Ends the attach bookkeeping without a request (disconnect, reconnect). */
  forget(): void {
    this.attached = null;
    this.generation++;
    this.dropStale();
  }

  data(tabId: string, b64: string): void {
    if (tabId !== this.attached) return;
    this.dataCount++;
    if (this.dataCount >= 2) this.live = true;
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(b64);
    } catch {
      return;
    }
    this.term.write(bytes);
  }

  exit(tabId: string): void {
    if (tabId === this.attached) this.term.write('\r\n[会话已退出]');
  }

  snapshot(tabId: string, data: string): void {
    if (tabId !== this.attached || !data) return;
    if (!snapshotIsStale(data, this.term.cols)) {
      this.apply(data);
      return;
    }
    if (this.retries === 0) {
      this.retries = 1;
      this.kept = data;
      this.host.send({ type: 'serialize', tabId });
      const gen = this.generation;
      this.staleTimer = setTimeout(() => {
        this.staleTimer = null;
        const kept = this.kept;
        if (gen !== this.generation || this.attached !== tabId || this.live || kept == null) return;
        this.apply(kept);
      }, STALE_WAIT_MS);
      return;
    }
    if (!this.live) this.apply(data);
  }

  history(reqId: string, messages: HistoryMsg[]): void {
    if (this.injectTarget == null || reqId !== 'inject:' + this.injectTarget) return;
    this.injection = { tab: this.injectTarget, text: injectionText(messages) };
  }

  /** Writes typed text to the attached tab. */
  input(text: string): void {
    if (this.attached == null) return;
    this.host.send({ type: 'input', tabId: this.attached, data: utf8ToBase64(text) });
  }

  private apply(data: string): void {
    if (this.staleTimer) clearTimeout(this.staleTimer);
    this.staleTimer = null;
    this.kept = null;
    this.term.reset();
    let inject = '';
    if (this.injection && this.injection.tab === this.attached) inject = this.injection.text;
    this.injection = null;
    this.term.write(STATE_RESET + inject + data);
  }

  private dropStale(): void {
    if (this.staleTimer) clearTimeout(this.staleTimer);
    this.staleTimer = null;
    this.kept = null;
    this.retries = 0;
  }
}
