// Drag to reorder the rule-set list: a press becomes a drag after 5 px, a
// copy of the item follows the pointer, a gap opens where it would land, the
// list scrolls near its edges, and the new order is reported once on drop.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { layoutScale } from "../lib/layoutScale";

export interface DragState {
  id: string;
  insertIndex: number;
  height: number;
}

const START_DISTANCE_SQ = 25;
const FOLLOW = 0.35;
const EDGE_PX = 28;
const MAX_SCROLL_PX = 13;
const CLICK_SWALLOW_MS = 250;
const SLIDE = "transform 200ms cubic-bezier(0.2, 0, 0, 1)";
const SLIDE_CLEANUP_MS = 260;

const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

interface Press {
  id: string;
  pointerId: number;
  x: number;
  y: number;
}

interface Drag extends Press {
  startIds: string[];
  list: HTMLElement;
  host: HTMLElement;
  /** Viewport pixels per CSS pixel: the page's zoom, for the floating copy's style. */
  scale: number;
  /** Offsets below are in viewport pixels, like the pointer's. */
  dx: number;
  dy: number;
  targetDx: number;
  targetDy: number;
  pointerY: number;
  height: number;
  insertIndex: number;
  frame: number;
}

/**
 * An item's top inside its list (from the list's padding edge), taken from
 * the layout: neither a running slide (a transform) nor the list's scroll
 * position changes it. The list is positioned, so the items' offsets lead to it.
 */
function topInList(element: HTMLElement, list: HTMLElement | null): number {
  let top = 0;
  let at: HTMLElement | null = element;
  while (at && at !== list) {
    top += at.offsetTop;
    at = at.offsetParent as HTMLElement | null;
  }
  return top;
}

/**
 * Where a drop at the pointer's height would put the dragged item among the
 * others: before the first whose middle lies below the pointer. Both are
 * compared in the list's layout, so slides under way and the page's zoom do
 * not move the answer.
 */
function insertIndexAt(list: HTMLElement, draggedId: string, pointerY: number): number {
  const pointer = (pointerY - list.getBoundingClientRect().top) / layoutScale(list) - list.clientTop + list.scrollTop;
  const others = [...list.querySelectorAll<HTMLElement>("[data-ruleset-id]")].filter((el) => el.dataset.rulesetId !== draggedId);
  const index = others.findIndex((el) => topInList(el, list) + el.offsetHeight / 2 > pointer);
  return index < 0 ? others.length : index;
}

/** The records with the one of `id` moved to `insertIndex` among the others. */
export function moveToIndex<T extends { id: string }>(items: ReadonlyArray<T>, id: string, insertIndex: number): T[] {
  const moved = items.find((item) => item.id === id);
  if (!moved) return [...items];
  const rest = items.filter((item) => item.id !== id);
  rest.splice(Math.max(0, Math.min(insertIndex, rest.length)), 0, moved);
  return rest;
}

export function useRuleSetDrag<T extends { id: string }>({
  items,
  onReorder,
}: {
  items: ReadonlyArray<T>;
  onReorder: (next: T[], startIds: string[]) => void;
}) {
  const [drag, setDrag] = useState<DragState | null>(null);
  const press = useRef<Press | null>(null);
  const active = useRef<Drag | null>(null);
  const latest = useRef({ items, onReorder });
  latest.current = { items, onReorder };
  const listeners = useRef<(() => void) | null>(null);

  const endDrag = useCallback(() => {
    const d = active.current;
    active.current = null;
    press.current = null;
    if (d) cancelAnimationFrame(d.frame);
    document.body.classList.remove("ruleset-dragging");
    listeners.current?.();
    listeners.current = null;
    setDrag(null);
    return d;
  }, []);

  const cancel = useCallback(() => {
    const d = endDrag();
    if (!d) return;
    if (reducedMotion()) {
      d.host.remove();
      return;
    }
    const fade = d.host.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 100, easing: "ease-out" });
    fade.onfinish = fade.oncancel = () => d.host.remove();
  }, [endDrag]);

  const tick = useCallback(() => {
    const d = active.current;
    if (!d) return;
    if (reducedMotion()) {
      d.dx = d.targetDx;
      d.dy = d.targetDy;
    } else {
      d.dx += (d.targetDx - d.dx) * FOLLOW;
      d.dy += (d.targetDy - d.dy) * FOLLOW;
    }
    d.host.style.transform = `translate(${d.dx / d.scale}px, ${d.dy / d.scale}px)`;
    const box = d.list.getBoundingClientRect();
    const clamp = (f: number) => Math.min(1, Math.max(0.25, f));
    if (d.pointerY < box.top + EDGE_PX) {
      d.list.scrollTop -= Math.round(MAX_SCROLL_PX * clamp((box.top + EDGE_PX - d.pointerY) / EDGE_PX));
    } else if (d.pointerY > box.bottom - EDGE_PX) {
      d.list.scrollTop += Math.round(MAX_SCROLL_PX * clamp((d.pointerY - (box.bottom - EDGE_PX)) / EDGE_PX));
    }
    const index = insertIndexAt(d.list, d.id, d.pointerY);
    if (index !== d.insertIndex) {
      d.insertIndex = index;
      setDrag({ id: d.id, insertIndex: index, height: d.height });
    }
    d.frame = requestAnimationFrame(tick);
  }, []);

  const start = useCallback(
    (p: Press) => {
      const el = document.querySelector<HTMLElement>(`[data-ruleset-id="${CSS.escape(p.id)}"]`);
      const list = el?.closest<HTMLElement>(".ruleset-list");
      const index = latest.current.items.findIndex((item) => item.id === p.id);
      if (!el || !list || index < 0) {
        press.current = null;
        return;
      }
      const rect = el.getBoundingClientRect();
      const scale = layoutScale(list);
      const host = document.createElement("div");
      host.className = ["ruleset-drag-host", ...[...list.classList].filter((c) => c !== "card")].join(" ");
      Object.assign(host.style, {
        position: "fixed",
        left: `${rect.left / scale}px`,
        top: `${rect.top / scale}px`,
        width: `${rect.width / scale}px`,
        zIndex: "1000",
        margin: "0",
        padding: "0",
        border: "none",
        background: "none",
        boxShadow: "none",
        overflow: "visible",
        maxHeight: "none",
        pointerEvents: "none",
      });
      const preview = el.cloneNode(true) as HTMLElement;
      preview.querySelectorAll(".rule-menu-pop").forEach((pop) => pop.remove());
      preview.removeAttribute("data-ruleset-id");
      preview.classList.add("ruleset-drag-preview");
      preview.style.pointerEvents = "none";
      host.appendChild(preview);
      document.body.appendChild(host);
      requestAnimationFrame(() => preview.classList.add("lifted"));
      document.body.classList.add("ruleset-dragging");
      window.getSelection()?.removeAllRanges();
      active.current = {
        ...p,
        startIds: latest.current.items.map((item) => item.id),
        list,
        host,
        scale,
        dx: 0,
        dy: 0,
        targetDx: 0,
        targetDy: 0,
        pointerY: p.y,
        height: el.offsetHeight,
        insertIndex: index,
        frame: requestAnimationFrame(tick),
      };
      setDrag({ id: p.id, insertIndex: index, height: el.offsetHeight });
    },
    [tick],
  );

  const drop = useCallback(() => {
    const d = endDrag();
    if (!d) return;
    const { items: current, onReorder: report } = latest.current;
    if (!current.some((item) => item.id === d.id)) {
      d.host.remove();
      return;
    }
    // Eats the click this release may produce, but never one of a new press:
    // when the browser makes no click for the drop, the next real click
    // (a switch pressed right after the drop) must still land.
    const stopSwallowing = () => {
      window.removeEventListener("click", swallow, true);
      window.removeEventListener("mousedown", stopSwallowing, true);
    };
    const swallow = (event: MouseEvent) => {
      event.preventDefault();
      event.stopPropagation();
      stopSwallowing();
    };
    window.addEventListener("click", swallow, true);
    window.addEventListener("mousedown", stopSwallowing, true);
    setTimeout(stopSwallowing, CLICK_SWALLOW_MS);
    report(moveToIndex(current, d.id, d.insertIndex), d.startIds);
    if (reducedMotion()) {
      d.host.remove();
      return;
    }
    requestAnimationFrame(() => {
      const el = document.querySelector<HTMLElement>(`[data-ruleset-id="${CSS.escape(d.id)}"]`);
      const preview = d.host.firstElementChild as HTMLElement | null;
      if (!el || !preview) {
        d.host.remove();
        return;
      }
      const rect = el.getBoundingClientRect();
      const hostRect = d.host.getBoundingClientRect();
      const e = (rect.left - (hostRect.left - d.dx) - d.dx) / d.scale;
      const p = (rect.top - (hostRect.top - d.dy) - d.dy) / d.scale;
      const settle = preview.animate(
        [
          { transform: "translate(0, 0)", opacity: 1 },
          { transform: `translate(${e}px, ${p}px) scale(1)`, opacity: 1, offset: 0.7 },
          { transform: `translate(${e}px, ${p}px) scale(1)`, opacity: 0 },
        ],
        { duration: 170, easing: "cubic-bezier(0.2, 0, 0, 1)" },
      );
      settle.onfinish = settle.oncancel = () => d.host.remove();
    });
  }, [endDrag]);

  const onItemPointerDown = useCallback(
    (id: string, event: ReactPointerEvent<HTMLElement>) => {
      if (event.button !== 0 || press.current || active.current) return;
      const target = event.target as HTMLElement;
      if (event.pointerType === "touch" && !target.closest(".ruleset-drag")) return;
      if (target.closest("button, a, input, select, textarea, [data-ruleset-menu]")) return;
      event.preventDefault();
      press.current = { id, pointerId: event.pointerId, x: event.clientX, y: event.clientY };

      const onMove = (e: PointerEvent) => {
        const p = press.current;
        if (!p || e.pointerId !== p.pointerId) return;
        const d = active.current;
        if (!d) {
          const dx = e.clientX - p.x;
          const dy = e.clientY - p.y;
          if (dx * dx + dy * dy >= START_DISTANCE_SQ) start(p);
          return;
        }
        e.preventDefault();
        d.targetDx = e.clientX - d.x;
        d.targetDy = e.clientY - d.y;
        d.pointerY = e.clientY;
      };
      const onUp = (e: PointerEvent) => {
        if (!press.current || e.pointerId !== press.current.pointerId) return;
        if (active.current) drop();
        else endDrag();
      };
      const onCancel = (e: PointerEvent) => {
        if (!press.current || e.pointerId !== press.current.pointerId) return;
        if (active.current) cancel();
        else endDrag();
      };
      const onKey = (e: KeyboardEvent) => {
        if (e.key === "Escape" && active.current) cancel();
      };
      const onBlur = () => active.current && cancel();
      window.addEventListener("pointermove", onMove);
      window.addEventListener("pointerup", onUp);
      window.addEventListener("pointercancel", onCancel);
      window.addEventListener("keydown", onKey);
      window.addEventListener("blur", onBlur);
      listeners.current = () => {
        window.removeEventListener("pointermove", onMove);
        window.removeEventListener("pointerup", onUp);
        window.removeEventListener("pointercancel", onCancel);
        window.removeEventListener("keydown", onKey);
        window.removeEventListener("blur", onBlur);
      };
    },
    [start, drop, cancel, endDrag],
  );

  useEffect(() => () => cancel(), [cancel]);

  // The other items slide into their new places while a drag runs and just
  // after it ends; their layout tops are read after every render, never the
  // boxes on screen, which still carry the slides under way.
  const tops = useRef(new Map<string, number>());
  const wasDragging = useRef(false);
  useLayoutEffect(() => {
    const animate = (drag !== null || wasDragging.current) && !reducedMotion();
    wasDragging.current = drag !== null;
    const next = new Map<string, number>();
    for (const el of document.querySelectorAll<HTMLElement>("[data-ruleset-id]")) {
      if (el.offsetHeight === 0) continue;
      const id = el.dataset.rulesetId ?? "";
      const top = topInList(el, el.closest<HTMLElement>(".ruleset-list"));
      const previous = tops.current.get(id);
      if (animate && previous !== undefined && previous !== top) {
        el.style.transition = "none";
        el.style.transform = `translateY(${previous - top}px)`;
        void el.offsetHeight;
        el.style.transition = SLIDE;
        el.style.transform = "";
        const clear = () => {
          el.style.transition = "";
          el.style.transform = "";
          el.removeEventListener("transitionend", clear);
        };
        el.addEventListener("transitionend", clear);
        setTimeout(clear, SLIDE_CLEANUP_MS);
      }
      next.set(id, top);
    }
    tops.current = next;
  });

  return { drag, onItemPointerDown };
}
