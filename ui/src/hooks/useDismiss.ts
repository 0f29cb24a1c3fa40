import { useCallback, useEffect, useRef, type RefObject } from "react";

/**
 * While `open`, a press on anything `isInside` rejects (seen in the
 * capturing phase) or the Escape key calls `close`.
 */
function useDismissOutside(open: boolean, isInside: (target: EventTarget | null) => boolean, close: () => void) {
  // The newest `close`, so that listeners set when the popover opened never
  // call one from an older render.
  const latestClose = useRef(close);
  latestClose.current = close;
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!isInside(event.target)) latestClose.current();
    };
    // Seen before a dialog's own keys, and marked as taken: the Escape that
    // closes a list inside a dialog leaves the dialog open.
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      latestClose.current();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown, true);
    };
  }, [open, isInside]);
}

/**
 * While `open`, a press outside `root` or the Escape key calls `close`:
 * how every popover and menu of the app lets go.
 */
export function useDismiss(open: boolean, root: RefObject<HTMLElement | null>, close: () => void) {
  const isInside = useCallback((target: EventTarget | null) => !root.current || root.current.contains(target as Node), [root]);
  useDismissOutside(open, isInside, close);
}

/**
 * The same for row menus, where each row holds its own menu element: a press
 * outside every element matching `selector` closes.
 */
export function useSelectorDismiss(open: boolean, selector: string, close: () => void) {
  const isInside = useCallback((target: EventTarget | null) => Boolean((target as Element | null)?.closest?.(selector)), [selector]);
  useDismissOutside(open, isInside, close);
}
