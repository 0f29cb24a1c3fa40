// Latency tests with streamed progress, and the diagnostics.

import { Channel } from "./bridge";
import { call } from "./client";
import type {
  ChainDiagnosis,
  ExitIpResult,
  LatencyBatchResult,
  LatencyProgress,
  NetworkDiagnosis,
} from "./types";

export const DEFAULT_LATENCY_TIMEOUT_MS = 3000;

type Progress = (progress: LatencyProgress) => void;

export function testNodesLatency(ids: string[] | null, timeoutMs: number, onProgress?: Progress) {
  return call<LatencyBatchResult>("test_nodes_latency", { ids, timeoutMs, onResult: new Channel(onProgress) });
}

export function pingNodesLatency(ids: string[] | null, timeoutMs: number, onProgress?: Progress) {
  return call<LatencyBatchResult>("ping_nodes_latency", { ids, timeoutMs, onResult: new Channel(onProgress) });
}

export function testCustomNodesLatency(timeoutMs: number, onProgress?: Progress) {
  return call<LatencyBatchResult>("test_custom_nodes_latency", { timeoutMs, onResult: new Channel(onProgress) });
}

export function diagnoseChain(chainId: string): Promise<ChainDiagnosis> {
  return call<ChainDiagnosis>("diagnose_chain", { chainId });
}

export function checkExitIp(): Promise<ExitIpResult> {
  return call<ExitIpResult>("check_exit_ip");
}

export function diagnoseNetwork(): Promise<NetworkDiagnosis> {
  return call<NetworkDiagnosis>("diagnose_network");
}
