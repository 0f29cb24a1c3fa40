// Search and sort of node rows on the page's side, in the program's orders,
// so that streamed latencies can re-sort the rows without a reload.

import type { LatencyProgress, LatencyResult, NodeView } from "../../api/types";
import type { Translate } from "../../i18n/translate";

export type SortMode = "default" | "name" | "latency";

function lowerName(row: NodeView): string {
  return row.name.toLowerCase();
}

function latencyKey(row: NodeView): [number, number] {
  if (typeof row.latency_ms === "number") return [0, row.latency_ms];
  return row.latency_at !== null && row.latency_at !== undefined ? [1, 0] : [2, 0];
}

function byCodes(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Sorts in place (stable) and answers the same list; other modes keep the order. */
export function sortNodeRows(rows: NodeView[], sortMode: string): NodeView[] {
  if (sortMode === "name") {
    const keys = new Map(rows.map((r) => [r, lowerName(r)]));
    rows.sort((a, b) => byCodes(keys.get(a)!, keys.get(b)!));
  } else if (sortMode === "latency") {
    rows.sort((a, b) => {
      const [ga, la] = latencyKey(a);
      const [gb, lb] = latencyKey(b);
      return ga - gb || la - lb || byCodes(lowerName(a), lowerName(b));
    });
  }
  return rows;
}

export function filterNodeRows(
  rows: readonly NodeView[],
  query: string,
  sortMode: string,
  offset = 0,
  limit = 200,
): { nodes: NodeView[]; total: number } {
  const q = query.trim().toLowerCase();
  const kept = q
    ? rows.filter((r) =>
        [r.name, r.server, r.protocol, r.subscription_name ?? ""].some((field) => field.toLowerCase().includes(q)),
      )
    : rows.slice();
  sortNodeRows(kept, sortMode);
  return { nodes: kept.slice(offset, offset + limit), total: kept.length };
}

export interface LatencyOverride {
  ms: number | null | undefined;
  at: string | number | null | undefined;
}

/** The rows with measured latencies put in; an empty map answers the same list. */
export function applyLatencyOverrides(rows: readonly NodeView[], overrides: ReadonlyMap<string, LatencyOverride>): readonly NodeView[] {
  if (overrides.size === 0) return rows;
  return rows.map((row) => {
    const o = overrides.get(row.id);
    return o ? { ...row, latency_ms: o.ms, latency_at: o.at } : row;
  });
}

function timeOf(value: string | number | null | undefined): number | null {
  if (value === null || value === undefined) return null;
  const n = typeof value === "number" ? value : Date.parse(value);
  return Number.isFinite(n) ? n : null;
}

/**
 * The row with a reported latency put in (`node-latency-changed`), or the
 * same row when the entry is for another node or older than the row's own.
 */
export function applyLatencyEntry(row: NodeView, entry: LatencyResult): NodeView {
  if (row.id !== entry.id) return row;
  const incoming = timeOf(entry.latency_at);
  const own = timeOf(row.latency_at);
  if (incoming !== null && own !== null && incoming < own) return row;
  return {
    ...row,
    latency_ms: entry.latency_ms,
    latency_at: entry.latency_at ?? row.latency_at,
    latency_method: entry.method,
  };
}

export interface LatencyBatcher<R extends { id: string }> {
  push: (record: R) => void;
  flushNow: () => void;
  stop: () => void;
}

/**
 * Collects streamed results and hands the newest per node to `onFlush` at most
 * once per display frame, however fast the messages arrive.
 */
export function createLatencyBatcher<R extends { id: string }>(onFlush: (batch: Map<string, R>) => void): LatencyBatcher<R> {
  let pending = new Map<string, R>();
  let frame: number | null = null;
  const flush = () => {
    frame = null;
    if (pending.size === 0) return;
    const batch = pending;
    pending = new Map();
    onFlush(batch);
  };
  const cancel = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
  return {
    push(record) {
      pending.set(record.id, record);
      if (frame === null) frame = requestAnimationFrame(flush);
    },
    flushNow() {
      cancel();
      flush();
    },
    stop() {
      cancel();
      pending = new Map();
    },
  };
}

/**
 * What the status region says when a latency test ends: for one node its
 * result, for a batch how many answered and the fastest. A node answered when
 * it has a latency and no error.
 */
export function latencyAnnouncement(results: ReadonlyArray<LatencyProgress>, t: Translate): string {
  const answered = results.filter((r) => typeof r.latency_ms === "number" && r.latency_ms >= 0 && !r.error);
  if (results.length === 1) {
    const [one] = results;
    return answered.length === 1
      ? t("announce.latencyOne", { name: one.name, ms: one.latency_ms as number })
      : t("announce.latencyOneTimeout", { name: one.name });
  }
  if (answered.length === 0) return t("announce.latencyNone", { n: results.length });
  const fastest = answered.reduce((best, r) => ((r.latency_ms as number) < (best.latency_ms as number) ? r : best));
  return t("announce.latencyDone", { ok: answered.length, n: results.length, name: fastest.name, ms: fastest.latency_ms as number });
}
