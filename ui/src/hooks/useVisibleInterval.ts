import { useEffect, useRef } from "react";

/**
 * Polls while the page is visible: a repeating timer that stops while the
 * document is hidden and, when it is shown again, runs once at once (when
 * `runWhenShown`) before the timer starts anew. A run is skipped while the
 * previous run's promise is still pending.
 */
export function useVisibleInterval(
  callback: () => unknown,
  intervalMs: number | null | undefined,
  runWhenShown: boolean = true,
): void {
  const latest = useRef(callback);
  latest.current = callback;

  useEffect(() => {
    if (!intervalMs || intervalMs <= 0) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    let pending = false;

    const run = () => {
      if (pending) return;
      let result: unknown;
      try {
        result = latest.current();
      } catch (error) {
        console.error("visible interval callback failed", error);
        return;
      }
      if (result && typeof (result as Promise<unknown>).then === "function") {
        pending = true;
        (result as Promise<unknown>).then(
          () => {
            pending = false;
          },
          (error: unknown) => {
            pending = false;
            console.error("visible interval callback failed", error);
          },
        );
      }
    };
    const start = () => {
      if (timer === null) timer = setInterval(run, intervalMs);
    };
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") {
        stop();
      } else {
        if (runWhenShown) run();
        stop();
        start();
      }
    };

    if (document.visibilityState !== "hidden") start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      stop();
    };
  }, [intervalMs, runWhenShown]);
}
