// Texts and filters shared by the traffic views.

import type { ConnectionRecord } from "../../api/types";

export type Scope = "all" | "direct" | "proxy";

/** "direct" keeps rows routed through a chain named direct (any case); "proxy" the others. */
export function filterByScope<R extends Pick<ConnectionRecord, "chains">>(rows: R[], scope: Scope): R[] {
  if (scope === "all") return rows;
  const isDirect = (row: R) => (row.chains ?? []).some((c) => c.toLowerCase() === "direct");
  return rows.filter((row) => (scope === "direct" ? isDirect(row) : !isDirect(row)));
}

/** A time in ms since the epoch (or a time text) in the local format; "—" when absent. */
export function formatTimestamp(value: number | string | null | undefined): string {
  if (value === null || value === undefined || value === 0 || value === "") return "—";
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString();
}

/** The host a failed request went to: its host, else the destination without its port. */
export function requestHost(row: Pick<ConnectionRecord, "host" | "destination">): string {
  const host = (row.host ?? "").trim();
  if (host) return host;
  const dest = (row.destination ?? "").trim();
  if (!dest || dest === "—") return "";
  const colon = dest.lastIndexOf(":");
  return colon > 0 ? dest.slice(0, colon) : dest;
}

/** The registrable part of a host as far as two labels go; addresses and single labels unchanged. */
export function baseDomain(host: string): string {
  const h = host.trim().toLowerCase();
  if (!h) return "";
  if (/^\[?[0-9a-f:.]+\]?$/.test(h) || !h.includes(".")) return h;
  const labels = h.split(".").filter((l) => l !== "");
  if (labels.length <= 2) return h;
  return labels.slice(-2).join(".");
}

/** The live view's own search over the shown fields. */
export function liveRowMatches(row: ConnectionRecord, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const fields = [
    row.destination,
    row.host,
    row.node_name,
    row.node_tag,
    row.chains_display,
    row.rule,
    row.process,
    row.network,
    row.conn_type,
    row.source,
  ];
  return fields.join(" ").toLowerCase().includes(q);
}
