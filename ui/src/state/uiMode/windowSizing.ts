// Fits the desktop window to a UI mode. The window module loads on first use.

import { MODE_GEOMETRY, readSavedSize, wantedWindowSize, type UiMode } from "./geometry";

/** Sets the limits and the size of the window for a mode; any failure ends it silently. */
export async function sizeWindowForMode(mode: UiMode): Promise<void> {
  try {
    const win = await import("../../api/window");
    const { toLogical } = await import("../../api/dpi");
    const geometry = MODE_GEOMETRY[mode];
    await win.setMinSize(geometry.min);
    await win.setMaxSize(null);
    await win.setResizable(true);
    const monitor = await win.currentMonitor();
    const logicalMonitor = monitor ? toLogical(monitor.size, monitor.scaleFactor) : null;
    await win.setSize(wantedWindowSize(mode, readSavedSize(mode), logicalMonitor));
  } catch {
    /* the window keeps its size; the page still fits itself by zoom */
  }
}
