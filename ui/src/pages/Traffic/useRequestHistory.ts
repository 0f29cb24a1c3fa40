import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { clearRequestHistory, listRequestFailures, listRequests } from "../../api/connections";
import type { ConnectionRecord, RequestHistoryPage } from "../../api/types";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";

export const HISTORY_LIMIT = 800;
const POLL_MS = 2500;

/**
 * The closed connections (or the failed ones), newest first: a full load on
 * mount and at every change of the query, then the requests that finished
 * since, every 2.5 s. Answers of an older load or from before a clear are dropped.
 */
export function useRequestHistory(kind: "history" | "failures", query: string) {
  const [entries, setEntries] = useState<ConnectionRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const cursor = useRef(0);
  const generation = useRef(0);
  const fullInFlight = useRef<number | null>(null);
  const trimmed = query.trim();
  const fetchPage = useCallback(
    (afterSeq: number | null): Promise<RequestHistoryPage> => {
      const args = { query: trimmed || null, limit: HISTORY_LIMIT, afterSeq };
      return kind === "failures" ? listRequestFailures(args) : listRequests(args);
    },
    [kind, trimmed],
  );

  const fullLoad = useCallback(() => {
    const gen = ++generation.current;
    fullInFlight.current = gen;
    return fetchPage(null)
      .then(
        (page) => {
          if (gen !== generation.current) return;
          cursor.current = page.cursor;
          setEntries(page.entries);
          setError(null);
        },
        (failure: unknown) => {
          if (gen === generation.current) setError(errorText(failure));
        },
      )
      .finally(() => {
        if (gen === generation.current) setLoading(false);
        if (fullInFlight.current === gen) fullInFlight.current = null;
      });
  }, [fetchPage]);

  const increment = () => {
    const gen = generation.current;
    if (fullInFlight.current === gen) return undefined;
    return fetchPage(cursor.current).then(
      (page) => {
        if (gen !== generation.current) return;
        cursor.current = page.cursor;
        if (page.entries.length > 0)
          setEntries((current) => [...[...page.entries].reverse(), ...current].slice(0, HISTORY_LIMIT));
        setError(null);
      },
      (failure: unknown) => {
        if (gen === generation.current) setError(errorText(failure));
      },
    );
  };

  useEffect(() => {
    void fullLoad();
  }, [fullLoad]);
  useVisibleInterval(increment, POLL_MS, false);

  const clear = () =>
    clearRequestHistory().then(
      () => {
        generation.current += 1;
        cursor.current = 0;
        setEntries([]);
      },
      (failure: unknown) => setError(errorText(failure)),
    );

  return { entries, loading, error, clearError: () => setError(null), reload: fullLoad, clear };
}
