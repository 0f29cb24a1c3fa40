// Remote rule-set files: browsing the cached items and downloading again.

import { call } from "./client";
import type { RemoteRuleItemsPage, RuleSet } from "./types";

export function listRemoteRuleItems(
  id: string,
  offset: number,
  limit: number,
  query: string | null = null,
): Promise<RemoteRuleItemsPage> {
  const trimmed = (query ?? "").trim();
  return call<RemoteRuleItemsPage>("list_remote_rule_items", { id, offset, limit, query: trimmed || null });
}

export function refreshRemoteRuleSet(id: string): Promise<RuleSet> {
  return call<RuleSet>("refresh_remote_rule_set", { id });
}
