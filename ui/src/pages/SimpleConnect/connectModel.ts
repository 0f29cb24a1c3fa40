// What the simple home derives from the status and the lists it loads. Pure,
// so that its rules can be checked without rendering the view.

import type { AppSettings, NodeView, ProxyStatus, SubscriptionSummary } from "../../api/types";
import { subscriptionLabel } from "../../lib/nodeText";
import type { HeroState } from "../Dashboard/dashboardModel";

export interface ConnectHero {
  state: HeroState;
  kicker: "RUNNING" | "STOPPING" | "STARTING" | "ERROR" | "STOPPED";
  dot: "on" | "busy" | "off";
  running: boolean;
  switching: boolean;
  errorState: boolean;
}

/**
 * Unlike the dashboard, a start or stop in flight shows as switching even
 * while the core still runs: the mark answers the press at once, while the
 * kicker keeps telling the core's state until the status changes.
 */
export function connectHero(status: ProxyStatus | null, busy: boolean): ConnectHero {
  const running = status?.running === true;
  const coreState = status?.core_state;
  const switching = busy || coreState === "starting" || coreState === "stopping";
  const errorState = coreState === "error" || (!!status?.error && !running);
  const state: HeroState = switching ? "switching" : running ? "live" : errorState ? "error" : "stopped";
  const kicker = running
    ? "RUNNING"
    : switching
      ? coreState === "stopping"
        ? "STOPPING"
        : "STARTING"
      : errorState
        ? "ERROR"
        : "STOPPED";
  const dot = running ? "on" : switching ? "busy" : "off";
  return { state, kicker, dot, running, switching, errorState };
}

/**
 * The node the view names: the settings' current node, or none when that id
 * is no longer among the nodes; the first node only when the settings name none.
 */
export function connectCurrentNode(settings: AppSettings | null, nodes: NodeView[]): NodeView | null {
  const id = settings?.current_node_id;
  if (id) return nodes.find((node) => node.id === id) ?? null;
  return nodes[0] ?? null;
}

export interface EnabledSubscriptions {
  names: string;
  nodeCount: number;
  tooltip: string;
}

/** The enabled subscriptions' names, their node total and one label per line; none enabled gives nothing. */
export function enabledSubscriptions(subs: SubscriptionSummary[]): EnabledSubscriptions | null {
  const enabled = subs.filter((sub) => sub.enabled);
  if (enabled.length === 0) return null;
  return {
    names: enabled.map((sub) => sub.name).join(" · "),
    nodeCount: enabled.reduce((sum, sub) => sum + (Number.isFinite(sub.node_count) ? sub.node_count : 0), 0),
    tooltip: enabled.map((sub) => subscriptionLabel(sub.name, sub.id) ?? "").join("\n"),
  };
}
