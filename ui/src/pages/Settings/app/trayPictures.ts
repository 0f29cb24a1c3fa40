// The tray pictures as the picker shows them: drawn in the browser from the
// same SVG sources the program renders its tray icons from, in the colours of
// a running core, so the preview is the icon the user will get.

import type { TrayIconStyle } from "../../../api/types";
import type { TextKey } from "../../../i18n/translate";

export interface TrayPicture {
  value: TrayIconStyle;
  label: TextKey;
}

/** The styles in the order the picker lists them. */
export const TRAY_PICTURES: ReadonlyArray<TrayPicture> = [
  { value: "badge", label: "settings.trayIconBadge" },
  { value: "saturn", label: "settings.trayIconSaturn" },
  { value: "saturn_classic", label: "settings.trayIconSaturnClassic" },
  { value: "mark", label: "settings.trayIconMark" },
  { value: "ghost", label: "settings.trayIconGhost" },
  { value: "ghost2", label: "settings.trayIconGhost2" },
  { value: "faceid", label: "settings.trayIconFaceid" },
  { value: "buddy", label: "settings.trayIconBuddy" },
  { value: "danger", label: "settings.trayIconDanger" },
  { value: "danger2", label: "settings.trayIconDanger2" },
];

// Body, second colour, marks and highlights of each style while the core runs;
// they fill the {{A}}..{{D}} slots of the sources, as tools/render-icons does.
const RUNNING_COLOURS: Record<TrayIconStyle, readonly [string, string, string, string]> = {
  badge: ["#1FAF7E", "#1FAF7E", "#FFFFFF", "#FFFFFF"],
  mark: ["#1FAF7E", "#1FAF7E", "#1FAF7E", "#1FAF7E"],
  ghost: ["#8B7CF6", "#8B7CF6", "#1D2133", "#FFFFFF"],
  buddy: ["#FFC53D", "#FFC53D", "#3B2A10", "#FF7D8E"],
  danger: ["#FFAE1F", "#FFAE1F", "#2B1E05", "#FFFFFF"],
  danger2: ["#E5484D", "#E5484D", "#FFFFFF", "#FFFFFF"],
  ghost2: ["#4CC2F5", "#FF6F91", "#15324A", "#FFFFFF"],
  faceid: ["#2BB5A7", "#2BB5A7", "#2BB5A7", "#2BB5A7"],
  saturn: ["#F2B34E", "#F6D89B", "#FFFFFF", "#FFF4DD"],
  saturn_classic: ["#6B8BFF", "#A8BAFF", "#F1F4FF", "#FFD95E"],
};

const sources = import.meta.glob<string>("../../../../../src/icons/art/*.svg", {
  query: "?raw",
  import: "default",
  eager: true,
});

function sourceOf(style: TrayIconStyle): string | undefined {
  const suffix = `/${style}.svg`;
  return Object.entries(sources).find(([path]) => path.endsWith(suffix))?.[1];
}

/** Fills the colour slots of a source. */
export function paintTraySource(source: string, colours: readonly string[]): string {
  return source.replace(/\{\{([A-D])\}\}/g, (_, slot: string) => colours[slot.charCodeAt(0) - 65]);
}

const urls = new Map<TrayIconStyle, string>();

/** A data address of the style's picture, or an empty text when its source is missing. */
export function trayPictureUrl(style: TrayIconStyle): string {
  let url = urls.get(style);
  if (url === undefined) {
    const source = sourceOf(style);
    url = source ? `data:image/svg+xml,${encodeURIComponent(paintTraySource(source, RUNNING_COLOURS[style]))}` : "";
    urls.set(style, url);
  }
  return url;
}
