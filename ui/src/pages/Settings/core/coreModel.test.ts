import { describe, expect, it } from "vitest";
import type { CoreInfo } from "../../../api/types";
import {
  PROTOCOL_ROWS,
  protocolCoresAfter,
  relativeCheckTime,
  shownProtocolChoice,
  sidecarPortToSend,
  withRememberedChecks,
  type VersionCheck,
} from "./coreModel";

const now = Date.UTC(2026, 0, 10, 12, 0, 0);
const ago = (minutes: number) => (now - minutes * 60_000) / 1000;

describe("relativeCheckTime", () => {
  it.each([
    [null, null],
    [0, null],
    [ago(0.5), { key: "settings.relJustNow" }],
    [ago(59), { key: "settings.relMinAgo", n: 59 }],
    [ago(90), { key: "settings.relHourAgo", n: 1 }],
    [ago(60 * 24 * 3 + 5), { key: "settings.relDayAgo", n: 3 }],
  ])("%s → %j", (checkedAt, expected) => {
    expect(relativeCheckTime(checkedAt, now)).toEqual(expected);
  });
});

describe("sidecarPortToSend", () => {
  it.each<[string, number | undefined, number | null]>([
    ["0", 20890, null],
    ["70000", 20890, null],
    ["20890", 20890, null],
    ["20890", undefined, null],
    ["port", 20890, null],
    ["-5", 20890, null],
    ["21000", 20890, 21000],
    [" 21000x", 20890, 21000],
  ])("%j with %s stored → %s", (text, stored, expected) => {
    expect(sidecarPortToSend(text, stored)).toBe(expected);
  });
});

describe("the protocol table", () => {
  const row = (protocol: string) => PROTOCOL_ROWS.find((r) => r.protocol === protocol)!;

  it("takes a row's old entry out and puts a chosen core last", () => {
    const stored = [
      { protocol: "vmess", core: "xray" },
      { protocol: "trojan", core: "mihomo" },
    ];
    expect(protocolCoresAfter(stored, "vmess", "auto")).toEqual([{ protocol: "trojan", core: "mihomo" }]);
    expect(protocolCoresAfter(stored, "vmess", "mihomo")).toEqual([
      { protocol: "trojan", core: "mihomo" },
      { protocol: "vmess", core: "mihomo" },
    ]);
  });

  it("shows a stored core the row does not offer as auto", () => {
    expect(row("wireguard").cores).toEqual(["xray"]);
    expect(shownProtocolChoice([{ protocol: "wireguard", core: "mihomo" }], row("wireguard"))).toBe("auto");
    expect(shownProtocolChoice([{ protocol: "wireguard", core: "xray" }], row("wireguard"))).toBe("xray");
    expect(shownProtocolChoice(undefined, row("masque"))).toBe("auto");
  });
});

describe("withRememberedChecks", () => {
  const info = (version: string | null): CoreInfo => ({
    kind: "singbox",
    name: "sing-box",
    installed: version !== null,
    version,
    platform: "linux-amd64",
    latest_version: null,
    update_available: false,
    source: "bundled",
    factory_version: "v1.13.18",
  });

  it("keeps a check for the same installed version and forgets one made for another", () => {
    const cache = new Map<string, VersionCheck>([
      ["singbox", { local_version: "v1.12.0", latest_version: "v1.13.18", update_available: true }],
    ]);
    const same = withRememberedChecks({ singbox: info("v1.12.0") }, cache);
    expect(same.singbox).toMatchObject({ latest_version: "v1.13.18", update_available: true });
    const changed = withRememberedChecks({ singbox: info("v1.13.18") }, cache);
    expect(changed.singbox).toMatchObject({ latest_version: null, update_available: false });
    expect(cache.has("singbox")).toBe(false);
  });
});
