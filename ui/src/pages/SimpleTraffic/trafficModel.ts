// The simple connection list's search and row texts.

import type { ConnectionRecord } from "../../api/types";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** Rows whose destination, host, node, process or network contain the query (any case). */
export function filterConnections<R extends ConnectionRecord>(rows: R[], query: string): R[] {
  const q = query.trim().toLowerCase();
  if (!q) return rows;
  return rows.filter((row) =>
    [row.destination, row.host, row.node_name, row.process, row.network].map(text).join(" ").toLowerCase().includes(q),
  );
}

/** The row's title (host, else destination) and its tooltip (destination, else host). */
export function connectionHost(row: ConnectionRecord): { label: string; tooltip: string } {
  const host = text(row.host);
  const destination = text(row.destination);
  return { label: host || destination || "—", tooltip: destination || host };
}

export function connectionNode(row: ConnectionRecord): string {
  return text(row.node_name) || text(row.node_tag) || "—";
}
