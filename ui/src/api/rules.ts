// Rules and rule sets.

import { call } from "./client";
import type {
  Rule,
  RuleSet,
  RuleSetDnsStrategy,
  RuleSetStrategy,
  RuleSetSummary,
  RuleTarget,
  SaveRuleInput,
} from "./types";

export function listRuleSets(): Promise<RuleSetSummary[]> {
  return call<RuleSetSummary[]>("list_rule_sets");
}

export function getRuleSet(id: string): Promise<RuleSet> {
  return call<RuleSet>("get_rule_set", { id });
}

export function setRuleSetEnabled(id: string, enabled: boolean): Promise<null> {
  return call<null>("set_rule_set_enabled", { id, enabled });
}

export function setRuleSetStrategy(id: string, strategy: RuleSetStrategy): Promise<RuleSet> {
  return call<RuleSet>("set_rule_set_strategy", { id, strategy });
}

export function setRuleSetDnsStrategy(id: string, strategy: RuleSetDnsStrategy): Promise<RuleSet> {
  return call<RuleSet>("set_rule_set_dns_strategy", { id, strategy });
}

export interface RouteChoice {
  nodeId?: string | null;
  nodeIds?: string[] | null;
  smartInclude?: string[] | null;
  smartExclude?: string[] | null;
  chainId?: string | null;
}

function routeArgs(route: RouteChoice) {
  return {
    nodeId: route.nodeId ?? null,
    nodeIds: route.nodeIds ?? null,
    smartInclude: route.smartInclude ?? null,
    smartExclude: route.smartExclude ?? null,
    chainId: route.chainId ?? null,
  };
}

export interface NewRuleSet extends RouteChoice {
  name: string;
  remoteUrl?: string | null;
  target?: RuleTarget | null;
  updateInterval?: string | null;
  dnsStrategy?: RuleSetDnsStrategy | null;
}

export function createRuleSet(set: NewRuleSet): Promise<RuleSet> {
  return call<RuleSet>("create_rule_set", {
    name: set.name,
    remoteUrl: set.remoteUrl ?? null,
    target: set.target ?? null,
    updateInterval: set.updateInterval ?? null,
    ...routeArgs(set),
    dnsStrategy: set.dnsStrategy ?? null,
  });
}

export interface RuleSetEdit {
  id: string;
  name: string;
  remoteUrl?: string | null;
  updateInterval?: string | null;
  dnsStrategy?: RuleSetDnsStrategy | null;
}

export function updateRuleSet(edit: RuleSetEdit): Promise<RuleSet> {
  return call<RuleSet>("update_rule_set", {
    id: edit.id,
    name: edit.name,
    remoteUrl: edit.remoteUrl ?? null,
    updateInterval: edit.updateInterval ?? null,
    dnsStrategy: edit.dnsStrategy ?? null,
  });
}

export function batchSetRuleTargets(id: string, target: RuleTarget, route: RouteChoice = {}): Promise<RuleSet> {
  return call<RuleSet>("batch_set_rule_targets", { id, target, ...routeArgs(route) });
}

export function reorderRuleSets(ids: string[]): Promise<RuleSetSummary[]> {
  return call<RuleSetSummary[]>("reorder_rule_sets", { ids });
}

export function deleteRuleSet(id: string): Promise<null> {
  return call<null>("delete_rule_set", { id });
}

export function resetRuleSet(id: string): Promise<RuleSet> {
  return call<RuleSet>("reset_rule_set", { id });
}

export function resetBuiltinRuleSet(): Promise<RuleSet> {
  return call<RuleSet>("reset_builtin_rule_set");
}

/** The one command whose argument keeps the program's snake_case keys. */
export function saveRule(input: SaveRuleInput): Promise<Rule> {
  return call<Rule>("save_rule", { input });
}

export function removeRule(id: string, setId: string | null = null): Promise<null> {
  return call<null>("remove_rule", { id, setId });
}

export function setRuleEnabled(id: string, enabled: boolean, setId: string | null = null): Promise<Rule> {
  return call<Rule>("set_rule_enabled", { id, enabled, setId });
}
