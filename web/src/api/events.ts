// One wrapper per native event the front end listens to. The handler gets
// the payload alone; the promise resolves to the function that stops
// listening, and rejects when the registration fails.
import { listen, type Unlisten } from '../bridge';
import type {
  AccountSwitchSnapshot,
  DeliveryChangedPayload,
  DeliveryProposalPayload,
  DesignPick,
  EngineeringStatePayload,
  ImagenSettingsView,
  ImagenTask,
  MobileInboundPayload,
  PendingOpen,
  PtyDataPayload,
  PtyExitPayload,
  SessionStatusPayload,
} from './types';

type Handler<T> = (payload: T) => void;
const on =
  <T>(event: string) =>
  (handler: Handler<T>): Promise<Unlisten> =>
    listen<T>(event, handler);

export const onPtyData = on<PtyDataPayload>('pty-data');
export const onPtyExit = on<PtyExitPayload>('pty-exit');
export const onSessionStatus = on<SessionStatusPayload>('session-status');
export const onOpenProject = on<PendingOpen>('open-project');
/** The payload is the quit attempt's number. */
export const onAppQuitting = on<number>('app-quitting');
export const onAccountSwitchState = on<AccountSwitchSnapshot>('account-switch-state');
export const onMobileInbound = on<MobileInboundPayload>('mobile-inbound');
export const onDesignPicked = on<DesignPick>('design-picked');
export const onEngineeringState = on<EngineeringStatePayload>('engineering-state');
export const onDeliveryChanged = on<DeliveryChangedPayload>('delivery-changed');
export const onDeliveryProposal = on<DeliveryProposalPayload>('delivery-proposal');
export const onFsChanged = on<unknown>('fs-changed');
/** A task with `deleted` set was removed. */
export const onImagenTask = on<ImagenTask>('imagen-task');
export const onImagenSettingsUpdated = on<ImagenSettingsView>('imagen:settings-updated');
export const onSchedulerChanged = on<unknown>('scheduler-changed');
export const onPreviewUiRefresh = on<unknown>('preview-ui-refresh');
