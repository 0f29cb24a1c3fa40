// How rules and rule sets read in the tab: labels of routes and types, the
// target a rule takes in its set, and the pill a rule shows.

import type { Rule, RuleSetStrategy, RuleSetSummary, RuleTarget } from "../../../api/types";
import type { TextKey } from "../../../i18n/translate";

export interface RemoteInfo {
  url: string;
  update_interval?: string;
  local_path?: string | null;
  download_status?: string;
  download_error?: string | null;
  last_update?: number | null;
  rule_count?: number | null;
}

export function remoteOf(set: RuleSetSummary | null | undefined): RemoteInfo | null {
  return (set?.remote as RemoteInfo | undefined) ?? null;
}

export function nodeIdsOf(set: RuleSetSummary): string[] {
  const ids = set.node_ids;
  return Array.isArray(ids) ? (ids as string[]) : [];
}

export function routeLabelKey(route: string | null | undefined): TextKey {
  switch (route) {
    case "proxy":
      return "rules.targetProxy";
    case "direct":
      return "rules.targetDirect";
    case "block":
      return "rules.targetBlock";
    case "node":
      return "rules.strategyNode";
    case "filter":
      return "rules.strategyFilter";
    case "chain":
      return "rules.targetChain";
    default:
      return "rules.strategySmart";
  }
}

export const RULE_TYPES = ["domain_suffix", "domain", "domain_keyword", "ip_cidr", "process"] as const;

const TYPE_LABELS: Record<string, TextKey> = {
  domain_suffix: "rules.typeDomainSuffix",
  domain: "rules.typeDomain",
  domain_keyword: "rules.typeDomainKeyword",
  ip_cidr: "rules.typeIpCidr",
  process: "rules.typeProcess",
};

export function ruleTypeLabelKey(type: string): TextKey | null {
  return TYPE_LABELS[type] ?? null;
}

/** The target a rule shows and is edited with in a set of `strategy`. */
export function effectiveRuleTarget(target: RuleTarget, strategy: RuleSetStrategy | null | undefined): RuleTarget {
  if (strategy === "smart" || strategy === "node" || strategy === "filter") return target;
  if (target === "proxy" || target === "direct" || target === "block") return target;
  if (!strategy) return "proxy";
  return strategy as RuleTarget;
}

/** The one target every rule of a set takes; null for a mixed set. */
export function forcedRuleTarget(strategy: RuleSetStrategy | null | undefined): RuleTarget | null {
  if (!strategy) return "proxy";
  if (strategy === "smart") return null;
  if (strategy === "filter") return "smart";
  return strategy as RuleTarget;
}

export function allowedRuleTargets(strategy: RuleSetStrategy | null | undefined): RuleTarget[] {
  const out: RuleTarget[] = ["proxy", "direct", "block"];
  if (strategy === "smart") out.push("node", "smart", "chain");
  if (strategy === "node") out.push("node");
  if (strategy === "filter") out.push("smart");
  if (strategy === "chain") out.push("chain");
  return out;
}

export const TARGET_LABELS: Record<RuleTarget, TextKey> = {
  proxy: "rules.targetProxy",
  direct: "rules.targetDirect",
  block: "rules.targetBlock",
  node: "rules.targetNode",
  smart: "rules.targetSmart",
  chain: "rules.targetChain",
};

export interface TargetBadge {
  text: string;
  stale: boolean;
  className: string;
}

export function ruleTargetBadge(
  rule: Rule,
  t: (key: TextKey, values?: Record<string, string | number>) => string,
  nodeName: (id: string) => string | null,
  chainName: (id: string) => string | null,
): TargetBadge {
  switch (rule.target) {
    case "smart": {
      const parts = [t("rules.smartLabel")];
      const inc = (rule.smart_include ?? []).filter((k) => k.trim() !== "");
      const exc = (rule.smart_exclude ?? []).filter((k) => k.trim() !== "");
      if (inc.length) parts.push(t("rules.smartLabelInc", { k: inc.join("/") }));
      if (exc.length) parts.push(t("rules.smartLabelExc", { k: exc.join("/") }));
      return { text: parts.join(" · "), stale: false, className: "target-smart" };
    }
    case "chain": {
      const known = rule.chain_id ? chainName(rule.chain_id) : null;
      if (known !== null) return { text: known, stale: false, className: "target-chain" };
      const shown = rule.chain_name?.trim() || rule.chain_id || "—";
      return { text: t("rules.chainStaleLabel", { name: shown }), stale: true, className: "target-stale" };
    }
    case "node": {
      const known = rule.node_id ? nodeName(rule.node_id) : null;
      if (known !== null) return { text: known, stale: false, className: "target-node" };
      const shown = rule.node_name?.trim() || rule.node_id || "—";
      return { text: t("rules.nodeStaleLabel", { name: shown }), stale: true, className: "target-stale" };
    }
    default:
      return {
        text: rule.target in TARGET_LABELS ? t(TARGET_LABELS[rule.target]) : rule.target,
        stale: false,
        className: `target-${rule.target}`,
      };
  }
}

/** Whether a rule passes the toolbar filter (lower-cased text search). */
export function ruleMatchesFilter(rule: Rule, filter: string, typeLabel: string): boolean {
  const q = filter.trim().toLowerCase();
  if (q === "") return true;
  const fields = [rule.payload, rule.type, typeLabel, rule.target, rule.node_name ?? "", ...(rule.smart_include ?? []), ...(rule.smart_exclude ?? [])];
  return fields.some((f) => f.toLowerCase().includes(q));
}

/** A time in seconds since the epoch in the page's locale form; "—" for none. */
export function formatUnixTime(seconds: number | null | undefined): string {
  if (!seconds) return "—";
  try {
    return new Date(seconds * 1000).toLocaleString();
  } catch {
    return "—";
  }
}

/** The core whose geodata files stand in for the system geo sets; null under sing-box. */
export type GeodataCore = "xray" | "mihomo";

export function geodataCoreOf(coreType: string | null | undefined): GeodataCore | null {
  return coreType === "xray" || coreType === "mihomo" ? coreType : null;
}

/** The three built-in geo sets, the matcher that stands in for each and its geodata file kind. */
export const SYSTEM_GEO_SETS: Record<string, { matcher: string; kind: "geosite" | "geoip" }> = {
  "system-geosite-cn": { matcher: "geosite:cn", kind: "geosite" },
  "system-geoip-cn": { matcher: "geoip:cn", kind: "geoip" },
  "system-geolocation-not-cn": { matcher: "geosite:geolocation-!cn", kind: "geosite" },
};

/** A user's remote set takes no part under Xray or mihomo: its cache is a sing-box-only format. */
export function isInertSet(set: RuleSetSummary, core: GeodataCore | null): boolean {
  return core !== null && remoteOf(set) !== null && !set.builtin;
}

export function isGeodataSet(set: RuleSetSummary | null, core: GeodataCore | null): boolean {
  return core !== null && set !== null && remoteOf(set) !== null && set.builtin && set.id in SYSTEM_GEO_SETS;
}

export function geodataFileName(core: GeodataCore, kind: "geosite" | "geoip"): string {
  if (core === "mihomo") return kind === "geoip" ? "Country.mmdb" : "GeoSite.dat";
  return `${kind}.dat`;
}
