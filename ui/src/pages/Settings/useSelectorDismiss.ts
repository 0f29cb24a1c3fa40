import { useEffect, useRef } from "react";

/**
 * While `open`, a press outside every element matching `selector` (seen in
 * the capturing phase) or the Escape key calls `close`: for row menus, where
 * each row holds its own menu element.
 */
export function useSelectorDismiss(open: boolean, selector: string, close: () => void) {
  const latestClose = useRef(close);
  latestClose.current = close;
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (!target?.closest?.(selector)) latestClose.current();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") latestClose.current();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open, selector]);
}
