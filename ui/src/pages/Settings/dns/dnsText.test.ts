import { describe, expect, it } from "vitest";
import type { DnsRuleSet } from "../../../api/types";
import {
  formatDnsAnswer,
  isIpAddress,
  loadCustomDomains,
  normalizeDiagDomain,
  normalizeMappingDomain,
  parseBypass,
  parseRemoteDns,
  placeHostsSets,
} from "./dnsText";

const storage = (value: string | null) => ({ getItem: () => value });

describe("parseRemoteDns", () => {
  it("keeps one of a repeated URL and allows an empty list", () => {
    expect(parseRemoteDns("https://a/q, https://a/q\nhttps://b/q")).toEqual({ ok: true, list: ["https://a/q", "https://b/q"] });
    expect(parseRemoteDns("  \n")).toEqual({ ok: true, list: [] });
  });
  it("names the first entry that is not DoH, and refuses a ninth", () => {
    expect(parseRemoteDns("https://a/q\nHTTPS://b/q")).toEqual({ ok: false, error: "invalid", value: "HTTPS://b/q" });
    expect(parseRemoteDns("tls://1.1.1.1")).toEqual({ ok: false, error: "invalid", value: "tls://1.1.1.1" });
    const nine = Array.from({ length: 9 }, (_, i) => `https://r${i}/q`).join("\n");
    expect(parseRemoteDns(nine)).toEqual({ ok: false, error: "max" });
  });
});

describe("dns tab texts", () => {
  it("strips wildcard and dot prefixes from bypass suffixes", () => {
    expect(parseBypass("*.corp.example, .lan\nlocal\n*.")).toEqual(["corp.example", "lan", "local"]);
  });
  it("keeps only the host of a typed URL", () => {
    expect(normalizeDiagDomain(" https://Example.COM:8443/path ")).toBe("Example.COM");
    expect(normalizeDiagDomain("http://")).toBe("");
  });
  it("loads stored domains without built-ins, repeats, blanks and non-texts", () => {
    expect(loadCustomDomains(storage('["github.com"," a.example ","a.example","",3,"b.example"]'))).toEqual(["a.example", "b.example"]);
    expect(loadCustomDomains(storage('{"a":1}'))).toEqual([]);
    expect(loadCustomDomains(storage("not json"))).toEqual([]);
  });
  it("formats answers by record type", () => {
    expect(formatDnsAnswer({ name: "a.", type: 28, ttl: 60, data: "::1" })).toBe("::1 · TTL 60");
    expect(formatDnsAnswer({ name: "a.", type: 5, ttl: 60, data: "b." })).toBe("CNAME b.");
    expect(formatDnsAnswer({ name: "a.", type: 16, ttl: 60, data: "txt" })).toBe("TYPE 16 txt");
  });
  it("accepts IP addresses only", () => {
    for (const ok of ["192.168.001.010", "::1", "2001:DB8::1"]) expect(isIpAddress(ok)).toBe(true);
    for (const bad of ["256.1.1.1", "1.2.3", "host", "fe80::1%eth0"]) expect(isIpAddress(bad)).toBe(false);
  });
  it("stores mapping domains in lower case without a trailing dot", () => {
    expect(normalizeMappingDomain(" NAS.Home. ")).toBe("nas.home");
  });
  it("reorders hosts sets in their own places", () => {
    const set = (id: string, kind: "dns" | "hosts") => ({ id, kind }) as DnsRuleSet;
    const sets = [set("d1", "dns"), set("h1", "hosts"), set("d2", "dns"), set("h2", "hosts")];
    expect(placeHostsSets(sets, [sets[3], sets[1]]).map((s) => s.id)).toEqual(["d1", "h2", "d2", "h1"]);
  });
});
