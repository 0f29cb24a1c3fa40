// The pages of each mode, in tab order. The home views come with the main
// script; every other page loads from its own chunk on first use.

import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { TextKey } from "../i18n/translate";

type PageModule = { default: ComponentType };

/** A chunk that fails to load (a dropped connection) is tried once more before the error shows. */
function lazyPage(load: () => Promise<PageModule>): LazyExoticComponent<ComponentType> {
  return lazy(() => load().catch(() => load()));
}

export type ProPageId = "dashboard" | "nodes" | "config" | "traffic" | "logs" | "settings";
export type SimplePageId = "connect" | "servers" | "traffic" | "settings";

export interface TabDef<Id extends string> {
  id: Id;
  label: TextKey;
  /** The key pressed with Ctrl (Command on Apple platforms). */
  shortcut: string;
}

export const proTabs: ReadonlyArray<TabDef<ProPageId>> = [
  { id: "dashboard", label: "dashboard.title", shortcut: "1" },
  { id: "nodes", label: "nodes.title", shortcut: "2" },
  { id: "config", label: "config.title", shortcut: "3" },
  { id: "traffic", label: "traffic.title", shortcut: "4" },
  { id: "logs", label: "logs.title", shortcut: "5" },
  { id: "settings", label: "settings.title", shortcut: "," },
];

export const simpleTabs: ReadonlyArray<TabDef<SimplePageId>> = [
  { id: "connect", label: "nav.connect", shortcut: "1" },
  { id: "servers", label: "nodes.title", shortcut: "2" },
  { id: "traffic", label: "traffic.title", shortcut: "3" },
  { id: "settings", label: "settings.title", shortcut: "," },
];

const loadNodesPage = () => import("../pages/Nodes/NodesPage");
export const NodesPage = lazyPage(loadNodesPage);

/** Fetches the Nodes page's chunk ahead of its first use: it is the page opened most after the home view. */
export function preloadNodesPage(): void {
  loadNodesPage().catch(() => undefined);
}
export const ConfigPage = lazyPage(() => import("../pages/Config/ConfigPage"));
export const TrafficPage = lazyPage(() => import("../pages/Traffic/TrafficPage"));
export const LogsPage = lazyPage(() => import("../pages/Logs/LogsPage"));
export const SettingsPage = lazyPage(() => import("../pages/Settings/SettingsPage"));
export const SimpleServersPage = lazyPage(() => import("../pages/SimpleServers/SimpleServersPage"));
export const SimpleTrafficPage = lazyPage(() => import("../pages/SimpleTraffic/SimpleTrafficPage"));
export const SimpleSettingsPage = lazyPage(() => import("../pages/SimpleSettings/SimpleSettingsPage"));
