import { useEffect } from "react";
import { computePageZoom, MODE_GEOMETRY, type UiMode } from "../state/uiMode/geometry";
import { applyPageZoom, clearPageZoom } from "../state/uiMode/zoom";

/** Zooms the page to fill a window larger than the mode's reference size. */
export function usePageZoom(mode: UiMode): void {
  useEffect(() => {
    let gone = false;
    let release: (() => void) | null = null;
    const reference = MODE_GEOMETRY[mode].zoomReference;
    Promise.all([import("../api/window"), import("../api/dpi")])
      .then(([win, dpi]) => {
        if (gone) return;
        const update = (physical: { width: number; height: number }) => {
          const ratio = dpi.devicePixelRatio();
          applyPageZoom(computePageZoom({ width: physical.width / ratio, height: physical.height / ratio }, reference));
        };
        update(win.innerSize());
        release = win.onResized(update);
      })
      .catch(() => {
        /* without the window module the page stays at zoom 1 */
      });
    return () => {
      gone = true;
      release?.();
      clearPageZoom();
    };
  }, [mode]);
}
