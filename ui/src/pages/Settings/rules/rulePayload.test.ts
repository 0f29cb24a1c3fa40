import { describe, expect, it } from "vitest";
import {
  keywordConflicts,
  normalizeCidr,
  payloadIssues,
  payloadsToSave,
  splitTokens,
  urlToRuleHost,
} from "./rulePayload";

describe("rule payloads", () => {
  it("splits pasted lists at any white space and drops repeats when saving", () => {
    const tokens = splitTokens(" a.example  b.example\nc.example\n\na.example ");
    expect(tokens).toEqual(["a.example", "b.example", "c.example", "a.example"]);
    expect(payloadsToSave(tokens, "domain_suffix")).toEqual(["a.example", "b.example", "c.example"]);
  });

  it.each([
    ["10.0.0.1", "10.0.0.1/32"],
    ["fe80::1", "fe80::1/128"],
    ["10.0.0.0/8", "10.0.0.0/8"],
    ["10.0.0.0/33", null],
    ["1.2.3.4/8/9", null],
    ["010.0.0.1", null],
    ["2001:db8::/129", null],
    ["example.com", null],
  ])("normalises the CIDR %s to %s", (token, expected) => {
    expect(normalizeCidr(token)).toBe(expected);
  });

  it("reports the tokens that do not fit their type with their position", () => {
    expect(payloadIssues(["ok.example", "https://x.example/path", "a..b", "münchen.de"], "domain_suffix")).toEqual([
      { kind: "domain", index: 2, token: "https://x.example/path" },
      { kind: "domain", index: 3, token: "a..b" },
    ]);
    expect(payloadIssues(["C:\\app.exe", "bin/curl", "curl"], "process").map((i) => i.index)).toEqual([1, 2]);
    expect(payloadIssues(["anything/at:all"], "domain_keyword")).toEqual([]);
  });

  it("offers the host of a pasted URL", () => {
    expect(urlToRuleHost("https://www.sub.example.com/path?q=1", "domain_suffix")).toBe("example.com");
    expect(urlToRuleHost("HTTP://www.sub.example.com/path", "domain")).toBe("www.sub.example.com");
    expect(urlToRuleHost("https://10.1.2.3:8443/", "domain_suffix")).toBe("10.1.2.3");
    expect(urlToRuleHost("www.example.com", "domain")).toBeNull();
    expect(urlToRuleHost("https://example.com", "ip_cidr")).toBeNull();
  });

  it("reports a keyword in both lists once, as spelled in the whitelist", () => {
    expect(keywordConflicts(["HK", "hk", "JP"], ["hk"])).toEqual(["HK"]);
  });
});
