// The application window, as the shell needs it: maximised state, inner size,
// current monitor, size limits and resize notifications. Loaded when the UI
// first sizes or measures the window.

import { windowOp } from "./bridge";
import { devicePixelRatio, type Size } from "./dpi";

export interface Monitor {
  name: string;
  /** Physical pixels. */
  position: { x: number; y: number };
  /** Physical pixels. */
  size: Size;
  scaleFactor: number;
}

export function isMaximized(): Promise<boolean> {
  return windowOp<boolean>("is_maximized");
}

/**
 * The inner size in physical pixels. The page fills the window, so the page's
 * own viewport measures it; no round trip is needed.
 */
export function innerSize(): Size {
  const ratio = devicePixelRatio();
  return { width: Math.round(window.innerWidth * ratio), height: Math.round(window.innerHeight * ratio) };
}

export function currentMonitor(): Promise<Monitor | null> {
  return windowOp<Monitor | null>("current_monitor");
}

/** The bridge takes a size as exactly {"width", "height"}, logical pixels. */
function sizeArgs(size: Size): Record<string, unknown> {
  return { width: size.width, height: size.height };
}

/** Logical pixels; null clears the limit. */
export function setMinSize(size: Size | null): Promise<null> {
  return windowOp<null>("set_min_size", size && sizeArgs(size));
}

export function setMaxSize(size: Size | null): Promise<null> {
  return windowOp<null>("set_max_size", size && sizeArgs(size));
}

export function setResizable(resizable: boolean): Promise<null> {
  return windowOp<null>("set_resizable", { resizable });
}

/** Logical pixels. */
export function setSize(size: Size): Promise<null> {
  return windowOp<null>("set_size", sizeArgs(size));
}

/** Calls the handler with the inner size in physical pixels after every resize. */
export function onResized(handler: (physical: Size) => void): () => void {
  const listener = () => handler(innerSize());
  window.addEventListener("resize", listener);
  return () => window.removeEventListener("resize", listener);
}
