import { describe, expect, it, vi } from "vitest";
import type { NodeView } from "../../api/types";
import { translate } from "../../i18n/translate";
import { applyLatencyEntry, applyLatencyOverrides, createLatencyBatcher, filterNodeRows, latencyAnnouncement, sortNodeRows } from "./latencyStream";

function row(name: string, latency_ms?: number, latency_at?: number, extra: Partial<NodeView> = {}): NodeView {
  return { id: name, name, protocol: "trojan", server: `${name}.example.com`, port: 1, latency_ms, latency_at, ...extra };
}

describe("sortNodeRows", () => {
  const rows = () => [row("beta"), row("Alpha", 80, 1), row("untested"), row("alpha", 35, 1), row("failed", undefined, 5)];

  it("orders by name stably and by latency groups", () => {
    expect(sortNodeRows(rows(), "name").map((r) => r.name)).toEqual(["Alpha", "alpha", "beta", "failed", "untested"]);
    expect(sortNodeRows(rows(), "latency").map((r) => r.name)).toEqual(["alpha", "Alpha", "failed", "beta", "untested"]);
    expect(sortNodeRows(rows(), "default").map((r) => r.name)).toEqual(["beta", "Alpha", "untested", "alpha", "failed"]);
  });
});

describe("filterNodeRows", () => {
  it("searches name, server, protocol and subscription name, and counts all matches", () => {
    const rows = [row("HK 1", 10), row("JP 2", 5, 1, { subscription_name: "Tokyo Sub" }), row("US 3")];
    expect(filterNodeRows(rows, "  tokyo ", "default")).toEqual({ nodes: [rows[1]], total: 1 });
    expect(filterNodeRows(rows, "example", "latency", 1, 1)).toEqual({ nodes: [rows[0]], total: 3 });
  });
});

describe("applyLatencyEntry", () => {
  const own = row("hk", 80, 2000);
  it.each([
    ["a newer result", { latency_ms: 40, latency_at: 3000, method: "real" }, { latency_ms: 40, latency_at: 3000, latency_method: "real" }],
    ["an older result is ignored", { latency_ms: 40, latency_at: 1000, method: "real" }, { latency_ms: 80, latency_at: 2000 }],
    ["a date text older than the row", { latency_ms: 40, latency_at: "1970-01-01T00:00:01Z" }, { latency_ms: 80, latency_at: 2000 }],
    ["a result without a time keeps the row's", { latency_ms: null, method: "tcp" }, { latency_ms: null, latency_at: 2000, latency_method: "tcp" }],
  ])("%s", (_name, entry, want) => {
    expect(applyLatencyEntry(own, { id: "hk", name: "hk", ...entry })).toMatchObject(want);
  });
  it("leaves other nodes' rows as they are", () => {
    expect(applyLatencyEntry(own, { id: "jp", name: "jp", latency_ms: 1, latency_at: 9000 })).toBe(own);
  });
});

describe("createLatencyBatcher", () => {
  it("flushes the newest record per node once per frame, and drops what is pending on stop", () => {
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    const caf = vi.spyOn(globalThis, "cancelAnimationFrame").mockImplementation(() => {});
    const flushed: Array<Record<string, number>> = [];
    const batcher = createLatencyBatcher<{ id: string; ms: number }>((batch) =>
      flushed.push(Object.fromEntries([...batch].map(([id, r]) => [id, r.ms]))),
    );
    batcher.push({ id: "a", ms: 1 });
    batcher.push({ id: "a", ms: 2 });
    batcher.push({ id: "b", ms: 3 });
    expect(frames).toHaveLength(1);
    frames[0](0);
    expect(flushed).toEqual([{ a: 2, b: 3 }]);
    batcher.push({ id: "c", ms: 4 });
    batcher.flushNow();
    batcher.push({ id: "d", ms: 5 });
    batcher.stop();
    batcher.flushNow();
    expect(flushed).toEqual([{ a: 2, b: 3 }, { c: 4 }]);
    raf.mockRestore();
    caf.mockRestore();
  });
});

describe("applyLatencyOverrides", () => {
  it("answers the same list without overrides and puts measured values in otherwise", () => {
    const rows = [row("a", 10, 1), row("b")];
    expect(applyLatencyOverrides(rows, new Map())).toBe(rows);
    expect(applyLatencyOverrides(rows, new Map([["b", { ms: 7, at: 9 }]]))[1]).toMatchObject({ latency_ms: 7, latency_at: 9 });
  });
});

describe("latencyAnnouncement", () => {
  const en = (key: Parameters<typeof translate>[1], values?: Record<string, string | number>) => translate("en", key, values);
  const result = (name: string, latency_ms?: number | null, error?: string) => ({ id: name, name, latency_ms, error });

  it.each([
    ["a batch: how many answered and the fastest", [result("A", 120), result("B", 45), result("C", null, "timeout")], "Latency results: 2 of 3 nodes answered, fastest B 45 ms"],
    ["a batch where none answered", [result("A", null, "timeout"), result("B")], "Latency results: none of 2 nodes answered"],
    ["one node that answered", [result("Tokyo 01", 88)], "Tokyo 01: 88 ms"],
    ["one node with a latency but an error", [result("Tokyo 01", 0, "refused")], "Tokyo 01: no answer"],
  ])("says %s", (_, results, said) => {
    expect(latencyAnnouncement(results, en)).toBe(said);
  });
});
