import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";
import { errorText } from "../api/client";

export interface CommandLoad<T> {
  data: T | null;
  loading: boolean;
  /** The command's error text, shown unchanged. */
  error: string | null;
  reload: () => void;
  clearError: () => void;
}

/**
 * Loads a page's data with one command on mount, and again whenever `deps`
 * change. Each load draws a number and only the latest may change the page; a
 * failure keeps the last good data.
 */
export function useCommandLoad<T>(load: () => Promise<T>, deps: DependencyList = []): CommandLoad<T> {
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const latest = useRef(load);
  latest.current = load;

  const reload = useCallback(() => {
    const ticket = ++generation.current;
    setLoading(true);
    latest.current().then(
      (value) => {
        if (ticket !== generation.current) return;
        setData(value);
        setLoading(false);
      },
      (failure: unknown) => {
        if (ticket !== generation.current) return;
        setError(errorText(failure));
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    reload();
    return () => {
      generation.current += 1;
    };
    // The caller's dependencies decide when to load again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload, ...deps]);

  const clearError = useCallback(() => setError(null), []);
  return { data, loading, error, reload, clearError };
}
