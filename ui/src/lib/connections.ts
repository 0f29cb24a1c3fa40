// Applying an incremental connection answer to the shown rows.

import type { ConnectionChanges, ConnectionRecord } from "../api/types";

const MAX_ROWS = 1000;

export function mergeConnectionChanges<R extends ConnectionRecord>(rows: R[], changes: ConnectionChanges): R[] {
  if (changes.unchanged) return rows;
  const removed = new Set(changes.removed_ids ?? []);
  const incoming = (changes.rows ?? []) as R[];

  if (changes.full || changes.order_ids) {
    const byId = new Map<string, R>();
    for (const row of rows) if (!removed.has(row.id)) byId.set(row.id, row);
    // A map keeps the place of a replaced row and appends new ids in answer order.
    for (const row of incoming) byId.set(row.id, row);
    let merged: R[];
    if (changes.order_ids) {
      merged = [];
      for (const id of changes.order_ids) {
        const row = byId.get(id);
        if (row) merged.push(row);
      }
    } else {
      merged = [...byId.values()];
    }
    return merged.length > MAX_ROWS ? merged.slice(merged.length - MAX_ROWS) : merged;
  }

  // Without a new order, rows change in place; new ids wait for the next ordered answer.
  const updates = new Map(incoming.map((row) => [row.id, row]));
  return rows.filter((row) => !removed.has(row.id)).map((row) => updates.get(row.id) ?? row);
}
