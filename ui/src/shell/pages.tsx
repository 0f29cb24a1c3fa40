// The pages of each mode, in tab order. The home views come with the main
// script; every other page loads from its own chunk on first use.

import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { askAhead as askNodesAhead } from "../pages/Nodes/openingAsks";
import type { TextKey } from "../i18n/translate";

type PageModule = { default: ComponentType };

/** A page that loads from its own chunk: `fallback` shows until the chunk is there. */
export type PageComponent = ComponentType<{ fallback: ReactNode }>;

/**
 * A page whose module loads on first use. Until it has loaded the page shows
 * its fallback, and then the page in the same moment. (A Suspense boundary
 * would hold a page that arrives just after its fallback showed for up to
 * 300 ms more, as React paces what a boundary reveals: opening a page right
 * at the start met that.) A chunk that fails to load (a dropped connection)
 * is tried once more before the error reaches the crash screen, whose retry
 * loads it anew.
 */
export function lazyPage(
  load: () => Promise<PageModule>,
  askAhead?: () => () => void,
): { Page: PageComponent; preload: () => Promise<unknown> } {
  let loaded: ComponentType | null = null;
  let loading: Promise<ComponentType> | null = null;
  const preload = (): Promise<ComponentType> => {
    loading ??= load()
      .catch(() => load())
      .then(
        (module) => (loaded = module.default),
        (failure: unknown) => {
          loading = null;
          throw failure;
        },
      );
    return loading;
  };
  function Page({ fallback }: { fallback: ReactNode }) {
    const [Shown, setShown] = useState<ComponentType | null>(() => loaded);
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    // A page that has to wait for its chunk sends what it asks for first
    // meanwhile (`askAhead`, whose release drops what the page never took).
    const waits = useRef(Shown === null);
    useEffect(() => (waits.current ? askAhead?.() : undefined), []);
    useEffect(() => {
      if (Shown) return;
      let live = true;
      preload().then(
        (component) => live && setShown(() => component),
        (error: unknown) => live && setFailure({ error }),
      );
      return () => {
        live = false;
      };
    }, [Shown]);
    if (failure) throw failure.error;
    return Shown ? <Shown /> : fallback;
  }
  return { Page, preload };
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

const nodes = lazyPage(() => import("../pages/Nodes/NodesPage"), askNodesAhead);
export const NodesPage = nodes.Page;

/** Fetches the Nodes page's chunk ahead of its first use: it is the page opened most after the home view. */
export function preloadNodesPage(): void {
  nodes.preload().catch(() => undefined);
}
export const ConfigPage = lazyPage(() => import("../pages/Config/ConfigPage")).Page;
export const TrafficPage = lazyPage(() => import("../pages/Traffic/TrafficPage")).Page;
export const LogsPage = lazyPage(() => import("../pages/Logs/LogsPage")).Page;
export const SettingsPage = lazyPage(() => import("../pages/Settings/SettingsPage")).Page;
export const SimpleServersPage = lazyPage(() => import("../pages/SimpleServers/SimpleServersPage")).Page;
export const SimpleTrafficPage = lazyPage(() => import("../pages/SimpleTraffic/SimpleTrafficPage")).Page;
export const SimpleSettingsPage = lazyPage(() => import("../pages/SimpleSettings/SimpleSettingsPage")).Page;
