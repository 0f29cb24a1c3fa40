import { useCallback, useEffect, useState } from "react";
import { flushSync } from "react-dom";
import { cssBox, layoutScale } from "../lib/layoutScale";

export interface VirtualRangeInput {
  itemCount: number;
  /** Pixel height of one row. */
  itemSize: number;
  itemsPerRow?: number;
  enabled?: boolean;
  /** Rows rendered beyond the visible part on each side. */
  overscanRows?: number;
  /** How the scrolling ancestor is found. */
  scrollerSelector?: string;
}

export interface VirtualRange {
  containerRef: (element: HTMLElement | null) => void;
  start: number;
  /** Exclusive. */
  end: number;
  paddingTop: number;
  paddingBottom: number;
}

export interface RowWindow {
  first: number;
  end: number;
}

interface Box {
  top: number;
  bottom: number;
  height: number;
}

/** The rows that cover the scroller's visible band of the container, with overscan. */
export function measureRows(container: Box, scroller: Box, itemSize: number, rowCount: number, overscan: number): RowWindow {
  const hiddenAbove = Math.max(0, scroller.top - container.top);
  const visibleBottom = Math.max(hiddenAbove, Math.min(container.height, scroller.bottom - container.top));
  return {
    first: Math.max(0, Math.floor(hiddenAbove / itemSize) - overscan),
    end: Math.min(rowCount, Math.ceil(visibleBottom / itemSize) + overscan),
  };
}

/** The items and spacers to render for a row window (none: every item). */
export function rangeFor(
  rows: RowWindow | null,
  itemCount: number,
  itemSize: number,
  itemsPerRow: number,
): Omit<VirtualRange, "containerRef"> {
  if (!rows) return { start: 0, end: itemCount, paddingTop: 0, paddingBottom: 0 };
  const rowCount = Math.ceil(itemCount / itemsPerRow);
  const first = Math.min(rows.first, rowCount);
  const endRow = Math.min(Math.max(rows.end, first), rowCount);
  return {
    start: first * itemsPerRow,
    end: Math.min(itemCount, endRow * itemsPerRow),
    paddingTop: first * itemSize,
    paddingBottom: Math.max(0, (rowCount - endRow) * itemSize),
  };
}

function firstScreen(itemSize: number, rowCount: number, overscan: number): RowWindow | null {
  if (itemSize <= 0 || typeof window === "undefined") return null;
  return { first: 0, end: Math.min(rowCount, Math.ceil(window.innerHeight / itemSize) + overscan) };
}

/**
 * Windowing for long lists: only the rows near the visible part of the
 * scrolling ancestor are rendered, with spacers for the rest.
 */
export function useVirtualRange({
  itemCount,
  itemSize,
  itemsPerRow = 1,
  enabled = true,
  overscanRows = 6,
  scrollerSelector = ".main",
}: VirtualRangeInput): VirtualRange {
  const [container, setContainer] = useState<HTMLElement | null>(null);
  // Nothing measured yet (null), every row (no scrolling ancestor), or a window.
  const [rows, setRows] = useState<RowWindow | "all" | null>(null);
  const perRow = Math.max(1, Math.floor(itemsPerRow));
  const rowCount = Math.ceil(itemCount / perRow);

  useEffect(() => {
    if (!enabled || !container) {
      setRows(null);
      return;
    }
    const scroller = container.closest<HTMLElement>(scrollerSelector);
    if (!scroller || itemSize <= 0) {
      setRows("all");
      return;
    }
    // The rows now in view; the same window object while they stay the same,
    // so that scrolling within a row renders nothing.
    // Boxes are read in the page's own pixels, the unit of the item size and
    // the spacers: in a zoomed page the viewport's pixels are larger.
    const update = (current: RowWindow | "all" | null) => {
      const scale = layoutScale(scroller);
      const next = measureRows(cssBox(container, scale), cssBox(scroller, scale), itemSize, rowCount, overscanRows);
      return current && current !== "all" && current.first === next.first && current.end === next.end ? current : next;
    };
    let frame: number | null = null;
    const measure = () => {
      frame = null;
      // Render inside this frame so the rows never lag behind the scroll position.
      flushSync(() => setRows(update));
    };
    const request = () => {
      if (frame === null) frame = requestAnimationFrame(measure);
    };
    setRows(update);
    scroller.addEventListener("scroll", request, { passive: true });
    window.addEventListener("resize", request);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(request);
    observer?.observe(scroller);
    observer?.observe(container);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      observer?.disconnect();
      scroller.removeEventListener("scroll", request);
      window.removeEventListener("resize", request);
    };
  }, [container, enabled, itemSize, overscanRows, scrollerSelector, rowCount]);

  const containerRef = useCallback((element: HTMLElement | null) => setContainer(element), []);
  // Until the first measurement, a screenful from the top: a long list never
  // mounts all its rows just to be cut down a moment later.
  const shown = rows === "all" ? null : (rows ?? firstScreen(itemSize, rowCount, overscanRows));
  return { containerRef, ...rangeFor(enabled ? shown : null, itemCount, itemSize, perRow) };
}
