// Subscriptions: listing, adding from every source, editing, refreshing,
// activating, removing, and the runtime source.

import { call, rememberSettings } from "./client";
import type {
  AppSettings,
  ImportResult,
  ManualNodeDraft,
  ProxyNode,
  SubscriptionCoreSupport,
  SubscriptionDetail,
  SubscriptionSummary,
  SubscriptionUrl,
} from "./types";

export const DEFAULT_AUTO_UPDATE_MIN = 1440;

export function listSubscriptions(): Promise<SubscriptionSummary[]> {
  return call<SubscriptionSummary[]>("list_subscriptions");
}

export function listSubscriptionUrls(): Promise<SubscriptionUrl[]> {
  return call<SubscriptionUrl[]>("list_subscription_urls");
}

export function getSubscription(id: string): Promise<SubscriptionDetail> {
  return call<SubscriptionDetail>("get_subscription", { id });
}

export interface NewUrlSubscription {
  name: string;
  url: string;
  viaProxy?: boolean;
  autoUpdate?: boolean;
  autoUpdateIntervalMin?: number;
  userAgent?: string | null;
}

export function addSubscriptionUrl(sub: NewUrlSubscription): Promise<ImportResult> {
  return call<ImportResult>("add_subscription_url", {
    name: sub.name,
    url: sub.url,
    viaProxy: sub.viaProxy ?? false,
    autoUpdate: sub.autoUpdate ?? false,
    autoUpdateIntervalMin: sub.autoUpdateIntervalMin ?? DEFAULT_AUTO_UPDATE_MIN,
    userAgent: sub.userAgent ?? null,
  });
}

export interface NewFileSubscription {
  name: string;
  path: string;
  autoUpdate?: boolean;
  autoUpdateIntervalMin?: number;
}

export function addSubscriptionFile(sub: NewFileSubscription): Promise<ImportResult> {
  return call<ImportResult>("add_subscription_file", {
    name: sub.name,
    path: sub.path,
    autoUpdate: sub.autoUpdate ?? false,
    autoUpdateIntervalMin: sub.autoUpdateIntervalMin ?? DEFAULT_AUTO_UPDATE_MIN,
  });
}

export function addSubscriptionText(name: string, content: string): Promise<ImportResult> {
  return call<ImportResult>("add_subscription_text", { name, content });
}

export function addSubscriptionNode(name: string, uri: string | null, node: ManualNodeDraft): Promise<ImportResult> {
  return call<ImportResult>("add_subscription_node", { name, uri, node });
}

export function addSubscriptionCustom(name: string, content: string, path: string | null = null): Promise<ImportResult> {
  return call<ImportResult>("add_subscription_custom", { name, content, path });
}

export function getSubscriptionRawConfig(id: string): Promise<string | null> {
  return call<string | null>("get_subscription_raw_config", { id });
}

export function getSubscriptionCoreSupport(id: string): Promise<SubscriptionCoreSupport> {
  return call<SubscriptionCoreSupport>("get_subscription_core_support", { id });
}

export function readImportFile(path: string): Promise<string> {
  return call<string>("read_import_file", { path });
}

export interface SubscriptionEdit {
  id: string;
  name: string;
  kind: string;
  url?: string | null;
  path?: string | null;
  content?: string | null;
  uri?: string | null;
  node?: ManualNodeDraft | null;
  viaProxy?: boolean | null;
  autoUpdate?: boolean | null;
  autoUpdateIntervalMin?: number | null;
  userAgent?: string | null;
}

export function updateSubscription(edit: SubscriptionEdit): Promise<ImportResult> {
  return call<ImportResult>("update_subscription", {
    id: edit.id,
    name: edit.name,
    kind: edit.kind,
    url: edit.url ?? null,
    path: edit.path ?? null,
    content: edit.content ?? null,
    uri: edit.uri ?? null,
    node: edit.node ?? null,
    viaProxy: edit.viaProxy ?? null,
    autoUpdate: edit.autoUpdate ?? null,
    autoUpdateIntervalMin: edit.autoUpdateIntervalMin ?? null,
    userAgent: edit.userAgent ?? null,
  });
}

/** Refreshes the way the automatic update does; the UI never forces the route. */
export function refreshSubscription(id: string): Promise<ImportResult> {
  return call<ImportResult>("refresh_subscription", { id, viaProxy: null });
}

export function removeSubscription(id: string): Promise<null> {
  return call<null>("remove_subscription", { id });
}

export function activateSubscription(id: string): Promise<SubscriptionSummary[]> {
  return call<SubscriptionSummary[]>("activate_subscription", { id });
}

export function setRuntimeSource(source: string): Promise<AppSettings> {
  return call<AppSettings>("set_runtime_source", { source }).then(rememberSettings);
}

export function setMixMode(mix: boolean): Promise<AppSettings> {
  return call<AppSettings>("set_mix_mode", { mix }).then(rememberSettings);
}

export function listSubscriptionNodes(id: string): Promise<ProxyNode[]> {
  return call<ProxyNode[]>("list_subscription_nodes", { id });
}
