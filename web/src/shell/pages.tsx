// The views of other parts of the application that the shell shows, by key.
// Each entry is loaded on first use; an entry not built yet is a plain note.
// This file is the one place that names them.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type {
  AccountPanelEntryProps,
  ChangeReviewEntryProps,
  CommandPaletteEntryProps,
  ConversationEntryProps,
  FilePreviewEntryProps,
  GuardrailsPageEntryProps,
  ImagenPageEntryProps,
  ModelPageProps,
  PageProps,
  ReviewsEntryProps,
  SessionDrawerEntryProps,
  SessionFeedbackEntryProps,
  SessionHistoryEntryProps,
  SettingsPageEntryProps,
  SidebarPanelsEntryProps,
  SketchWorkbenchEntryProps,
  TaskCenterEntryProps,
  TunnelsPageEntryProps,
} from '../components/pageProps';
import type { ViewKind } from '../model/views';

/** Every view but the project's own, and the parts of the project view. */
export type PageKey =
  | Exclude<ViewKind, 'project'>
  | 'sessionHistory'
  | 'projectRules'
  | 'filePreview'
  | 'conversation'
  | 'sidebarPanels'
  | 'sessionDrawer'
  | 'changeReview'
  | 'commandPalette'
  | 'accountPanel'
  | 'sessionFeedback';

/** The pages that take more than `PageProps`. */
interface PagePropsByKey {
  settings: SettingsPageEntryProps;
  imagen: ImagenPageEntryProps;
  reviews: ReviewsEntryProps;
  tasks: TaskCenterEntryProps;
  tunnels: TunnelsPageEntryProps;
  guardrails: GuardrailsPageEntryProps;
  filePreview: FilePreviewEntryProps;
  sidebarPanels: SidebarPanelsEntryProps;
  changeReview: ChangeReviewEntryProps;
  accountPanel: AccountPanelEntryProps;
  conversation: ConversationEntryProps;
  artifacts: ModelPageProps;
  search: ModelPageProps;
  sketch: SketchWorkbenchEntryProps;
  sessionHistory: SessionHistoryEntryProps;
  sessionDrawer: SessionDrawerEntryProps;
  commandPalette: CommandPaletteEntryProps;
  sessionFeedback: SessionFeedbackEntryProps;
}

type PagePropsOf<K extends PageKey> = K extends keyof PagePropsByKey ? PagePropsByKey[K] : PageProps;

type Page<P> = LazyExoticComponent<ComponentType<P>>;

export const PAGES: { [K in PageKey]: Page<PagePropsOf<K>> } = {
  reviews: lazy(() => import('../features/inbox/ReviewInbox').then((m) => ({ default: m.ReviewInboxEntry }))),
  evolution: lazy(() => import('../features/evolution/EvolutionPage').then((m) => ({ default: m.EvolutionPageEntry }))),
  artifacts: lazy(() => import('../components/ArtifactCenter').then((m) => ({ default: m.ArtifactCenterEntry }))),
  tasks: lazy(() => import('../components/TaskCenter').then((m) => ({ default: m.TaskCenterEntry }))),
  skills: lazy(() => import('../components/SkillsPage').then((m) => ({ default: m.SkillsPageEntry }))),
  rules: lazy(() => import('../components/RulesPage').then((m) => ({ default: m.RulesPageEntry }))),
  agents: lazy(() => import('../components/AgentsPage').then((m) => ({ default: m.AgentsPageEntry }))),
  mcp: lazy(() => import('../components/McpPage').then((m) => ({ default: m.McpPageEntry }))),
  guardrails: lazy(() => import('../components/GuardrailsPage').then((m) => ({ default: m.GuardrailsPageEntry }))),
  plugins: lazy(() => import('../components/PluginsPage').then((m) => ({ default: m.PluginsPageEntry }))),
  search: lazy(() => import('../components/SearchPage').then((m) => ({ default: m.SearchPageEntry }))),
  imagen: lazy(() => import('../features/imagen/ImagenPage').then((m) => ({ default: m.ImagenPageEntry }))),
  sketch: lazy(() => import('../components/SketchWorkbenchPage').then((m) => ({ default: m.SketchWorkbenchEntry }))),
  tunnels: lazy(() => import('../components/TunnelsPage').then((m) => ({ default: m.TunnelsPageEntry }))),
  settings: lazy(() => import('../components/SettingsPage').then((m) => ({ default: m.SettingsPageEntry }))),
  sessionHistory: lazy(() => import('../components/SessionHistoryPage').then((m) => ({ default: m.SessionHistoryEntry }))),
  projectRules: lazy(() => import('../components/ProjectRulesView').then((m) => ({ default: m.ProjectRulesEntry }))),
  filePreview: lazy(() => import('../components/FilePreview').then((m) => ({ default: m.FilePreviewEntry }))),
  conversation: lazy(() => import('../components/ConversationPane').then((m) => ({ default: m.ConversationEntry }))),
  sidebarPanels: lazy(() => import('../components/Sidebar').then((m) => ({ default: m.SidebarPanelsEntry }))),
  sessionDrawer: lazy(() => import('../components/SessionSideDrawer').then((m) => ({ default: m.SessionDrawerEntry }))),
  changeReview: lazy(() => import('../components/ChangeReview').then((m) => ({ default: m.ChangeReviewEntry }))),
  commandPalette: lazy(() => import('../components/CommandPalette').then((m) => ({ default: m.CommandPaletteEntry }))),
  accountPanel: lazy(() => import('../components/AccountSwitchWizard').then((m) => ({ default: m.AccountPanelEntry }))),
  sessionFeedback: lazy(() => import('../features/inbox/SessionFeedback').then((m) => ({ default: m.SessionFeedbackEntry }))),
};
