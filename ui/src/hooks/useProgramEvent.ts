import { useEffect, useRef } from "react";
import type { Unlisten } from "../api/client";

/**
 * Follows a program event while the component is shown. The subscription
 * resolves later than the component may live: a release that arrives after
 * the component has gone is called at once.
 */
export function useProgramEvent<T extends unknown[]>(
  subscribe: (handler: (...args: T) => void) => Promise<Unlisten>,
  handler: (...args: T) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;

  useEffect(() => {
    let gone = false;
    let release: Unlisten | null = null;
    subscribe((...args: T) => {
      if (!gone) latest.current(...args);
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else release = unlisten;
      },
      () => {
        /* no events then; the page still works by polling */
      },
    );
    return () => {
      gone = true;
      release?.();
    };
  }, [subscribe]);
}
