import { useEffect, useState } from "react";
import { errorText, lastStatus, onStatus } from "../api/client";
import { getProxyStatus, refreshStatus } from "../api/proxy";
import type { ProxyStatus } from "../api/types";

/**
 * The proxy status as every status command leaves it, read once on mount (a
 * failed read counts as a stopped core), and a runner for status commands
 * whose failure is shown and followed by a fresh read of the status.
 */
export function useProxyStatus() {
  const [status, setStatus] = useState<ProxyStatus | null>(() => lastStatus() ?? null);
  const [loaded, setLoaded] = useState(() => lastStatus() !== undefined);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    const release = onStatus((next) => {
      setStatus(next);
      setLoaded(true);
    });
    getProxyStatus().catch(() => {
      if (!gone) setLoaded(true);
    });
    return () => {
      gone = true;
      release();
    };
  }, []);

  const run = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((failure: unknown) => {
      setError(errorText(failure));
      void refreshStatus();
    });
  };

  return { status, setStatus, loaded, error, clearError: () => setError(null), run };
}
