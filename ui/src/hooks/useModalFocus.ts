import { useEffect, useRef, useState, type RefObject } from "react";

interface OpenDialog {
  close: { current: (() => void) | null };
  root: RefObject<HTMLElement | null>;
  /** Where focus goes back to when this dialog closes. */
  returnTo: HTMLElement[];
}

// Open dialogs, newest last: only the one on top answers the keyboard.
const openDialogs: OpenDialog[] = [];

/**
 * The button that opened the menu `element` lies in: the button just before
 * the outermost menu, or before the element that holds it. Null outside menus.
 */
function menuTrigger(element: Element): HTMLElement | null {
  let menu = element.closest<HTMLElement>("[role=menu]");
  if (!menu) return null;
  for (let outer = menu.parentElement?.closest<HTMLElement>("[role=menu]"); outer; outer = outer.parentElement?.closest<HTMLElement>("[role=menu]")) {
    menu = outer;
  }
  for (const from of [menu, menu.parentElement]) {
    for (let at = from?.previousElementSibling; at; at = at.previousElementSibling) {
      if (at instanceof HTMLButtonElement) return at;
    }
  }
  return null;
}

// The element that last took focus, and the button of the menu it lay in
// (read while the menu is still on the page). A dialog opened from a menu
// item, or after the button that asked for it turned busy, finds focus
// already gone to the page body: this says where it was.
let lastFocus: { element: HTMLElement; trigger: HTMLElement | null } | null = null;
if (typeof document !== "undefined") {
  document.addEventListener(
    "focusin",
    (event) => {
      if (event.target instanceof HTMLElement) lastFocus = { element: event.target, trigger: menuTrigger(event.target) };
    },
    true,
  );
}

/**
 * Where focus goes back to when a dialog that opens now closes, best first:
 * the element that has focus (or had it until it went away or was disabled),
 * then the button of the menu it lay in, then (for focus inside another
 * dialog) where that dialog returns focus.
 */
function returnTargets(): HTMLElement[] {
  const active = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  const lost = lastFocus && (!lastFocus.element.isConnected || lastFocus.element.matches(":disabled")) ? lastFocus.element : null;
  const from = active ?? lost;
  if (!from) return [];
  const trigger = lastFocus?.element === from ? lastFocus.trigger : menuTrigger(from);
  const targets = trigger ? [from, trigger] : [from];
  // Opened from inside a dialog that may go as this one comes (one error
  // dialog taking another's place): then back to where that one would have gone.
  const holder = openDialogs.find((open) => open.root.current?.contains(from));
  return holder ? [...targets, ...holder.returnTo] : targets;
}

/** Focuses the first target still on the page that takes focus; true when one did. */
function focusFirst(targets: HTMLElement[]): boolean {
  for (const target of targets) {
    if (!target.isConnected) continue;
    target.focus();
    if (document.activeElement === target) return true;
  }
  return false;
}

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
 * it before if that is still on the page, else to the button of the menu the
 * dialog was opened from, else into the dialog below. With dialogs over
 * dialogs, only the top one does any of this. An Escape that a menu or list
 * inside the dialog has already taken (its default prevented) closes only that.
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
  const [returnTo] = useState(returnTargets);
  useEffect(() => {
    const root = dialog.current;
    if (!root?.contains(document.activeElement)) (initial?.current ?? root)?.focus();
    const entry: OpenDialog = { close: latestClose, root: dialog, returnTo };
    openDialogs.push(entry);
    const onTop = () => openDialogs[openDialogs.length - 1] === entry;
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
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      if (focusFirst(returnTo)) return;
      // Nothing left to go back to: into the dialog that is on top now.
      const below = openDialogs[openDialogs.length - 1]?.root.current;
      if (below && !below.contains(document.activeElement)) below.focus();
    };
  }, [dialog, initial, returnTo]);
}
