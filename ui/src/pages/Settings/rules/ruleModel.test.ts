import { describe, expect, it } from "vitest";
import type { Rule, RuleSetSummary } from "../../../api/types";
import { translate } from "../../../i18n/translate";
import { effectiveRuleTarget, geodataFileName, isInertSet, ruleMatchesFilter, ruleTargetBadge } from "./ruleModel";
import { moveToIndex } from "../../../hooks/useRuleSetDrag";

const t = (key: Parameters<typeof translate>[1], values?: Record<string, string | number>) => translate("en", key, values);
const rule = (patch: Partial<Rule>): Rule => ({ id: "r", ord: 1, type: "domain", payload: "a.example", target: "proxy", enabled: true, ...patch });
const set = (patch: Partial<RuleSetSummary>): RuleSetSummary =>
  ({ id: "s", name: "S", builtin: false, rule_count: 0, enabled: true, ownership: "user", strategy: "proxy", ...patch }) as RuleSetSummary;

describe("rule targets as the tab shows them", () => {
  it("shows a stored node, smart or chain target as the route of a set that routes one way", () => {
    expect(effectiveRuleTarget("node", "proxy")).toBe("proxy");
    expect(effectiveRuleTarget("chain", "direct")).toBe("direct");
    expect(effectiveRuleTarget("node", "smart")).toBe("node");
    expect(effectiveRuleTarget("direct", "chain")).toBe("direct");
  });

  it("marks a rule whose node or chain is gone as stale", () => {
    const none = () => null;
    const node = ruleTargetBadge(rule({ target: "node", node_id: "n1", node_name: " HK 01 " }), t, none, none);
    expect(node).toEqual({ text: "missing · was “HK 01”", stale: true, className: "target-stale" });
    const chain = ruleTargetBadge(rule({ target: "chain", chain_id: "c1" }), t, none, () => "Relay");
    expect(chain).toEqual({ text: "Relay", stale: false, className: "target-chain" });
  });

  it("finds a rule by a whitelist keyword alone", () => {
    expect(ruleMatchesFilter(rule({ target: "smart", smart_include: ["Netflix"] }), "netf", "Domain")).toBe(true);
    expect(ruleMatchesFilter(rule({}), "zzz", "Domain")).toBe(false);
  });
});

describe("other cores' geodata", () => {
  it("dims a user's remote set under Xray or mihomo only", () => {
    const remote = set({ remote: { url: "https://x" } });
    expect(isInertSet(remote, "xray")).toBe(true);
    expect(isInertSet(remote, null)).toBe(false);
    expect(isInertSet({ ...remote, builtin: true }, "mihomo")).toBe(false);
  });

  it("names the files", () => {
    expect(geodataFileName("mihomo", "geoip")).toBe("Country.mmdb");
    expect(geodataFileName("xray", "geosite")).toBe("geosite.dat");
  });
});

describe("moveToIndex", () => {
  it("moves one record among the others and keeps a drop in place unchanged", () => {
    const items = [{ id: "a" }, { id: "b" }, { id: "c" }];
    expect(moveToIndex(items, "a", 2).map((i) => i.id)).toEqual(["b", "c", "a"]);
    expect(moveToIndex(items, "b", 1).map((i) => i.id)).toEqual(["a", "b", "c"]);
  });
});
