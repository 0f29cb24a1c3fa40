// The application log as the page shows it: one full read of the newest
// entries whenever the level or the filter changes, then only what came
// after the last entry seen. Answers of an older read (before a new full read
// or a clear) are dropped.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { clearAppLogs, listAppLogs } from "../../api/logs";
import type { AppLogEntry } from "../../api/types";

export const APP_LOG_LIMIT = 800;

export interface AppLogState {
  /** Newest first. */
  entries: AppLogEntry[];
  loadAll: () => Promise<void>;
  loadNew: () => Promise<void>;
  clear: () => Promise<void>;
}

export function useAppLog(level: string, query: string, onError: (text: string | null) => void): AppLogState {
  const [entries, setEntries] = useState<AppLogEntry[]>([]);
  const cursor = useRef(0);
  const generation = useRef(0);
  const fullLoad = useRef<number | null>(null);
  const live = useRef(true);
  const latest = useRef({ level, query, onError });
  latest.current = { level, query, onError };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const args = () => ({ minLevel: latest.current.level, limit: APP_LOG_LIMIT, query: latest.current.query.trim() || null });

  const loadAll = useCallback(async () => {
    const mine = ++generation.current;
    fullLoad.current = mine;
    try {
      const page = await listAppLogs({ ...args(), afterId: null });
      if (!live.current || generation.current !== mine) return;
      cursor.current = page.cursor;
      setEntries([...page.entries].reverse());
      latest.current.onError(null);
    } catch (failure) {
      if (live.current && generation.current === mine) latest.current.onError(errorText(failure));
    } finally {
      if (fullLoad.current === mine) fullLoad.current = null;
    }
  }, []);

  const loadNew = useCallback(async () => {
    const mine = generation.current;
    if (fullLoad.current === mine) return;
    try {
      const page = await listAppLogs({ ...args(), afterId: cursor.current });
      if (!live.current || generation.current !== mine) return;
      cursor.current = page.cursor;
      if (page.entries.length > 0) {
        const fresh = [...page.entries].reverse();
        setEntries((current) => [...fresh, ...current].slice(0, APP_LOG_LIMIT));
      }
      latest.current.onError(null);
    } catch (failure) {
      if (live.current && generation.current === mine) latest.current.onError(errorText(failure));
    }
  }, []);

  const clear = useCallback(async () => {
    try {
      await clearAppLogs();
    } catch (failure) {
      if (live.current) latest.current.onError(errorText(failure));
      return;
    }
    if (!live.current) return;
    generation.current += 1;
    cursor.current = 0;
    setEntries([]);
  }, []);

  useEffect(() => {
    void loadAll();
  }, [level, query, loadAll]);

  return { entries, loadAll, loadNew, clear };
}
