// One tab's interactive session in a terminal emulator: replay, spawn, live
// output of the adopted generation, input, clipboard, links and resizing.
import { useEffect, useLayoutEffect, useRef, type CSSProperties } from 'react';
import {
  clipboardGetText,
  clipboardImageToTemp,
  clipboardSetText,
  openExternal,
  openTerminalLink,
  previewOpen,
  ptyResize,
  ptySpawn,
  ptyWrite,
  scrollbackLoad,
} from '../api/commands';
import { errorText, isConnectionLost, SPAWN_UNCONFIRMED } from '../api/errors';
import { onPtyData } from '../api/events';
import { ListenerScope } from '../api/listeners';
import type { ContinuationTarget, Engine, TerminalLinkTarget } from '../api/types';
import { decodeBase64Utf8 } from './codec';
import { terminalFactory, type TerminalHandle } from './factory';
import { TerminalFeed } from './feed';
import { linkAction, linksOnRow } from './links';
import { quotePath } from './quote';
import { recolorBackgrounds } from './recolor';
import {
  capturesSettled,
  PASTE_END,
  PASTE_START,
  registerFeed,
  registerView,
  scrollbackStore,
  unregisterFeed,
  unregisterView,
  writeChunk,
} from './registry';
import { osc52Text, oscColorAnswer, scheme, terminalOptions } from './scheme';
import { isComposingKey } from '../ui/Dialog';

export const REPLAY_SEPARATOR = '\r\n\r\n\x1b[90m------ 以上为上次会话回放，以下为本次输出 ------\x1b[0m\r\n\r\n';
export const PASTE_GAP_MS = 150;
/** How recently before its end a program must have left its full screen for that screen to be kept. */
export const ALT_SCREEN_KEEP_MS = 10000;

/** What the view reads of the shell's tab record. */
export interface TerminalTab {
  id: string;
  projectPath: string;
  worktreePath?: string;
  sessionId: string;
  args: string[];
  engine?: Engine;
  accountLogin?: boolean;
  localAccountResume?: boolean;
  continuation?: ContinuationTarget | null;
  title: string;
  ptyGen?: number;
}

export interface TerminalViewProps {
  tab: TerminalTab;
  /** Pane layout; the view is visible exactly when given. */
  paneStyle: CSSProperties | null;
  focused: boolean;
  dark: boolean;
  replayOnly: boolean;
  /** The live generation of a session the tab already runs: the view takes it up instead of starting one. */
  liveGen?: number;
  /** A start already on its way for the tab: the view waits for it instead of starting another. */
  startOnItsWay?: StartOnItsWay;
  /** The session has ended (exited or its terminal is gone). */
  ended?: boolean;
  canApplicationWrite: (tabId: string, gen: number) => boolean;
  onFocusRequest?: () => void;
  onOpenFile?: (target: TerminalLinkTarget) => void;
  onPtySpawned: (tabId: string, gen: number) => void;
  onPtySpawnFailed: (tabId: string, error: string) => void;
  /** The view's start was sent; its answer is still to come. */
  onPtySpawnSent?: (tabId: string, answer: Promise<number>) => void;
  /** The spawn answered after this view was gone. */
  onPtySpawnOutlived: (tabId: string) => void;
}

/** A start under way: its answer, and whether the shell itself takes it up (else the view reports it). */
export interface StartOnItsWay {
  answer: Promise<number>;
  byShell: boolean;
}

export function engineName(engine: Engine | undefined): string {
  return engine === 'codex' ? 'Codex' : engine === 'claude' ? 'Claude Code' : 'agy';
}

export const spawnFailureText = (engine: Engine | undefined, error: string) =>
  error === SPAWN_UNCONFIRMED ? `启动 ${engineName(engine)} 时${error}` : `启动 ${engineName(engine)} 失败: ${error}`;

export const spawnFailureLine = (engine: Engine | undefined, error: string) =>
  `\r\n\x1b[31m${spawnFailureText(engine, error)}\x1b[0m\r\n`;

const isWindowsPlatform = () => /^win/i.test(navigator.platform ?? '');
const nextFrame = (fn: () => void) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16);
const focusInsideComposer = () => !!document.activeElement?.closest?.('.terminal-composer');

let caretGuardInstalled = false;
/** Once per front end: a caret lost while the window was away comes back on focus. */
function installCaretGuard(): void {
  if (caretGuardInstalled) return;
  caretGuardInstalled = true;
  window.addEventListener('focus', () => {
    const el = document.activeElement;
    if (el instanceof HTMLTextAreaElement && el.closest('.terminal-host')) {
      el.blur();
      el.focus();
    }
  });
}

export function TerminalView(props: TerminalViewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const handleRef = useRef<TerminalHandle | null>(null);
  const schemeRef = useRef(props.dark);
  // The text of the alternate screen as the program last left it, and when.
  const altScreenRef = useRef<{ rows: string[]; at: number } | null>(null);

  // Creation and teardown: once per view instance.
  useLayoutEffect(() => {
    const host = hostRef.current!;
    const initial = propsRef.current;
    const tab = initial.tab;
    const replayOnly = initial.replayOnly;
    let alive = true;
    installCaretGuard();

    const options = terminalOptions(initial.dark, navigator.platform ?? '');
    options.linkHandler = {
      allowNonHttpProtocols: true,
      activate: (event, text) => activateLink(event, text),
    };
    const handle = terminalFactory()(options);
    const { term } = handle;
    handleRef.current = handle;
    handle.open(host);
    try {
      handle.fit();
    } catch {
      // not laid out yet
    }

    const feed = new TerminalFeed(
      tab.id,
      replayOnly,
      (gen) => propsRef.current.canApplicationWrite(tab.id, gen),
      () => propsRef.current.dark,
    );
    const writeTyped = (data: string) => {
      if (!feed.live) return;
      ptyWrite(tab.id, data, feed.gen!, false).catch(() => {});
    };

    function activateLink(event: MouseEvent, text: string) {
      if (event.button !== 0 || event.altKey || event.shiftKey) return;
      const current = propsRef.current.tab;
      const action = linkAction(text);
      if (action.kind === 'preview') {
        previewOpen(current.id, current.title, current.projectPath, action.url).catch((err) =>
          window.alert(`预览窗口打开失败：${errorText(err)}`),
        );
      } else if (action.kind === 'external') {
        openExternal(action.url).catch((err) => window.alert(`打开链接失败：${errorText(err)}`));
      } else if (action.kind === 'local') {
        const asked = { id: current.id, sessionId: current.sessionId, ptyGen: current.ptyGen };
        const root = current.worktreePath || current.projectPath;
        openTerminalLink(current.projectPath, root, current.sessionId || null, action.target).then(
          (target) => {
            const now = propsRef.current.tab;
            if (!target || now.id !== asked.id || now.sessionId !== asked.sessionId || now.ptyGen !== asked.ptyGen) return;
            propsRef.current.onOpenFile?.(target);
          },
          (err) => window.alert(`打开本地链接失败：${errorText(err)}`),
        );
      }
    }

    const linkProvider = term.registerLinkProvider({
      provideLinks(y, callback) {
        const links = linksOnRow(term.buffer.active, y - 1, term.cols);
        callback(links.length ? links.map((l) => ({ range: l.range, text: l.url, activate: activateLink })) : undefined);
      },
    });
    const osc52 = term.parser.registerOscHandler(52, (data) => {
      const text = osc52Text(data, decodeBase64Utf8);
      if (text) clipboardSetText(text).catch(() => {});
      return true;
    });
    const oscColor = (ident: 10 | 11) => (data: string) => {
      const answer = oscColorAnswer(ident, data, propsRef.current.dark);
      if (answer === null) return false;
      writeTyped(answer);
      return true;
    };
    // A full-screen program leaves the alternate screen as it quits, which
    // would take its last screen away: keep that screen's text.
    const leaveAlt = term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, (params) => {
      const modes = params.flatMap((p) => (Array.isArray(p) ? p : [p]));
      const buffer = term.buffer.active;
      if (buffer.type === 'alternate' && modes.some((m) => m === 47 || m === 1047 || m === 1049)) {
        const rows: string[] = [];
        for (let y = 0; y < buffer.length; y++) rows.push(buffer.getLine(y)?.translateToString(true) ?? '');
        while (rows.length > 0 && rows[rows.length - 1].trim() === '') rows.pop();
        altScreenRef.current = rows.length > 0 ? { rows, at: Date.now() } : null;
      }
      return false;
    });
    const osc10 = term.parser.registerOscHandler(10, oscColor(10));
    const osc11 = term.parser.registerOscHandler(11, oscColor(11));
    const onData = term.onData(writeTyped);
    const onResize = term.onResize(({ cols, rows }) => {
      ptyResize(tab.id, cols, rows).catch(() => {});
    });

    let lastPaste = -Infinity;
    const paste = async () => {
      const now = Date.now();
      if (now - lastPaste < PASTE_GAP_MS || !feed.live) return;
      lastPaste = now;
      let text = '';
      try {
        text = await clipboardGetText();
      } catch {
        text = '';
      }
      if (text) {
        writeTyped(PASTE_START + text + PASTE_END);
        return;
      }
      let path: string | null = null;
      try {
        path = await clipboardImageToTemp();
      } catch {
        path = null;
      }
      if (path) writeTyped(PASTE_START + quotePath(path) + PASTE_END);
    };
    const copySelection = () => {
      clipboardSetText(term.getSelection()).catch(() => {});
      term.clearSelection();
    };

    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown' || isComposingKey(e)) return true;
      const windows = isWindowsPlatform();
      const ctrlChord = e.ctrlKey && !e.altKey && !e.metaKey && (windows || !e.shiftKey);
      const key = e.key.toLowerCase();
      const shiftInsert = windows && e.key === 'Insert' && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey;
      if ((ctrlChord && key === 'v') || shiftInsert) {
        e.preventDefault();
        void paste();
        return false;
      }
      if (ctrlChord && key === 'c' && term.hasSelection()) {
        e.preventDefault();
        copySelection();
        return false;
      }
      return true;
    });

    const onPaste = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
      void paste();
    };
    const onContextMenu = (e: Event) => {
      e.preventDefault();
      if (term.hasSelection()) copySelection();
      else void paste();
    };
    const onMouseDown = () => propsRef.current.onFocusRequest?.();
    host.addEventListener('paste', onPaste, true);
    host.addEventListener('contextmenu', onContextMenu);
    host.addEventListener('mousedown', onMouseDown);

    const registered = registerView(tab.id, handle, () => term.focus());
    if (!replayOnly && !tab.accountLogin) scrollbackStore.attach(tab.id, tab.projectPath, tab.sessionId);
    registerFeed(feed);

    const scope = new ListenerScope();
    const attach = replayOnly ? undefined : initial.liveGen;
    const onItsWay = replayOnly || attach ? undefined : initial.startOnItsWay;
    const takeUp = (gen: number) => {
      if (!alive) return;
      for (const chunk of feed.adopt(gen)) writeChunk(tab.id, chunk.data);
    };
    const start = async () => {
      let spawning = false;
      try {
        await scope.add(
          onPtyData((payload) => {
            if (!alive || replayOnly) return;
            const chunk = feed.offer(payload);
            if (chunk) writeChunk(tab.id, chunk.data);
          }),
        );
      } catch (err) {
        console.warn('pty-data registration failed', err);
      }
      if (!alive) return;
      try {
        if (tab.sessionId) {
          await scrollbackStore.beforeLoad(tab.projectPath, tab.sessionId).catch(() => {});
          const saved = await scrollbackLoad(tab.projectPath, tab.sessionId);
          if (!alive) return;
          if (saved) {
            term.write(recolorBackgrounds(saved, propsRef.current.dark));
            if (!replayOnly) term.write(REPLAY_SEPARATOR);
          }
        }
        if (replayOnly) return;
        if (attach) return takeUp(attach);
        // The shell adopts the answer of its own start for whichever view is registered then.
        if (onItsWay?.byShell) return;
        spawning = true;
        const gen = await (onItsWay?.answer ?? spawn());
        if (typeof gen === 'number' && gen > 0) {
          if (!alive) return propsRef.current.onPtySpawnOutlived(tab.id);
          const chunks = feed.adopt(gen);
          for (const chunk of chunks) writeChunk(tab.id, chunk.data);
          propsRef.current.onPtySpawned(tab.id, gen);
        }
      } catch (err) {
        // The session runs on; only its replay is missing.
        if (attach) return takeUp(attach);
        const text = spawning && isConnectionLost(err) ? SPAWN_UNCONFIRMED : errorText(err);
        if (alive) term.write(spawnFailureLine(tab.engine, text));
        if (alive) propsRef.current.onPtySpawnFailed(tab.id, text);
      }
    };
    const spawn = () => {
      const answer = ptySpawn({
        tabId: tab.id,
        cwd: tab.worktreePath || tab.projectPath,
        args: tab.args,
        cols: term.cols,
        rows: term.rows,
        colorScheme: propsRef.current.dark ? 'dark' : 'light',
        accountLogin: !!tab.accountLogin,
        continuation: tab.continuation ? { host: tab.continuation.host, directory: tab.continuation.directory } : null,
        forceNative: !!tab.localAccountResume,
        engine: tab.engine ?? null,
        projectPath: tab.projectPath,
      });
      propsRef.current.onPtySpawnSent?.(tab.id, answer);
      return answer;
    };
    void start();

    return () => {
      alive = false;
      scope.close();
      host.removeEventListener('paste', onPaste, true);
      host.removeEventListener('contextmenu', onContextMenu);
      host.removeEventListener('mousedown', onMouseDown);
      // A view made again for the same session replays the screen as it was.
      scrollbackStore.flush(tab.id).catch(() => {});
      scrollbackStore.detach(tab.id);
      unregisterView(tab.id, registered);
      unregisterFeed(feed);
      handleRef.current = null;
      void capturesSettled(registered).then(() => {
        for (const d of [linkProvider, leaveAlt, osc52, osc10, osc11, onData, onResize]) d.dispose();
        term.dispose();
      });
    };
  }, []);

  const visible = props.paneStyle !== null;

  // A session that ended just after leaving its full screen keeps that
  // screen readable below its output (once the output so far is parsed).
  useEffect(() => {
    const handle = handleRef.current;
    if (!props.ended || !handle) return;
    const { term } = handle;
    term.write('', () => {
      const left = altScreenRef.current;
      altScreenRef.current = null;
      if (!left || Date.now() - left.at > ALT_SCREEN_KEEP_MS || term.buffer.active.type !== 'normal') return;
      term.write(`\r\n${left.rows.join('\r\n')}\r\n`);
    });
  }, [props.ended]);

  // Fitting while visible, focus when visible and focused.
  useEffect(() => {
    const handle = handleRef.current;
    const host = hostRef.current;
    if (!visible || !handle || !host) return;
    const fit = () => {
      try {
        handle.fit();
      } catch {
        // ignored
      }
    };
    nextFrame(fit);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(fit);
    observer.observe(host);
    return () => observer.disconnect();
  }, [visible]);

  useEffect(() => {
    if (!visible || !props.focused) return;
    nextFrame(() => {
      if (!focusInsideComposer()) handleRef.current?.term.focus();
    });
  }, [visible, props.focused]);

  // Scheme: new colours always; the buffer is rewritten only when dark/light flipped.
  useEffect(() => {
    const handle = handleRef.current;
    if (!handle) return;
    handle.term.options.theme = scheme(props.dark);
    if (schemeRef.current === props.dark) return;
    schemeRef.current = props.dark;
    try {
      const text = handle.serialize();
      const next = recolorBackgrounds(text, props.dark);
      if (next !== text) {
        handle.term.reset();
        handle.term.write(next);
      }
    } catch {
      // ignored
    }
  }, [props.dark]);

  return (
    <div
      ref={hostRef}
      className="terminal-host"
      data-testid="terminal-host"
      data-tab-id={props.tab.id}
      style={props.paneStyle ?? { display: 'none' }}
    />
  );
}
