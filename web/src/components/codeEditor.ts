// The code editor of the file preview: CodeMirror with the application's
// look, a save key, a read-only mode and a language chosen by file name.
import { LanguageDescription, syntaxHighlighting } from '@codemirror/language';
import { languages } from '@codemirror/language-data';
import { Compartment, EditorState, Prec, type Extension } from '@codemirror/state';
import { oneDarkHighlightStyle } from '@codemirror/theme-one-dark';
import { EditorView, keymap } from '@codemirror/view';
import { basicSetup } from 'codemirror';

function look(dark: boolean): Extension {
  const theme = EditorView.theme(
    {
      '&': {
        backgroundColor: 'var(--term-bg)',
        color: 'var(--text)',
        fontSize: '12.5px',
        height: '100%',
      },
      '&.cm-focused': { outline: 'none' },
      '.cm-scroller': { fontFamily: 'var(--font-mono)', lineHeight: '1.6' },
      '.cm-content': { caretColor: 'var(--accent)' },
      '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--accent)' },
      '.cm-activeLine': { backgroundColor: dark ? 'rgba(255, 255, 255, 0.05)' : 'rgba(71, 122, 225, 0.05)' },
      '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, ::selection': {
        backgroundColor: dark ? 'rgba(119, 150, 211, 0.25)' : 'rgba(71, 122, 225, 0.16)',
      },
      '.cm-gutters': {
        backgroundColor: 'var(--bg-inset)',
        color: 'var(--text-faint)',
        borderRight: '1px solid var(--border)',
      },
      '.cm-activeLineGutter': { backgroundColor: 'var(--bg-panel)', color: 'var(--text)' },
    },
    { dark },
  );
  return dark ? [theme, syntaxHighlighting(oneDarkHighlightStyle)] : theme;
}

/** The last path component, backslashes read as "/". */
export const fileName = (path: string) => path.replace(/\\/g, '/').split('/').pop() ?? path;

export interface CodeEditorOptions {
  parent: HTMLElement;
  doc: string;
  path: string;
  readOnly: boolean;
  dark: boolean;
  onSave: () => void;
  onChange: () => void;
}

/** True when every line break of the text is CR LF. */
export const crlfOnly = (text: string) => text.includes('\r\n') && !/(^|[^\r])\n|\r(?!\n)/.test(text);

export class CodeEditor {
  readonly view: EditorView;
  // The editor reads every break as a line end and gives its text back with
  // LF: a file written with CR LF alone gets them back.
  private readonly crlf: boolean;
  private readonly theme = new Compartment();
  private readonly language = new Compartment();
  private destroyed = false;

  constructor(o: CodeEditorOptions) {
    this.crlf = crlfOnly(o.doc);
    const extensions: Extension[] = [
      Prec.highest(
        keymap.of([
          {
            key: 'Mod-s',
            preventDefault: true,
            run: () => {
              o.onSave();
              return true;
            },
          },
        ]),
      ),
      basicSetup,
      EditorView.lineWrapping,
      this.theme.of(look(o.dark)),
      this.language.of([]),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) o.onChange();
      }),
    ];
    if (o.readOnly) extensions.push(EditorState.readOnly.of(true), EditorView.editable.of(false));
    this.view = new EditorView({ state: EditorState.create({ doc: o.doc, extensions }), parent: o.parent });
    void this.loadLanguage(o.path);
  }

  private async loadLanguage(path: string): Promise<void> {
    const desc = LanguageDescription.matchFilename(languages, fileName(path));
    if (!desc) return;
    try {
      const support = await desc.load();
      if (!this.destroyed) this.view.dispatch({ effects: this.language.reconfigure(support) });
    } catch {
      // no colouring for this file
    }
  }

  setDark(dark: boolean): void {
    this.view.dispatch({ effects: this.theme.reconfigure(look(dark)) });
  }

  get text(): string {
    const text = this.view.state.doc.toString();
    return this.crlf ? text.replace(/\n/g, '\r\n') : text;
  }

  /** 1-based line of the selection's start. */
  get cursorLine(): number {
    return this.view.state.doc.lineAt(this.view.state.selection.main.from).number;
  }

  /** Selects the lines, clamped to the document, and centres the first. */
  selectLines(start: number, end?: number | null): void {
    const doc = this.view.state.doc;
    const clamp = (n: number) => Math.min(Math.max(1, Math.floor(n)), doc.lines);
    const a = clamp(start);
    const b = Math.max(a, clamp(end ?? start));
    const from = doc.line(a).from;
    this.view.dispatch({
      selection: { anchor: from, head: doc.line(b).to },
      effects: EditorView.scrollIntoView(from, { y: 'center' }),
    });
  }

  destroy(): void {
    this.destroyed = true;
    this.view.destroy();
  }
}
