// Connections from the running core's controller: active changes, closed
// history and suspected failures.

import { call } from "./client";
import type { ConnectionChanges, RequestHistoryPage } from "./types";

export function listConnectionChanges(
  sinceRevision: number | null,
  lastOrderRevision: number | null,
): Promise<ConnectionChanges> {
  return call<ConnectionChanges>("list_connection_changes", { sinceRevision, lastOrderRevision });
}

export interface HistoryQuery {
  query?: string | null;
  limit: number;
  afterSeq?: number | null;
}

export function listRequests({ query = null, limit, afterSeq = null }: HistoryQuery): Promise<RequestHistoryPage> {
  return call<RequestHistoryPage>("list_requests", { query, limit, afterSeq });
}

export function listRequestFailures({ query = null, limit, afterSeq = null }: HistoryQuery) {
  return call<RequestHistoryPage>("list_request_failures", { query, limit, afterSeq });
}

export function clearRequestHistory(): Promise<null> {
  return call<null>("clear_request_history");
}
