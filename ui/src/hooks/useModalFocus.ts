import { useEffect, useRef, useState, type RefObject } from "react";

// Open dialogs, newest last: only the one on top answers the keyboard.
const openDialogs: Array<{ current: (() => void) | null }> = [];

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(",");

/** The elements Tab may reach inside `root`, in document order: enabled, shown, not taken out of the order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest("[inert]"),
  );
}

/**
 * For a modal dialog while it is mounted: focus moves into it (to `initial`,
 * else the dialog itself) and stays there, Tab and Shift+Tab going round its
 * controls; Escape closes it; and when it goes, focus returns to whatever had
 * it before, if that is still on the page. With dialogs over dialogs, only the
 * top one does any of this. An Escape that a menu or list inside the dialog
 * has already taken (its default prevented) closes only that.
 */
export function useModalFocus(
  dialog: RefObject<HTMLElement | null>,
  /** Null for a dialog that only its own buttons may close. */
  close: (() => void) | null,
  initial?: RefObject<HTMLElement | null>,
) {
  const latestClose = useRef(close);
  latestClose.current = close;
  // Who had focus before the dialog rendered: a field of the dialog that
  // takes focus as it mounts must not count as the opener.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEffect(() => {
    const root = dialog.current;
    if (!root?.contains(document.activeElement)) (initial?.current ?? root)?.focus();
    openDialogs.push(latestClose);
    const onTop = () => openDialogs[openDialogs.length - 1] === latestClose;
    const onKeyDown = (event: KeyboardEvent) => {
      if (!onTop() || event.defaultPrevented) return;
      if (event.key === "Escape") {
        event.preventDefault();
        latestClose.current?.();
      } else if (event.key === "Tab" && dialog.current) {
        const root = dialog.current;
        const stops = tabbables(root);
        const at = document.activeElement;
        if (stops.length === 0) {
          event.preventDefault();
          root.focus();
          return;
        }
        const first = stops[0];
        const last = stops[stops.length - 1];
        const inside = at instanceof Node && root.contains(at);
        if (event.shiftKey && (!inside || at === first || at === root)) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && (!inside || at === last)) {
          event.preventDefault();
          first.focus();
        }
      }
    };
    // Focus that lands on the page behind (a click on the backdrop, a
    // script) is brought back into the dialog.
    const onFocusIn = (event: FocusEvent) => {
      const root = dialog.current;
      if (!root || !onTop() || !(event.target instanceof Node) || root.contains(event.target)) return;
      if (event.target instanceof Element && event.target.closest("[role=dialog]")) return;
      root.focus();
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(latestClose), 1);
      if (opener?.isConnected) opener.focus();
    };
  }, [dialog, initial, opener]);
}
