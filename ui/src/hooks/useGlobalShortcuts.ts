import { useEffect, useRef } from "react";

export function isApplePlatform(userAgent: string = navigator.userAgent): boolean {
  return /Mac|iPhone|iPad/i.test(userAgent);
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

/**
 * Ctrl (Command on Apple platforms) shortcuts, outside text fields. The table
 * maps a key (",", "r", a digit) to its action; "R" counts as "r". Handled
 * keys lose their default action.
 */
export function useGlobalShortcuts(table: Record<string, () => void>): void {
  const latest = useRef(table);
  latest.current = table;

  useEffect(() => {
    const apple = isApplePlatform();
    const onKeyDown = (event: KeyboardEvent) => {
      const modifier = apple ? event.metaKey : event.ctrlKey;
      if (!modifier || event.altKey) return;
      if (isEditable(event.target) || isEditable(document.activeElement)) return;
      const key = event.key === "R" ? "r" : event.key;
      const action = latest.current[key];
      if (!action) return;
      event.preventDefault();
      action();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
