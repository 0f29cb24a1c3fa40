// The page zoom applied to the root element, and when it last changed.

import type { PageZoom } from "./geometry";

export const ZOOM_SETTLE_MS = 240;

let lastChange = Number.NEGATIVE_INFINITY;
let settleTimer: ReturnType<typeof setTimeout> | null = null;

/** True within 240 ms of the last zoom change, while text fitting should wait. */
export function zoomChangedRecently(): boolean {
  return performance.now() - lastChange < ZOOM_SETTLE_MS;
}

function currentZoom(root: HTMLElement): string {
  return root.style.getPropertyValue("zoom");
}

/** Applies a zoom; does nothing when neither the zoom nor the scaled mark would change. */
export function applyPageZoom(next: PageZoom, root: HTMLElement = document.documentElement): void {
  const zoomText = next.zoom === 1 ? "" : String(next.zoom);
  const before = currentZoom(root);
  const wasScaled = root.getAttribute("data-ui-scaled") === "1";
  if (before === zoomText && wasScaled === next.scaled) return;

  if (before === "" && zoomText !== "") {
    // The first zoom must not animate from 1: switch transitions off for this change.
    const transition = root.style.transition;
    root.style.transition = "none";
    setZoom(root, zoomText);
    void root.offsetHeight;
    root.style.transition = transition;
  } else {
    setZoom(root, zoomText);
  }
  if (next.scaled) root.setAttribute("data-ui-scaled", "1");
  else root.removeAttribute("data-ui-scaled");

  lastChange = performance.now();
  if (settleTimer !== null) clearTimeout(settleTimer);
  // Measuring components lay themselves out again once the zoom has settled.
  settleTimer = setTimeout(() => {
    settleTimer = null;
    window.dispatchEvent(new Event("resize"));
  }, ZOOM_SETTLE_MS);
}

// The zoom is also given to the style sheets as --page-zoom: under a zoomed
// root, vh and vw count the window's pixels and are then zoomed again, so
// sizes taken from the window divide by it (--win-h and --win-w).
function setZoom(root: HTMLElement, zoomText: string): void {
  if (zoomText) {
    root.style.setProperty("zoom", zoomText);
    root.style.setProperty("--page-zoom", zoomText);
  } else {
    root.style.removeProperty("zoom");
    root.style.removeProperty("--page-zoom");
  }
}

export function clearPageZoom(root: HTMLElement = document.documentElement): void {
  root.style.removeProperty("zoom");
  root.style.removeProperty("--page-zoom");
  root.removeAttribute("data-ui-scaled");
}
