// The page-wide state of a core download: which core, its last progress and
// its error. It survives page and mode changes; the version and cores tabs
// begin, fail and clear it.

import { useSyncExternalStore } from "react";
import { onCoreDownloadProgress } from "../api/events";
import type { CoreDownloadProgress } from "../api/types";

export interface CoreDownloadState {
  kind: string;
  progress: CoreDownloadProgress | null;
  error: string | null;
}

type Listener = (state: CoreDownloadState | null) => void;

export interface CoreDownloadStore {
  get: () => CoreDownloadState | null;
  /** A download starts; its route stays unsaid until the program's first progress says it. */
  begin: (kind: string, version?: string) => void;
  fail: (kind: string, error: string) => void;
  clear: () => void;
  /** Calls the listener at once, then on every change. */
  subscribe: (listener: Listener) => () => void;
  /** Takes a progress event; one without a kind belongs to the current download. */
  receive: (progress: CoreDownloadProgress | null) => void;
}

export function createCoreDownloadStore(): CoreDownloadStore {
  let state: CoreDownloadState | null = null;
  // The download whose end this page has seen. Its progress events travel
  // apart from the command's answer and can arrive after it: taken as news,
  // they brought back a finished download (every core button disabled, the
  // toast saying "installing") or hid its failure, for as long as the page
  // stayed open.
  let ended: { kind: string; version: string } | null = null;
  const listeners = new Set<Listener>();
  const set = (next: CoreDownloadState | null) => {
    state = next;
    for (const listener of [...listeners]) listener(state);
  };
  const end = (kind: string) => {
    ended = { kind, version: state?.kind === kind ? (state.progress?.version ?? "") : "" };
  };
  const isPast = (kind: string, progress: CoreDownloadProgress) =>
    ended !== null && ended.kind === kind && (!ended.version || !progress.version || ended.version === progress.version);
  return {
    get: () => state,
    begin: (kind, version = "") => {
      ended = null;
      set({
        kind,
        progress: { kind, stage: "preparing", downloaded: 0, total: null, percent: null, version },
        error: null,
      });
    },
    fail: (kind, error) => {
      end(kind);
      set({ kind, progress: state?.progress ?? null, error });
    },
    clear: () => {
      if (state) end(state.kind);
      set(null);
    },
    subscribe: (listener) => {
      listeners.add(listener);
      listener(state);
      return () => {
        listeners.delete(listener);
      };
    },
    receive: (progress) => {
      const kind = progress?.kind || state?.kind;
      if (!kind || !progress || isPast(kind, progress)) return;
      ended = null;
      set({ kind, progress, error: null });
    },
  };
}

export const coreDownloadStore = createCoreDownloadStore();

let following = false;

/** Follows the program's download progress for the life of the page. */
export function followCoreDownloads(): void {
  if (following) return;
  following = true;
  void onCoreDownloadProgress((progress) => coreDownloadStore.receive(progress)).catch(() => {
    following = false;
  });
}

export function useCoreDownload(): CoreDownloadState | null {
  return useSyncExternalStore(
    (notify) => coreDownloadStore.subscribe(() => notify()),
    coreDownloadStore.get,
    coreDownloadStore.get,
  );
}
