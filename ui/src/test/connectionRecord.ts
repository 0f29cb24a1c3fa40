import type { ConnectionRecord } from "../api/types";

/** A connection row as the program sends it: blank but for the id, a TCP one, and what `over` sets. */
export function connectionRecord(id: string, over: Partial<ConnectionRecord> = {}): ConnectionRecord {
  return {
    id,
    destination: "",
    host: "",
    network: "tcp",
    conn_type: "",
    node_tag: "",
    node_name: "",
    subscription_name: "",
    chains: [],
    chains_display: "",
    rule: "",
    rule_payload: "",
    process: "",
    source: "",
    upload: 0,
    download: 0,
    start: "",
    first_seen: null,
    last_seen: null,
    closed: false,
    closed_at: null,
    ...over,
  };
}
