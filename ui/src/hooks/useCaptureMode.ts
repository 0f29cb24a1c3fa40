// The capture-mode control of the home views: a change shows at once, only the
// last of several quick requests decides, and a failure puts the old state back.

import { useEffect, useReducer, useRef, useState } from "react";
import { errorText } from "../api/client";
import { getProxyStatus, setCaptureMode } from "../api/proxy";
import type { CaptureMode, ProxyStatus } from "../api/types";

/** The mode a status stands for; older programs report only the two flags. */
export function statusCaptureMode(status: ProxyStatus | null | undefined): CaptureMode {
  if (!status) return "off";
  if (status.capture_mode === "system" || status.capture_mode === "tun") return status.capture_mode;
  if (status.tun_enabled) return "tun";
  if (status.system_proxy) return "system";
  return "off";
}

export interface CaptureModeDeps {
  getStatus: () => ProxyStatus | null;
  setStatus: (status: ProxyStatus | null) => void;
  reportError: (text: string) => void;
  /** Runs after a change that involved TUN has been applied. */
  afterTun?: () => void;
  send?: (mode: CaptureMode) => Promise<ProxyStatus>;
  readStatus?: () => Promise<ProxyStatus>;
  /** The shown mode or the busy flag changed. */
  onChange?: () => void;
}

export interface CaptureModeRunner {
  shownMode: () => CaptureMode;
  /** The mode being requested, while a change runs. */
  requested: () => CaptureMode | null;
  busy: () => boolean;
  request: (mode: CaptureMode) => void;
}

export function createCaptureModeRunner(deps: CaptureModeDeps): CaptureModeRunner {
  const send = deps.send ?? setCaptureMode;
  const readStatus = deps.readStatus ?? getProxyStatus;
  const changed = () => deps.onChange?.();
  let requested: CaptureMode | null = null;
  let waiting: CaptureMode | null = null;
  let busy = false;
  let seq = 0;
  let remembered: { status: ProxyStatus | null; mode: CaptureMode } | null = null;

  const shownMode = () => requested ?? statusCaptureMode(deps.getStatus());

  async function work() {
    let tunInvolved = remembered?.mode === "tun";
    while (waiting !== null) {
      const mode: CaptureMode = waiting;
      waiting = null;
      const mine = seq;
      if (mode === "tun") tunInvolved = true;
      try {
        const status = await send(mode);
        if (mine !== seq) continue; // a newer request decides
        requested = null;
        deps.setStatus(status);
        changed();
        if (tunInvolved) deps.afterTun?.();
      } catch (failure) {
        if (mine !== seq) continue;
        deps.reportError(errorText(failure));
        requested = null;
        const back = remembered?.status ?? null;
        if (back) deps.setStatus(back);
        else readStatus().then(deps.setStatus, () => undefined);
        changed();
      }
    }
    busy = false;
    remembered = null;
    changed();
  }

  function request(mode: CaptureMode) {
    if (!busy && mode === shownMode()) return;
    const status = deps.getStatus();
    const start = !busy;
    if (start) remembered = { status, mode: statusCaptureMode(status) };
    waiting = mode;
    seq += 1;
    requested = mode;
    busy = true;
    if (status) {
      deps.setStatus({ ...status, system_proxy: mode === "system", tun_enabled: mode === "tun", capture_mode: mode });
    }
    changed();
    if (start) void work();
  }

  return { shownMode, requested: () => requested, busy: () => busy, request };
}

/**
 * The shown capture mode of a page's status, whether a change runs, and the
 * request that changes it. `reportError` shows a failure's text.
 */
export function useCaptureMode(
  status: ProxyStatus | null,
  setStatus: (status: ProxyStatus | null) => void,
  reportError: (text: string) => void,
  afterTun?: () => void,
): { captureMode: CaptureMode; captureBusy: boolean; requestCaptureMode: (mode: CaptureMode) => void } {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  // The runner reads the page's latest status and callbacks, not those of its first render.
  const latest = useRef({ status, setStatus, reportError, afterTun });
  useEffect(() => {
    latest.current = { status, setStatus, reportError, afterTun };
  });
  const [runner] = useState(() =>
    createCaptureModeRunner({
      getStatus: () => latest.current.status,
      setStatus: (next) => {
        latest.current.status = next;
        latest.current.setStatus(next);
      },
      reportError: (text) => latest.current.reportError(text),
      afterTun: () => latest.current.afterTun?.(),
      onChange: rerender,
    }),
  );
  return {
    captureMode: runner.requested() ?? statusCaptureMode(status),
    captureBusy: runner.busy(),
    requestCaptureMode: runner.request,
  };
}
