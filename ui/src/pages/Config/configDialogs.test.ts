import { describe, expect, it } from "vitest";
import type { ImportResult, SubscriptionDetail } from "../../api/types";
import { translate, type Translate } from "../../i18n/translate";
import { editDraft, formatRelativeTime } from "./ConfigPage";
import { maskSourceCredentials, skippedBlock, skippedReportText } from "./skippedReport";
import { coreSupportReportText, profileTypeLabel } from "./supportReport";

const t: Translate = (key, values) => translate("en", key, values);

function result(name: string, format: string | null, skipped?: ImportResult["skipped"]): ImportResult {
  return {
    subscription: { id: name, name, source_kind: "url", source_display: `https://${name}.example/sub`, format } as ImportResult["subscription"],
    node_count: 1,
    skipped_count: skipped?.length ?? 0,
    skipped,
  };
}

describe("skipped-nodes report", () => {
  it("opens no block for an answer without skipped entries", () => {
    expect(skippedBlock(result("a", null))).toBeNull();
    expect(skippedBlock(result("a", null, []))).toBeNull();
  });

  it("writes the report text with full-width format brackets, numbered entries and unnamed ones", () => {
    const blocks = [
      skippedBlock(result("Clash", "clash_yaml", [{ name: "hk-1", reason: "unsupported type: mystery" }, { reason: "no server" }]))!,
      skippedBlock(result("Plain", null, [{ name: "", reason: "bad link" }]))!,
    ];
    expect(skippedReportText(blocks, null, t)).toBe(
      [
        "Brevanto skipped-nodes report (v?)",
        "3 nodes were not imported:",
        "",
        "Profile: Clash（clash_yaml）",
        "Source: https://Clash.example/sub",
        "  1. hk-1 — unsupported type: mystery",
        "  2. (unnamed) — no server",
        "",
        "Profile: Plain",
        "Source: https://Plain.example/sub",
        "  1. (unnamed) — bad link",
      ].join("\n"),
    );
    expect(skippedReportText(blocks, "1.2.3", t).split("\n")[0]).toBe("Brevanto skipped-nodes report (v1.2.3)");
  });

  it("opens a block for nodes read with a note and lists them after the skipped ones", () => {
    const noted = { ...result("Links", null), notes: [{ name: "vm-auto", note: "tcp with header auto: read as plain tcp" }] };
    const block = skippedBlock(noted)!;
    expect(block.notes).toHaveLength(1);
    const mixed = skippedBlock({ ...noted, skipped: [{ name: "bad", reason: "unsupported transport" }], skipped_count: 1 })!;
    expect(skippedReportText([mixed], null, t).split("\n").slice(3)).toEqual([
      "Profile: Links",
      "Source: https://Links.example/sub",
      "  1. bad — unsupported transport",
      "Imported with a note (1):",
      "  1. vm-auto — tcp with header auto: read as plain tcp",
    ]);
  });
});

describe("the source in the skipped-nodes report", () => {
  it.each([
    ["trojan://pw@1.2.3.4:443#T-ok", "trojan://***@1.2.3.4:443#T-ok"],
    ["ss://YWVzOnB3@[2001:db8::1]:8388/?plugin=obfs#n", "ss://***@[2001:db8::1]:8388/?plugin=obfs#n"],
    [
      "vless://u@h.example:443?security=reality&pbk=PK&sid=1&password=x&obfs-password=y&sni=s.example",
      "vless://***@h.example:443?security=reality&pbk=PK&sid=1&password=***&obfs-password=***&sni=s.example",
    ],
    ["hysteria2://h.example:443?auth=secret&insecure=1#hy", "hysteria2://h.example:443?auth=***&insecure=1#hy"],
    ["vmess://eyJpZCI6InV1aWQifQ==", "vmess://***"],
    ["ss://YWVzLTI1Ni1nY206cHdAaDo4Mzg4#name", "ss://***#name"],
    ["https://sub.example/path?…", "https://sub.example/path?…"],
    ["https://sub.example/s?token=abc&flag=clash", "https://sub.example/s?token=***&flag=clash"],
    ["first: trojan://a@h:1 then tuic://uuid:pass@h2:2?x=1…", "first: trojan://***@h:1 then tuic://***@h2:2?x=1…"],
    ["/home/me/nodes.yaml", "/home/me/nodes.yaml"],
    ["pasted config", "pasted config"],
  ])("%s", (source, shown) => {
    expect(maskSourceCredentials(source)).toBe(shown);
  });

  it("reaches the block the report is written from", () => {
    const answer = result("T", null, [{ name: "x", reason: "bad" }]);
    answer.subscription.source_display = "trojan://pw@1.2.3.4:443#T-ok";
    expect(skippedReportText([skippedBlock(answer)!], null, t)).toContain("Source: trojan://***@1.2.3.4:443#T-ok");
  });
});

describe("editing a stored profile", () => {
  const detail = (fields: Partial<SubscriptionDetail>): SubscriptionDetail =>
    ({ id: "s", name: "Mine", source_kind: "url", node_count: 0, enabled: true, ...fields }) as SubscriptionDetail;

  it.each([
    {
      what: "a remote subscription keeps its address, route and schedule",
      given: detail({ url: "https://a.example/s", via_proxy: true, auto_update: true, auto_update_interval_min: 90, user_agent: "ua" }),
      want: { kind: "url", url: "https://a.example/s", viaProxy: true, autoUpdate: true, autoUpdateIntervalMin: 90, userAgent: "ua" },
    },
    {
      what: "a missing interval reads as a day",
      given: detail({ url: "https://a.example/s", auto_update: false }),
      want: { kind: "url", autoUpdate: false, autoUpdateIntervalMin: 1440 },
    },
    {
      what: "a hand-filled node opens in the node form",
      given: detail({ source_kind: "node", uri: "trojan://pw@h.example:443", node: { protocol: "trojan", server: "h.example", port: 443 } }),
      want: { kind: "node", node: { protocol: "trojan", server: "h.example", port: 443 }, content: "" },
    },
    {
      what: "a node kept only as its link opens as pasted text holding the link",
      given: detail({ source_kind: "node", uri: "vless://u@h.example:443#n", node: { protocol: "vless", server: "" } }),
      want: { kind: "text", content: "vless://u@h.example:443#n", node: undefined },
    },
    {
      what: "a file profile opens with its stored text",
      given: detail({ source_kind: "file", path: "/tmp/x.txt", content: "ss://abc" }),
      want: { kind: "file", content: "ss://abc" },
    },
  ])("$what", ({ given, want }) => {
    expect(editDraft(given)).toMatchObject(want);
  });
});

describe("core-support report", () => {
  it("writes the text with unsupported entries per core and the parse-time skips", () => {
    const report = {
      format: "clash_yaml",
      total_entries: 3,
      recognized: 2,
      cores: { singbox: 2, mihomo: 2, xray: 1 },
      unsupported: {
        singbox: [],
        mihomo: [],
        xray: [{ name: "hy2-tokyo", type_label: "Hysteria2", reason: "not supported by Xray" }],
      },
      skipped: [{ reason: "unknown type: mystery" }],
    };
    expect(coreSupportReportText("Work", report, "1.0.47", t)).toBe(
      [
        "=== Brevanto core-support report v1.0.47 ===",
        "Profile: Work（clash_yaml）",
        "3 entries · 2 recognized · skipped 1",
        "",
        "sing-box 2/3 · mihomo 2/3 · Xray 1/3",
        "",
        "Xray: 1 unsupported",
        "  1. hy2-tokyo（Hysteria2）— not supported by Xray",
        "",
        "Skipped at parse time (1)",
        "  1. (unnamed) — unknown type: mystery",
      ].join("\n"),
    );
  });

  it.each([
    [{ source_kind: "custom", custom_kind: "xray" as const }, "config.typeXray"],
    [{ source_kind: "custom", format: "clash_yaml" }, "config.typeSingbox"],
    [{ source_kind: "url", format: "clash_yaml" }, "config.typeMihomo"],
    [{ source_kind: "text", format: "base64_uri_list" }, "config.typeBase64Uri"],
    [{ source_kind: "node", format: null }, null],
  ])("labels %j as %s", (sub, key) => {
    expect(profileTypeLabel(sub as Parameters<typeof profileTypeLabel>[0])).toBe(key);
  });
});

describe("the card's update time", () => {
  const now = 1_800_000_000_000;
  it.each([
    [59, "just now"],
    [60, "1 min ago"],
    [3599, "59 min ago"],
    [86_399, "23 h ago"],
    [2_591_999, "29 d ago"],
  ])("shows an age of %d s as %s", (age, text) => {
    expect(formatRelativeTime(now / 1000 - age, t, now)).toBe(text);
  });

  it("shows the local date and time from 30 days on, and a dash when never updated", () => {
    const then = now / 1000 - 2_592_000;
    expect(formatRelativeTime(then, t, now)).toBe(new Date(then * 1000).toLocaleString());
    expect(formatRelativeTime(null, t, now)).toBe("—");
    expect(formatRelativeTime(0, t, now)).toBe("—");
  });
});
