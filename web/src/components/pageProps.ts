// What the shell hands the pages it shows: the inputs every page gets, and
// the further inputs of the pages that need more.
import type { Config } from '../api/types';
import type { ShellModel } from '../model/model';
import type { SessionTab } from '../model/tabs';
import type { AppView } from '../model/views';
import type { PaletteCommand } from '../model/palette';
import type { AnchorRect } from '../ui/Popover';

/** What every page gets from the shell; pages read the fields they need. */
export interface PageProps {
  config: Config;
  onConfigChange: (config: Config) => void;
  /** The view's parameters (project, run id, focus section …). */
  view?: AppView;
  /** The project the page is shown for, when any. */
  projectPath?: string;
}

export interface ImagenPageEntryProps extends PageProps {
  /** Opens the settings at the image section, with a way back. */
  onOpenSettings?: () => void;
}

export interface SettingsPageEntryProps extends PageProps {
  /** Back to the view that opened the settings. */
  onReturn?: () => void;
}

export interface TunnelsPageEntryProps extends PageProps {
  /** Switches the shell's view (the settings, for the relay switch). */
  onNavigate?: (kind: 'settings') => void;
}

export interface TaskCenterEntryProps extends PageProps {
  /** Opens the report of a delivery that a scheduled run started. */
  onDelivery?: (projectPath: string, deliveryId: string) => void;
}

export interface ReviewsEntryProps extends PageProps {
  /** Opens a card's source conversation. */
  onOpenSession?: (projectPath: string, sessionId: string) => void;
  /** Opens the report of a dispatched revision task. */
  onOpenTask?: (projectPath: string, taskId: string) => void;
}

export interface SessionFeedbackEntryProps extends PageProps {
  projectPath: string;
  sessionId: string;
  onClose: () => void;
  /** After the feedback was stored. */
  onSaved: () => void;
}

export interface GuardrailsPageEntryProps extends PageProps {
  /** The project shown first; else the page's project. */
  currentProject?: string;
}

/** A file the preview shows. */
export interface PreviewFile {
  path: string;
  readOnly?: boolean;
  /** 1-based. */
  startLine?: number | null;
  endLine?: number | null;
}

export interface FilePreviewEntryProps extends PageProps {
  file?: PreviewFile | null;
  /** Else the document's theme. */
  dark?: boolean;
  onDirtyChange?: (dirty: boolean) => void;
}

export interface SidebarPanelsEntryProps extends PageProps {
  activeFile?: string | null;
  onPreviewFile?: (projectPath: string, path: string) => void;
  onInsertPath?: (text: string) => void;
  onOpenAccountTerminal?: () => void;
}

/** Where a reviewed note goes: the send queue or the draft. */
export type SendMode = 'queue' | 'draft';

export interface ChangeReviewEntryProps extends PageProps {
  /** The reviewed folder; else the page's project. */
  folder?: string;
  title?: string;
  mainRepoPath?: string | null;
  worktreeBranch?: string | null;
  tabId?: string | null;
  sessionId?: string | null;
  onSend?: (text: string, mode: SendMode) => void | Promise<void>;
  onWorktreeCleaned?: (text: string) => void;
  onClose?: () => void;
  embedded?: boolean;
  onExpand?: () => void;
}

export interface AccountPanelEntryProps extends PageProps {
  model: ShellModel;
}

/** Pages that work on the shell's state. */
export interface ModelPageProps extends PageProps {
  model: ShellModel;
}

export interface SketchWorkbenchEntryProps extends ModelPageProps {
  /** The prototype view is the shown view. */
  shown: boolean;
}

export interface SessionHistoryEntryProps extends ModelPageProps {
  projectPath: string;
  onNewSession: () => void;
  onLaunchInWorktree: (worktree: { path: string; branch: string }) => void;
}

export interface ConversationEntryProps extends ModelPageProps {
  tab: SessionTab;
  focused: boolean;
  onOpenMenu: (anchor: AnchorRect) => void;
  onOpenModelPicker: (anchor: AnchorRect) => void;
}

export interface SessionDrawerEntryProps extends ModelPageProps {
  tab: SessionTab;
}

export interface CommandPaletteEntryProps extends ModelPageProps {
  commands: PaletteCommand[];
  onClose: () => void;
}
