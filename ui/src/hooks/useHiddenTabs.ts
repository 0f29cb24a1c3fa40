import { useEffect, useState, type RefObject } from "react";

/**
 * Whether a scrolling row of tabs has tabs out of sight before or after what
 * it shows (a large font or a narrow window), kept up as it scrolls or
 * resizes; the tab that becomes active (`activeTab` finds it in the row)
 * scrolls into sight. `scroll` moves the row most of its width either way,
 * for the ‹ › signs beside it.
 */
export function useHiddenTabs(
  rowRef: RefObject<HTMLElement | null>,
  active: string,
  activeTab: (row: HTMLElement, active: string) => HTMLElement | null = (row, id) =>
    [...row.querySelectorAll<HTMLElement>("[data-tab-id]")].find((tab) => tab.dataset.tabId === id) ?? null,
) {
  const [hidden, setHidden] = useState({ before: false, after: false });
  useEffect(() => {
    const row = rowRef.current;
    if (!row) return;
    const measure = () => {
      const before = row.scrollLeft > 1;
      const after = row.scrollLeft + row.clientWidth < row.scrollWidth - 1;
      setHidden((current) => (current.before === before && current.after === after ? current : { before, after }));
    };
    measure();
    row.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(row);
    for (const child of row.children) observer?.observe(child);
    return () => {
      row.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [rowRef]);
  useEffect(() => {
    const row = rowRef.current;
    const tab = row ? activeTab(row, active) : null;
    tab?.scrollIntoView?.({ block: "nearest", inline: "center" });
    // activeTab is how to find the tab, not a reason to scroll again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowRef, active]);
  const scroll = (direction: 1 | -1) => {
    const row = rowRef.current;
    row?.scrollBy({ left: direction * row.clientWidth * 0.8, behavior: "smooth" });
  };
  return { hidden, scroll };
}
