import { describe, expect, it } from "vitest";
import type { NodeView } from "../api/types";
import { translate } from "../i18n/translate";
import { nodeBadges, nodeTooltip, nodeTooltipAttrs, subscriptionLabel } from "./nodeText";

const t = (key: Parameters<typeof translate>[1], values?: Record<string, string | number>) => translate("en", key, values);
const node = (extra: Partial<NodeView>): NodeView => ({ id: "n", name: "HK 01", protocol: "vless", server: "hk.example.net", port: 443, ...extra });

describe("subscriptionLabel", () => {
  it.each([
    ["Home", "ABCDEF12", "Home(id:ef12)"],
    ["Home", null, "Home"],
    [null, "sub-1", "sub-1"],
    [null, null, null],
  ])("labels %j with id %j as %j", (name, id, label) => {
    expect(subscriptionLabel(name, id)).toBe(label);
  });
});

describe("nodeTooltip", () => {
  it("lists name, subscription, address, transport and TLS flags, and UDP", () => {
    const tip = nodeTooltip(
      node({
        subscription_name: "Home",
        subscription_id: "ABCDEF12",
        transport: { type: "ws" },
        tls: { enabled: true, reality_public_key: "k", server_name: "cdn.example.com", insecure: true },
      }),
      t,
    );
    expect(tip.split("\n")).toEqual([
      "HK 01",
      "Home(id:ef12)",
      "id: ABCDEF12",
      "vless · hk.example.net:443",
      "ws · TLS · REALITY · SNI cdn.example.com · certificate check off",
      "UDP supported",
    ]);
  });

  it("leaves out empty flags and says when UDP is off", () => {
    expect(nodeTooltip(node({ transport: { type: "tcp" }, udp: false }), t).split("\n")).toEqual([
      "HK 01",
      "vless · hk.example.net:443",
      "UDP not supported",
    ]);
    expect(nodeTooltipAttrs(node({}), t)["data-tip-kind"]).toBe("node");
  });
});

describe("nodeBadges", () => {
  it.each([
    [{ tls: { enabled: true, reality_public_key: "k" }, transport: { type: "ws" } }, ["reality", "ws"]],
    [{ tls: { enabled: true }, transport: { type: "tcp" } }, ["tls"]],
    [{ transport: { type: "grpc" } }, ["grpc"]],
    [{}, []],
  ] as Array<[Partial<NodeView>, string[]]>)("badges %j as %j", (extra, badges) => {
    expect(nodeBadges(node(extra))).toEqual(badges);
  });
});
