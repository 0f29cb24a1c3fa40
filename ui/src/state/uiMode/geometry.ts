// Window geometry of the two UI modes, saved window sizes and the page zoom.

import { readStored } from "../storage";

export type UiMode = "simple" | "pro";

export interface Size {
  width: number;
  height: number;
}

export interface ModeGeometry {
  min: Size;
  default: Size;
  /** The size at which the page is drawn at zoom 1. */
  zoomReference: Size;
  storageKey: string;
}

export const MODE_GEOMETRY: Record<UiMode, ModeGeometry> = {
  pro: {
    min: { width: 960, height: 720 },
    default: { width: 960, height: 720 },
    zoomReference: { width: 960, height: 720 },
    storageKey: "brevanto.proWindowSize",
  },
  simple: {
    min: { width: 320, height: 480 },
    default: { width: 420, height: 720 },
    zoomReference: { width: 420, height: 720 },
    storageKey: "brevanto.simpleWindowSize",
  },
};

/** The stored mode, read forgivingly: blanks and case are ignored; anything else is pro. */
export function normalizeUiMode(value: unknown): UiMode {
  return typeof value === "string" && value.trim().toLowerCase() === "simple" ? "simple" : "pro";
}

export function readUiMode(): UiMode {
  return normalizeUiMode(readStored("brevanto.uiMode"));
}

/** A saved size must be JSON with finite numbers; it is rounded and raised to the mode's minimum. */
export function parseSavedSize(text: string | null, mode: UiMode): Size | null {
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const { width, height } = value as Record<string, unknown>;
  if (typeof width !== "number" || typeof height !== "number" || !Number.isFinite(width) || !Number.isFinite(height)) {
    return null;
  }
  const min = MODE_GEOMETRY[mode].min;
  return { width: Math.max(min.width, Math.round(width)), height: Math.max(min.height, Math.round(height)) };
}

export function readSavedSize(mode: UiMode): Size | null {
  return parseSavedSize(readStored(MODE_GEOMETRY[mode].storageKey), mode);
}

/** The size to open a mode at: the saved one unless it does not fit the monitor (logical pixels). */
export function wantedWindowSize(mode: UiMode, saved: Size | null, monitor: Size | null): Size {
  const fallback = MODE_GEOMETRY[mode].default;
  const wanted = saved ?? fallback;
  if (monitor && (wanted.width > monitor.width || wanted.height > monitor.height)) return fallback;
  return wanted;
}

/** The size to record after a resize: logical, rounded, at least the mode's minimum. */
export function recordedSize(mode: UiMode, physical: Size, devicePixelRatio: number): Size {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const min = MODE_GEOMETRY[mode].min;
  return {
    width: Math.max(min.width, Math.round(physical.width / ratio)),
    height: Math.max(min.height, Math.round(physical.height / ratio)),
  };
}

export interface PageZoom {
  /** 1, or a factor above 1.02 rounded to two decimals. */
  zoom: number;
  /** The window is noticeably larger than the mode's reference size. */
  scaled: boolean;
}

export function computePageZoom(logical: Size, reference: Size): PageZoom {
  const factor = Math.min(logical.width / reference.width, logical.height / reference.height);
  const zoom = factor > 1.02 ? Math.round(factor * 100) / 100 : 1;
  const scaled = logical.width > reference.width * 1.02 || logical.height > reference.height * 1.02;
  return { zoom, scaled };
}
