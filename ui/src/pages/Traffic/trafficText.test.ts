import { describe, expect, it } from "vitest";
import { baseDomain, filterByScope, requestHost } from "./trafficText";

describe("traffic texts", () => {
  it("splits rows by the direct outbound", () => {
    const rows = [{ chains: ["Direct"] }, { chains: ["node-0123456789abcdef", "proxy-out"] }, { chains: [] }];
    expect(filterByScope(rows, "direct")).toEqual([rows[0]]);
    expect(filterByScope(rows, "proxy")).toEqual([rows[1], rows[2]]);
    expect(filterByScope(rows, "all")).toBe(rows);
  });

  it("finds the host and suffix of a failed request", () => {
    const cases: Array<[string, string, string]> = [
      ["", "192.0.2.7:443", "192.0.2.7"],
      ["a.b.example.com", "x:1", "example.com"],
      ["localhost", "", "localhost"],
      ["", "—", ""],
      ["", "[2001:db8::1]:443", "[2001:db8::1]"],
    ];
    for (const [host, destination, suffix] of cases) expect(baseDomain(requestHost({ host, destination }))).toBe(suffix);
  });
});
