import { useLayoutEffect, useRef, useState, type CSSProperties } from "react";

/**
 * Places the sliding indicator under the active tab of a tab row: hidden
 * until first placed, then moved by a translation and sized to the tab.
 */
export function useTabIndicator(activeId: string, followRowSize: boolean) {
  const rowRef = useRef<HTMLDivElement | null>(null);
  const [style, setStyle] = useState<CSSProperties>({ opacity: 0 });

  useLayoutEffect(() => {
    const row = rowRef.current;
    if (!row) return;
    const place = () => {
      const tab = Array.from(row.querySelectorAll<HTMLElement>("[data-tab-id]")).find((el) => el.dataset.tabId === activeId);
      if (!tab) return;
      setStyle({ transform: `translateX(${tab.offsetLeft}px)`, width: `${tab.offsetWidth}px`, opacity: 1 });
    };
    place();
    if (!followRowSize || typeof ResizeObserver === "undefined") return;
    // The row and every tab: a tab's width changes on its own when the
    // labels' font arrives or the type steps down at a narrow width.
    const observer = new ResizeObserver(place);
    observer.observe(row);
    for (const tab of row.querySelectorAll<HTMLElement>("[data-tab-id]")) observer.observe(tab);
    return () => observer.disconnect();
  }, [activeId, followRowSize]);

  return { rowRef, indicatorStyle: style };
}
