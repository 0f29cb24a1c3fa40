// The program's events, one typed subscription each. Every subscription
// resolves to its release operation.

import { onEvent, type Unlisten } from "./client";
import type { ConfigApplyStatus, CoreDownloadProgress } from "./types";

export interface RuleSetStatusEvent {
  id: string;
  status: string;
  error?: string | null;
  enabled?: boolean;
}

export function onCoreStatusChanged(handler: () => void): Promise<Unlisten> {
  return onEvent("core-status-changed", () => handler());
}

export function onConfigApplyStatus(handler: (status: ConfigApplyStatus | null) => void): Promise<Unlisten> {
  return onEvent<ConfigApplyStatus | null>("config-apply-status", (event) => handler(event.payload ?? null));
}

/** The node list shows other rows: a subscription changed, a node was edited, another window marked one. */
export function onNodesChanged(handler: () => void): Promise<Unlisten> {
  return onEvent("nodes-changed", () => handler());
}

export function onDeepLinkUrls(handler: (urls: unknown) => void): Promise<Unlisten> {
  return onEvent<unknown>("deep-link-urls", (event) => handler(event.payload));
}

export function onCoreDownloadProgress(handler: (progress: CoreDownloadProgress | null) => void): Promise<Unlisten> {
  return onEvent<CoreDownloadProgress | null>("core-download-progress", (event) => handler(event.payload ?? null));
}

export function onRemoteRuleSetStatus(handler: (status: RuleSetStatusEvent) => void): Promise<Unlisten> {
  return onEvent<RuleSetStatusEvent>("remote-rule-set-status", (event) => handler(event.payload));
}

export function onRuleSetApplyStatus(handler: (status: RuleSetStatusEvent) => void): Promise<Unlisten> {
  return onEvent<RuleSetStatusEvent>("rule-set-apply-status", (event) => handler(event.payload));
}
