import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { onDeepLinkUrls } from "../../api/events";
import { clearPendingImportUrls, peekPendingImportUrls } from "../../api/shell";
import { useProgramEvent } from "../../hooks/useProgramEvent";
import { parseImportLink, type ImportPrefill } from "./parseImportLink";

export interface PendingImport {
  prefill: ImportPrefill | null;
  /** Grows by one with every accepted prefill. */
  token: number;
  /** Clears the prefill in the UI; the program's list stays. */
  consume: () => void;
  /** Clears the prefill and the program's pending list. */
  dismiss: () => void;
}

const DEDUPE_MS = 2500;

const outside: PendingImport = { prefill: null, token: 0, consume: () => {}, dismiss: () => {} };
const PendingImportContext = createContext<PendingImport | null>(null);

/**
 * Turns links that reached the program (at launch, from a second launch or as
 * deep links) into an import prefill for the profile pages. The same link
 * from the start-up peek and from the event opens the dialog once.
 */
export function PendingImportProvider({ children }: { children: ReactNode }) {
  const [prefill, setPrefill] = useState<ImportPrefill | null>(null);
  const [token, setToken] = useState(0);
  const last = useRef<{ key: string; at: number } | null>(null);

  const offer = useCallback((urls: unknown) => {
    const list = Array.isArray(urls) ? urls : [];
    let found: ImportPrefill | null = null;
    for (const item of list) {
      if (typeof item !== "string") continue;
      found = parseImportLink(item);
      if (found) break;
    }
    if (!found) return;
    const key = `${found.url}\u0000${found.name ?? ""}`;
    const now = performance.now();
    if (last.current && last.current.key === key && now - last.current.at < DEDUPE_MS) return;
    last.current = { key, at: now };
    setPrefill(found);
    setToken((value) => value + 1);
  }, []);

  useEffect(() => {
    let gone = false;
    void peekPendingImportUrls().then((urls) => {
      if (!gone && urls.length > 0) offer(urls);
    });
    return () => {
      gone = true;
    };
  }, [offer]);

  useProgramEvent(onDeepLinkUrls, offer);

  const consume = useCallback(() => setPrefill(null), []);
  const dismiss = useCallback(() => {
    setPrefill(null);
    void clearPendingImportUrls();
  }, []);

  const value = useMemo(() => ({ prefill, token, consume, dismiss }), [prefill, token, consume, dismiss]);
  return <PendingImportContext.Provider value={value}>{children}</PendingImportContext.Provider>;
}

export function usePendingImport(): PendingImport {
  return useContext(PendingImportContext) ?? outside;
}
