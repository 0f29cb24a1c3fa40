import { describe, expect, it } from "vitest";
import { normalizeTraffic, quotaLevel } from "./traffic";

const GIB = 1024 ** 3;

describe("a subscription's quota", () => {
  it.each([
    {
      what: "only the remaining quota against a total: used is what is missing",
      traffic: { upload: 0, download: 0, total: 10 * GIB, quota_remaining: 5 * GIB },
      want: { used: 5 * GIB, remaining: 5 * GIB, ratio: 0.5 },
    },
    {
      what: "used figures win over a remaining figure",
      traffic: { upload: 4 * GIB, download: 5 * GIB, total: 10 * GIB, quota_remaining: 9 * GIB },
      want: { used: 9 * GIB, remaining: 1 * GIB, ratio: 0.9 },
    },
    {
      what: "neither used nor remaining: the whole total is left",
      traffic: { upload: 0, download: 0, total: 10 * GIB },
      want: { used: 0, remaining: 10 * GIB, ratio: 0 },
    },
    {
      what: "more used than the total is a full bar and nothing left",
      traffic: { upload: 11 * GIB, download: 0, total: 10 * GIB },
      want: { remaining: 0, ratio: 1 },
    },
    {
      what: "no total: no bar, the remaining figure and a trimmed expiry text",
      traffic: { quota_remaining: 1024 * 1024, expire_text: " 长期有效 " },
      want: { total: null, ratio: null, remaining: 1024 * 1024, expireText: "长期有效" },
    },
  ])("$what", ({ traffic, want }) => {
    expect(normalizeTraffic(traffic)).toMatchObject(want);
  });

  it.each([null, { upload: 0, download: 0, total: 0, quota_remaining: -1, expire: 0, expire_text: "  " }])("shows nothing for %j", (traffic) => {
    expect(normalizeTraffic(traffic)).toBeNull();
  });


  it.each([
    [0.5, "ok"],
    [0.7, "warn"],
    [0.9, "critical"],
  ])("colours a share of %d as %s", (ratio, level) => {
    expect(quotaLevel(ratio)).toBe(level);
  });
});
