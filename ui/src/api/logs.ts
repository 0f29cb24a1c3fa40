// Application log and core logs.

import { call } from "./client";
import type { AppLogPage, CoreKind, CoreLogTail } from "./types";

export interface AppLogQuery {
  minLevel?: string;
  limit?: number;
  query?: string | null;
  afterId?: number | null;
}

export function listAppLogs({ minLevel = "info", limit = 500, query = null, afterId = null }: AppLogQuery = {}) {
  return call<AppLogPage>("list_app_logs", { minLevel, limit, query, afterId });
}

export function clearAppLogs(): Promise<null> {
  return call<null>("clear_app_logs");
}

export function clearCoreLog(kind: CoreKind): Promise<null> {
  return call<null>("clear_core_log", { kind });
}

export function getCoreLogTail(limit: number, kind: CoreKind | null = null): Promise<CoreLogTail> {
  return call<CoreLogTail>("get_core_log_tail", { limit, kind });
}
