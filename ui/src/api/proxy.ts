// Proxy runtime: status, start, stop, restart and the two modes. Every command
// that answers with a status updates the remembered status and tells its
// subscribers; the commands that change the core run under the busy indicator.

import { call, DEFAULT_BUSY_MS, rememberStatus, RESTART_BUSY_MS, withBusy } from "./client";
import type { CaptureMode, OutboundMode, ProxyStatus } from "./types";

export function getProxyStatus(): Promise<ProxyStatus> {
  return call<ProxyStatus>("get_proxy_status").then(rememberStatus);
}

/** Reads the status again for every subscriber; a failure yields nothing. */
export function refreshStatus(): Promise<ProxyStatus | undefined> {
  return getProxyStatus().catch(() => undefined);
}

function busyStatus(command: string, args: Record<string, unknown>, minMs: number): Promise<ProxyStatus> {
  return withBusy(call<ProxyStatus>(command, args), minMs).then(rememberStatus);
}

export function startProxy(enableSystemProxy: boolean = false): Promise<ProxyStatus> {
  return busyStatus("start_proxy", { enableSystemProxy }, DEFAULT_BUSY_MS);
}

export function stopProxy(): Promise<ProxyStatus> {
  return busyStatus("stop_proxy", {}, DEFAULT_BUSY_MS);
}

export function restartProxy(minMs: number = RESTART_BUSY_MS): Promise<ProxyStatus> {
  return busyStatus("restart_proxy", {}, minMs);
}

export function setCaptureMode(mode: CaptureMode): Promise<ProxyStatus> {
  return busyStatus("set_capture_mode", { mode }, DEFAULT_BUSY_MS);
}

export function setOutboundMode(mode: OutboundMode): Promise<ProxyStatus> {
  return busyStatus("set_outbound_mode", { mode }, DEFAULT_BUSY_MS);
}
