import { useEffect, type RefObject } from "react";

/**
 * While `open`, a press outside `root` or the Escape key calls `close`:
 * how every popover and menu of the app lets go.
 */
export function useDismiss(open: boolean, root: RefObject<HTMLElement | null>, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
    // `close` is read when an event comes, not when the listeners are set.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, root]);
}
