/// <reference types="node" />
// A stand-in for the bridge module in unit tests: commands answer from
// handlers the test sets, events are pushed by the test, and every call is
// recorded in order.

import { vi } from "vitest";
import type { ProgramEvent, Unlisten } from "../api/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  /** Sets how a command answers; a command without a handler fails with a not-found text. */
  on: (command: string, handler: Handler) => void;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  commandCalls: (command: string) => Array<Record<string, unknown>>;
  /** Sets the answer lastKept gives for a command, as if another page had read it. */
  keep: (command: string, answer: unknown) => void;
  /** Whether the page runs in the program's own window (false: a browser's). */
  desktopWindow: boolean;
}

export function createFakeBridge(): FakeBridge & { module: Record<string, unknown> } {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<(event: ProgramEvent<unknown>) => void>>();
  const calls: FakeBridge["calls"] = [];
  const kept = new Map<string, unknown>();

  const invoke = async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = handlers.get(command);
    if (!handler) throw `command ${command} not found`;
    return handler(args);
  };

  let desktopWindow = false;
  return {
    calls,
    get desktopWindow() {
      return desktopWindow;
    },
    set desktopWindow(value: boolean) {
      desktopWindow = value;
    },
    on: (command, handler) => handlers.set(command, handler),
    emit: (event, payload) => {
      for (const listener of [...(listeners.get(event) ?? [])]) listener({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    commandCalls: (command) => calls.filter((call) => call.command === command).map((call) => call.args),
    keep: (command, answer) => kept.set(command, answer),
    module: {
      invoke,
      invokeKept: invoke,
      lastKept: (command: string) => kept.get(command),
      listen: async (event: string, handler: (event: ProgramEvent<unknown>) => void): Promise<Unlisten> => {
        const set = listeners.get(event) ?? new Set();
        listeners.set(event, set);
        set.add(handler);
        return () => set.delete(handler);
      },
      windowOp: (op: string, args: Record<string, unknown> | null = {}) =>
        invoke(`window/${op}`, args as Record<string, unknown>),
      reloadPage: vi.fn(),
      inDesktopWindow: () => desktopWindow,
    },
  };
}

/**
 * Fresh copies of the UI modules (their page-wide state starts empty) wired
 * to a new fake bridge. Import what the test needs from the returned loader.
 */
export async function withFakeBridge(): Promise<FakeBridge> {
  vi.resetModules();
  const bridge = createFakeBridge();
  vi.doMock("../api/bridge", async () => ({
    ...(await vi.importActual<typeof import("../api/bridge")>("../api/bridge")),
    ...bridge.module,
  }));
  // Loads the stand-in now. A mock still queued when the next test queues its
  // own (a test that never imported the bridge) is resolved beside it, and on
  // a loaded machine the older one could finish last and win: that test's
  // page then spoke to the other test's bridge.
  await import("../api/bridge");
  return bridge;
}

/** Fake timers that also drive the monotonic clock and animation frames. */
export function useFakeClock(): void {
  vi.useFakeTimers({
    toFake: [
      "setTimeout",
      "clearTimeout",
      "setInterval",
      "clearInterval",
      "Date",
      "performance",
      "requestAnimationFrame",
      "cancelAnimationFrame",
    ],
  });
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promises and module loads run (real event-loop turns; fake timers stay put). */
export async function flushAsync(turns = 20): Promise<void> {
  for (let i = 0; i < turns; i += 1) await new Promise<void>((resolve) => setImmediate(resolve));
}
