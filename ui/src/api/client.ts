// The page-wide part of the command client: the busy indicator with its minimum
// visible time, the remembered settings and status with the status
// subscribers, the fan-out of latency changes, the UI's own log line and the
// wait for a configuration apply. The typed command wrappers live beside this
// file, one per area.

import {
  errorText,
  invoke,
  invokeKept,
  isSessionLost,
  listen,
  onSessionLost,
  reloadPage,
  type ProgramEvent,
  type Unlisten,
} from "./bridge";
import type { AppSettings, ConfigApplyStatus, LatencyResult, ProxyStatus } from "./types";

export { errorText, isSessionLost, onSessionLost, reloadPage };
export type { Unlisten, ProgramEvent };

export const DEFAULT_BUSY_MS = 550;
export const RESTART_BUSY_MS = 700;
export const CONFIG_APPLY_TIMEOUT_MS = 30_000;

/** Runs a command by name. Only the wrappers of src/api call it. */
export function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, args);
}

/**
 * Runs a command whose large answer seldom changes: read away from the page's
 * thread, and an unchanged answer comes back as the same, read-only value.
 */
export function callKept<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeKept<T>(command, args);
}

/** Subscribes to a program event. Only src/api and its hooks call it. */
export function onEvent<T>(event: string, handler: (event: ProgramEvent<T>) => void): Promise<Unlisten> {
  return listen<T>(event, handler);
}

// ---- Busy indicator -------------------------------------------------------

let busyCount = 0;
const busyListeners = new Set<(busy: boolean) => void>();

function notifyBusy(): void {
  const busy = busyCount > 0;
  for (const listener of [...busyListeners]) listener(busy);
}

/**
 * Opens the page-wide busy indicator. The returned end operation closes it no
 * sooner than `minMs` after the opening, so a fast command does not flicker.
 */
export function beginBusy(minMs: number = DEFAULT_BUSY_MS): () => Promise<void> {
  const started = performance.now();
  busyCount += 1;
  notifyBusy();
  let ended = false;
  return () => {
    if (ended) return Promise.resolve();
    ended = true;
    const rest = Math.max(0, minMs - (performance.now() - started));
    return new Promise<void>((resolve) => {
      const finish = () => {
        busyCount = Math.max(0, busyCount - 1);
        notifyBusy();
        resolve();
      };
      if (rest > 0) setTimeout(finish, rest);
      else finish();
    });
  };
}

/** Settles with the command's own outcome, but not before the busy time has passed. */
export async function withBusy<T>(promise: Promise<T>, minMs: number = DEFAULT_BUSY_MS): Promise<T> {
  const end = beginBusy(minMs);
  try {
    return await promise;
  } finally {
    await end();
  }
}

export function onBusyChange(listener: (busy: boolean) => void): Unlisten {
  busyListeners.add(listener);
  listener(busyCount > 0);
  return () => {
    busyListeners.delete(listener);
  };
}

// ---- Remembered settings and status ----------------------------------------

let settingsMemo: AppSettings | undefined;
let statusMemo: ProxyStatus | undefined;
const statusSubscribers = new Set<(status: ProxyStatus) => void>();

export function lastSettings(): AppSettings | undefined {
  return settingsMemo;
}

export function lastStatus(): ProxyStatus | undefined {
  return statusMemo;
}

export function rememberSettings(settings: AppSettings): AppSettings {
  settingsMemo = settings;
  return settings;
}

export function rememberStatus(status: ProxyStatus): ProxyStatus {
  statusMemo = status;
  for (const subscriber of [...statusSubscribers]) {
    try {
      subscriber(status);
    } catch (error) {
      console.error("status subscriber failed", error);
    }
  }
  return status;
}

export function onStatus(listener: (status: ProxyStatus) => void): Unlisten {
  statusSubscribers.add(listener);
  return () => {
    statusSubscribers.delete(listener);
  };
}

// ---- Latency fan-out -------------------------------------------------------

const latencySubscribers = new Set<(entry: LatencyResult) => void>();
let latencySubscription: Promise<Unlisten> | null = null;

/** All latency listeners share one subscription, made on first use for the page's life. */
export function onNodeLatency(listener: (entry: LatencyResult) => void): Unlisten {
  latencySubscribers.add(listener);
  if (!latencySubscription) {
    latencySubscription = listen<LatencyResult[] | null>("node-latency-changed", (event) => {
      const entries = Array.isArray(event.payload) ? event.payload : [];
      for (const entry of entries) {
        for (const subscriber of [...latencySubscribers]) {
          try {
            subscriber(entry);
          } catch (error) {
            console.error("latency subscriber failed", error);
          }
        }
      }
    });
  }
  return () => {
    latencySubscribers.delete(listener);
  };
}

// ---- The UI's own log line -------------------------------------------------

export type FrontendLogLevel = "trace" | "debug" | "info" | "warn" | "error";

export function logFrontend(message: string, level: FrontendLogLevel = "error"): Promise<void> {
  return invoke<null>("log_frontend_event", { level, message }).then(
    () => undefined,
    () => undefined,
  );
}

// ---- Waiting for a configuration apply --------------------------------------

export type ConfigApplyOutcome = "ready" | "error" | "timeout";

/** Settles once: on the first "ready" or "error" apply status, or at the time-out. */
export function waitForConfigApply(timeoutMs: number = CONFIG_APPLY_TIMEOUT_MS): Promise<ConfigApplyOutcome> {
  return new Promise((resolve) => {
    let settled = false;
    let release: Unlisten | null = null;
    const settle = (outcome: ConfigApplyOutcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      release?.();
      resolve(outcome);
    };
    const timer = setTimeout(() => settle("timeout"), timeoutMs);
    void listen<ConfigApplyStatus | null>("config-apply-status", (event) => {
      const status = event.payload?.status;
      if (status === "ready" || status === "error") settle(status);
    }).then((unlisten) => {
      if (settled) unlisten();
      else release = unlisten;
    });
  });
}
