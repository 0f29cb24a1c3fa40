// The simple servers page's rules that need no rendering: the remembered sort
// order, the custom-configuration test and the latency badge of a row.

import type { NodeView } from "../../api/types";
import { readStored } from "../../state/storage";
import type { SortMode } from "../Nodes/latencyStream";

export const SORT_KEY = "simple.nodes.sortMode";
export const PAGE_SIZE = 200;
/** Above this many rows only the visible window of the list is rendered. */
export const VIRTUAL_FROM = 200;
/** One list row, matching the style sheet's virtualized row height. */
export const ROW_PX = 48;
export const FIRST_LOAD_MS = 150;
export const TEST_TIMEOUT_MS = 3000;
export const MANUAL_SWITCH_WAIT_MS = 30_000;

const SORT_MODES: readonly SortMode[] = ["latency", "name", "default"];

/** The stored order; anything else, or storage that fails, gives "latency". */
export function readSortMode(): SortMode {
  const stored = readStored(SORT_KEY);
  return SORT_MODES.includes(stored as SortMode) ? (stored as SortMode) : "latency";
}

/** The runtime runs a custom sing-box configuration rather than the generated one. */
export function isCustomSource(runtimeSource: string | null | undefined): boolean {
  return (runtimeSource ?? "generated").startsWith("singbox:");
}

export type LatencyBadgeView = { kind: "testing" } | { kind: "text"; text: string; className: string };

export function latencyBadge(node: Pick<NodeView, "latency_ms" | "latency_at">, awaiting: boolean): LatencyBadgeView {
  if (awaiting) return { kind: "testing" };
  const ms = node.latency_ms;
  if (typeof ms === "number" && Number.isFinite(ms) && ms >= 0) {
    const speed = ms < 200 ? "lat-good" : ms < 300 ? "lat-ok" : "lat-slow";
    return { kind: "text", text: `${ms}ms`, className: `lat mono ${speed}` };
  }
  if (node.latency_at !== null && node.latency_at !== undefined) {
    return { kind: "text", text: "timeout", className: "lat lat-timeout mono" };
  }
  return { kind: "text", text: "—", className: "lat lat-none mono" };
}
