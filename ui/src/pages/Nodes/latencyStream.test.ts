import { describe, expect, it } from "vitest";
import type { NodeView } from "../../api/types";
import { filterNodeRows, sortNodeRows } from "./latencyStream";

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
