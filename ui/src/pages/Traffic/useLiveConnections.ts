import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { listConnectionChanges } from "../../api/connections";
import type { ConnectionRecord } from "../../api/types";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { mergeConnectionChanges } from "../../lib/connections";

const POLL_MS = 1500;

/**
 * Follows the active connections while the page is visible and the core runs,
 * reading them at once when the core starts.
 */
export function useLiveConnections(running: boolean) {
  const [rows, setRows] = useState<ConnectionRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const revisions = useRef<{ revision: number | null; order: number | null }>({ revision: null, order: null });
  // A poll that keeps failing the same way shows its error once, not every second.
  const lastFailure = useRef<string | null>(null);

  const poll = () => {
    if (!running) return undefined;
    return listConnectionChanges(revisions.current.revision, revisions.current.order).then(
      (changes) => {
        revisions.current = { revision: changes.revision, order: changes.order_revision };
        lastFailure.current = null;
        setRows((current) => mergeConnectionChanges(current, changes));
      },
      (failure: unknown) => {
        const text = errorText(failure);
        if (text !== lastFailure.current) setError(text);
        lastFailure.current = text;
      },
    );
  };
  useVisibleInterval(poll, POLL_MS);
  useEffect(() => {
    if (running) void poll();
    // Only a change of the running state starts an immediate read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);
  return { rows: running ? rows : [], error, clearError: () => setError(null) };
}
