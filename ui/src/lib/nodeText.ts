// How a node or a subscription is described in lists and tooltips.

import type { NodeView } from "../api/types";
import type { Translate } from "../i18n/translate";

/** "Home(id:ef12)": the name with the last four characters of the id. */
export function subscriptionLabel(name?: string | null, id?: string | null): string | null {
  if (!name && !id) return null;
  if (!name) return id ?? null;
  if (!id) return name;
  return `${name}(id:${id.slice(-4).toLowerCase()})`;
}

function transportType(node: NodeView): string | null {
  const type = node.transport?.type;
  return type && type !== "tcp" ? type : null;
}

export function nodeTooltip(node: NodeView, t: Translate): string {
  const lines: string[] = [node.name];
  const label = subscriptionLabel(node.subscription_name, node.subscription_id);
  if (label) {
    lines.push(label);
    if (node.subscription_id) lines.push(`id: ${node.subscription_id}`);
  }
  lines.push(`${node.protocol} · ${node.server}:${node.port}`);
  const flags: string[] = [];
  const transport = transportType(node);
  if (transport) flags.push(transport);
  if (node.tls?.enabled) {
    flags.push("TLS");
    if (node.tls.reality_public_key) flags.push("REALITY");
    if (node.tls.server_name) flags.push(`SNI ${node.tls.server_name}`);
    if (node.tls.insecure) flags.push(t("rules.nodeTipInsecure"));
  }
  if (flags.length > 0) lines.push(flags.join(" · "));
  lines.push(node.udp === false ? t("rules.nodeTipUdpNo") : t("rules.nodeTipUdp"));
  return lines.join("\n");
}

/** Spread onto an element: the fast tooltip shows node tooltips sooner. */
export function nodeTooltipAttrs(node: NodeView, t: Translate): { title: string; "data-tip-kind": "node" } {
  return { title: nodeTooltip(node, t), "data-tip-kind": "node" };
}

export function nodeBadges(node: NodeView): string[] {
  const badges: string[] = [];
  if (node.tls?.reality_public_key) badges.push("reality");
  else if (node.tls?.enabled) badges.push("tls");
  const transport = transportType(node);
  if (transport) badges.push(transport);
  return badges;
}
