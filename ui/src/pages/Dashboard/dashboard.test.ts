import { describe, expect, it } from "vitest";
import type { ConnectionRecord, ProxyStatus, SubscriptionSummary } from "../../api/types";
import {
  heroView,
  latencyClass,
  pushSample,
  quotaClass,
  quotaSummary,
} from "./dashboardModel";
import { arcPath, buildFlows, sparkArea, sparkLine, sparkScale } from "./spark";

const status = (over: Partial<ProxyStatus>): ProxyStatus => ({ running: false, core_state: "stopped", ...over });

describe("hero state", () => {
  it.each([
    [status({ running: true, core_state: "running" }), false, "live", "RUNNING", "on"],
    [status({ core_state: "starting" }), false, "switching", "STARTING", "busy"],
    [status({ core_state: "stopping" }), false, "switching", "STOPPING", "busy"],
    [status({}), true, "switching", "STARTING", "busy"],
    [status({}), "stopping", "switching", "STOPPING", "busy"],
    [status({ core_state: "error" }), false, "error", "ERROR", "off"],
    [status({ error: "sing-box exited" }), false, "error", "ERROR", "off"],
    [status({}), false, "stopped", "STOPPED", "off"],
  ] as const)("%j busy=%s is %s", (s, busy, state, kicker, dot) => {
    expect(heroView(s, busy !== false, busy === "stopping")).toMatchObject({ state, kicker, dot });
  });
});

describe("card formats", () => {
  it.each([
    [199, "lat-good"],
    [200, "lat-ok"],
    [300, "lat-slow"],
    [-1, "lat-none"],
    [null, "lat-none"],
  ])("latency %s is %s", (ms, cls) => expect(latencyClass(ms)).toBe(cls));
});

describe("quota", () => {
  const sub = (traffic: Partial<SubscriptionSummary["traffic"]>) =>
    ({ id: "s", name: "s", enabled: true, source_kind: "url", traffic }) as unknown as SubscriptionSummary;
  const GB = 1024 ** 3;

  it("derives the used amount from total and remainder", () => {
    const q = quotaSummary([sub({ total: 100 * GB, quota_remaining: 40 * GB, upload: 0, download: 0 })]);
    expect(q.ratio).toBeCloseTo(0.6);
    expect(q.label).toBe("60.0 GB / 100 GB");
    expect(quotaClass(q.ratio!)).toBe("ok");
    expect(quotaClass(0.7)).toBe("warn");
    expect(quotaClass(0.95)).toBe("critical");
  });

  it("falls back to the remainder, then to a dash", () => {
    expect(quotaSummary([sub({ total: 0, quota_remaining: 5 * GB })])).toMatchObject({ ratio: null, remainingOnly: 5 * GB });
    expect(quotaSummary([]).label).toBe("—");
  });
});

describe("activity samples and curves", () => {
  it("keeps the last 60 samples", () => {
    let samples = pushSample([], status({ upload_speed: 1, download_speed: 2, connections: 3 }));
    expect(samples).toEqual([{ up: 1, down: 2, conns: 3 }]);
    for (let i = 0; i < 70; i++) samples = pushSample(samples, status({ download_speed: i }));
    expect(samples).toHaveLength(60);
    expect(samples[59].down).toBe(69);
  });

  it("draws all-zero samples on the floor with scale 1", () => {
    const samples = [0, 0, 0].map(() => ({ up: 0, down: 0, conns: 1 }));
    expect(sparkScale(samples)).toBe(1);
    expect(sparkLine([0, 0, 0], 1)).toBe("M0.00,66.00 C53.33,66.00 106.67,66.00 160.00,66.00 C213.33,66.00 266.67,66.00 320.00,66.00");
  });

  it("draws two samples as the straight segment, and one as a flat line", () => {
    expect(sparkLine([0, 100], 100)).toBe("M0.00,66.00 C106.67,46.00 213.33,26.00 320.00,6.00");
    expect(sparkLine([50], 100)).toBe("M0.00,36.00 L320.00,36.00");
    expect(sparkArea([0, 100], 100)).toMatch(/ 320\.00,6\.00 L320\.00,72\.00 L0\.00,72\.00 Z$/);
    expect(sparkLine([], 1)).toBe("");
  });

  it("never overshoots between samples (monotone)", () => {
    const path = sparkLine([0, 100, 100, 0], 100);
    const ys = [...path.matchAll(/,(-?\d+\.\d+)/g)].map((m) => Number(m[1]));
    for (const y of ys) expect(y).toBeGreaterThanOrEqual(6);
  });
});

describe("flows", () => {
  const row = (over: Partial<ConnectionRecord>): ConnectionRecord =>
    ({ id: "x", host: "", process: "", node_name: "", node_tag: "", upload: 0, download: 0, closed: false, ...over }) as ConnectionRecord;

  it("names programs by their file and marks direct flows", () => {
    const view = buildFlows([row({ process: "C:\\Apps\\Tool.EXE", node_name: "direct", download: 5 })], "Direct");
    expect(view.flows[0]).toMatchObject({ app: "Tool", node: "Direct", direct: true, bytes: 5, count: 1 });
    expect(buildFlows([row({ host: "site.example" })], "D").flows[0].app).toBe("site.example");
    expect(buildFlows([row({})], "D").flows[0]).toMatchObject({ app: "—", node: "—" });
  });

  it("keeps the five busiest flows and counts a program's open rows once", () => {
    const rows = [
      row({ process: "/usr/bin/curl", node_name: "HK", download: 100 }),
      row({ process: "/usr/bin/curl", node_name: "JP", download: 90 }),
      ...["a", "b", "c", "d"].map((p, i) => row({ process: p, node_name: "HK", download: 10 * (i + 1) })),
      row({ process: "gone", node_name: "HK", download: 1000, closed: true }),
    ];
    const view = buildFlows(rows, "Direct");
    expect(view.flows.map((f) => `${f.app}>${f.node}`)).toEqual(["curl>HK", "curl>JP", "d>HK", "c>HK", "b>HK"]);
    expect(view.apps[0]).toEqual({ name: "curl", count: 2 });
    expect(view.nodes.map((n) => n.label)).toEqual(["HK", "JP"]);
  });

  it("draws arcs only across a real gap", () => {
    expect(arcPath(10, 5, 110, 25)).toBe("M10.0,5.0 C52.0,5.0 68.0,25.0 110.0,25.0");
    expect(arcPath(10, 5, 17, 5)).toBeNull();
  });
});
