import { describe, expect, it } from "vitest";
import type { NodeView } from "../../api/types";
import { buildNodeGroups, regionOf } from "./nodeGroups";

function row(name: string, extra: Partial<NodeView> = {}): NodeView {
  return { id: name, name, protocol: "trojan", server: "s", port: 1, ...extra };
}

describe("regionOf", () => {
  it.each([
    ["🇯🇵 Tokyo 01", "JP"],
    ["🇽🇰 Kosovo", "XK"],
    ["香港 IPLC 01", "HK"],
    ["Hong Kong 02", "HK"],
    ["Hong-Kong", "HK"],
    ["HongKong 1", "HK"],
    ["HK-03", "HK"],
    ["hk 05", null],
    ["hkg 04", "HK"],
    ["日本-香港 中转", "HK"],
    ["美国洛杉矶 01", "US"],
    ["Japan via HK", "JP"],
    ["plain node", null],
  ])("finds the region of %s", (name, id) => {
    expect(regionOf(name)?.id ?? null).toBe(id);
  });

  it("makes a region with its flag for a flag the table lacks", () => {
    expect(regionOf("🇽🇰 Kosovo")).toEqual({ id: "XK", zh: "XK", en: "XK", flag: "🇽🇰" });
  });
});

describe("buildNodeGroups", () => {
  const texts = { other: "Other", noSub: "No subscription" };
  const rows = [row("US 1"), row("plain"), row("香港 1"), row("日本 1"), row("Hong Kong 2")];

  it("orders country groups by the locale's names with Other last", () => {
    const zh = buildNodeGroups(rows, "country", "zh", texts);
    expect(zh.map((g) => g.label)).toEqual(["美国", "日本", "香港", "Other"]);
    expect(zh.find((g) => g.key === "HK")?.nodes.map((n) => n.name)).toEqual(["香港 1", "Hong Kong 2"]);
    expect(zh[0].flag).toBe("🇺🇸");
    const en = buildNodeGroups(rows, "country", "en", texts);
    expect(en.map((g) => g.label)).toEqual(["Hong Kong", "Japan", "United States", "Other"]);
  });

  it("labels subscription groups and puts rows without one last", () => {
    const groups = buildNodeGroups(
      [row("a"), row("b", { subscription_id: "ABCDEF12", subscription_name: "Home" })],
      "sub",
      "en",
      texts,
    );
    expect(groups.map((g) => g.label)).toEqual(["Home(id:ef12)", "No subscription"]);
  });

  it("gives no groups for none", () => {
    expect(buildNodeGroups(rows, "none", "en", texts)).toEqual([]);
  });
});
