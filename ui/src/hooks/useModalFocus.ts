import { useEffect, useRef, type RefObject } from "react";

// Open dialogs, newest last: Escape closes only the one on top.
const openDialogs: Array<{ current: () => void }> = [];

/**
 * For a modal dialog while it is mounted: focus moves into it (to `initial`,
 * else the dialog itself), Escape closes it, and when it goes focus returns
 * to whatever had it before, if that is still on the page.
 */
export function useModalFocus(
  dialog: RefObject<HTMLElement | null>,
  close: () => void,
  initial?: RefObject<HTMLElement | null>,
) {
  const latestClose = useRef(close);
  latestClose.current = close;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (initial?.current ?? dialog.current)?.focus();
    openDialogs.push(latestClose);
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || openDialogs[openDialogs.length - 1] !== latestClose) return;
      event.preventDefault();
      latestClose.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      openDialogs.splice(openDialogs.indexOf(latestClose), 1);
      if (opener?.isConnected) opener.focus();
    };
  }, [dialog, initial]);
}
