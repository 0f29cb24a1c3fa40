// Accent presets and the colour arithmetic behind the accent and glow
// properties of the style sheets.

export type Theme = "day" | "aerospace";

export interface AccentEntry {
  id: string;
  name: string;
  aerospace: string;
  day: string;
}

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export const accentPresets: readonly AccentEntry[] = [
  { id: "green", name: "薄荷", aerospace: "#55c89a", day: "#1f9a72" },
  { id: "blue", name: "天蓝", aerospace: "#6bb6e8", day: "#2e86c8" },
  { id: "purple", name: "香芋", aerospace: "#b19cd9", day: "#8e5bb8" },
  { id: "pink", name: "蜜桃", aerospace: "#f4a6b8", day: "#d65a7e" },
  { id: "orange", name: "奶橙", aerospace: "#f5b97a", day: "#d88a3d" },
  { id: "cyan", name: "湖蓝", aerospace: "#7ad7d7", day: "#2fa9a9" },
];

const CUSTOM_PATTERN = /^#[0-9a-fA-F]{6}$/;

export function isCustomAccent(value: unknown): value is string {
  return typeof value === "string" && CUSTOM_PATTERN.test(value.trim());
}

export function resolveAccent(value: unknown): AccentEntry {
  if (isCustomAccent(value)) {
    const hex = value.trim().toLowerCase();
    return { id: hex, name: "Custom", aerospace: hex, day: hex };
  }
  return accentPresets.find((preset) => preset.id === value) ?? accentPresets[0];
}

export function parseHexRgb(text: string): Rgb | null {
  const match = /^#?([0-9a-fA-F]{6})$/.exec(text.trim());
  if (!match) return null;
  const n = Number.parseInt(match[1], 16);
  return { r: (n >> 16) & 0xff, g: (n >> 8) & 0xff, b: n & 0xff };
}

function channel(value: number): number {
  return Math.min(255, Math.max(0, Math.round(value)));
}

export function rgbToHex(r: number, g: number, b: number): string {
  return `#${[r, g, b].map((value) => channel(value).toString(16).padStart(2, "0")).join("")}`;
}

/** Hue in degrees [0, 360), saturation and value in [0, 1]. */
export function rgbToHsv(r: number, g: number, b: number): { h: number; s: number; v: number } {
  const rn = r / 255;
  const gn = g / 255;
  const bn = b / 255;
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const delta = max - min;
  let h = 0;
  if (delta > 0) {
    if (max === rn) h = 60 * (((gn - bn) / delta) % 6);
    else if (max === gn) h = 60 * ((bn - rn) / delta + 2);
    else h = 60 * ((rn - gn) / delta + 4);
  }
  if (h < 0) h += 360;
  return { h, s: max === 0 ? 0 : delta / max, v: max };
}

export function hsvToRgb(h: number, s: number, v: number): Rgb {
  const hue = ((h % 360) + 360) % 360;
  const c = v * s;
  const x = c * (1 - Math.abs(((hue / 60) % 2) - 1));
  const m = v - c;
  const [r, g, b] =
    hue < 60 ? [c, x, 0] : hue < 120 ? [x, c, 0] : hue < 180 ? [0, c, x] : hue < 240 ? [0, x, c] : hue < 300 ? [x, 0, c] : [c, 0, x];
  return { r: Math.round((r + m) * 255), g: Math.round((g + m) * 255), b: Math.round((b + m) * 255) };
}

/** Weighted brightness of the stored channels, 0..1 (no gamma step). */
export function luminance({ r, g, b }: Rgb): number {
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

function rgba({ r, g, b }: Rgb, alpha: number): string {
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/**
 * Keeps a custom colour readable on the theme: too bright for day is darkened,
 * too dark for the dark theme is lightened, in at most 24 small steps.
 */
export function adjustForTheme(color: Rgb, theme: Theme): Rgb {
  let { r, g, b } = color;
  for (let round = 0; round < 24; round += 1) {
    const lum = luminance({ r, g, b });
    if (theme === "day") {
      if (lum <= 0.6) break;
      r *= 0.92;
      g *= 0.92;
      b *= 0.92;
    } else {
      if (lum >= 0.5) break;
      r += (255 - r) * 0.08;
      g += (255 - g) * 0.08;
      b += (255 - b) * 0.08;
    }
  }
  return { r: Math.round(r), g: Math.round(g), b: Math.round(b) };
}

/** The accent family written on the root element. */
export function accentProperties(accent: string, theme: Theme): Record<string, string> | null {
  const entry = resolveAccent(accent);
  const parsed = parseHexRgb(theme === "day" ? entry.day : entry.aerospace);
  if (!parsed) return null;
  const color = isCustomAccent(accent) ? adjustForTheme(parsed, theme) : parsed;
  const toward = (value: number) => Math.round(value + (255 - value) * 0.12);
  return {
    "--primary": rgbToHex(color.r, color.g, color.b),
    "--primary-hover": `rgb(${toward(color.r)}, ${toward(color.g)}, ${toward(color.b)})`,
    "--primary-muted": rgba(color, 0.14),
    "--primary-glow": rgba(color, theme === "day" ? 0.2 : 0.28),
    "--primary-border": rgba(color, 0.35),
    "--primary-border-strong": rgba(color, theme === "day" ? 0.5 : 0.55),
    "--on-primary": luminance(color) > 0.6 ? "#0c1210" : "#ffffff",
  };
}

/** The glow pair written on the root element. */
export function glowProperties(glow: string, accent: string, theme: Theme): Record<string, string> | null {
  const entry = glow && glow !== "accent" ? resolveAccent(glow) : resolveAccent(accent);
  const color = parseHexRgb(theme === "day" ? entry.day : entry.aerospace);
  if (!color) return null;
  const cap = theme === "day" ? 0.5 : 0.22;
  const lum = luminance(color);
  const deep =
    lum > cap && lum > 0
      ? { r: Math.round((color.r * cap) / lum), g: Math.round((color.g * cap) / lum), b: Math.round((color.b * cap) / lum) }
      : color;
  return {
    "--glow-rgb": `${color.r}, ${color.g}, ${color.b}`,
    "--glow-deep-rgb": `${deep.r}, ${deep.g}, ${deep.b}`,
  };
}

export function normalizeTheme(value: unknown): Theme {
  return typeof value === "string" && value.trim().toLowerCase() === "aerospace" ? "aerospace" : "day";
}

export function normalizeAccent(value: unknown): string {
  return resolveAccent(value).id;
}

export function normalizeGlow(value: unknown): string {
  if (value === "accent") return "accent";
  if (isCustomAccent(value)) return value;
  if (typeof value === "string" && accentPresets.some((preset) => preset.id === value)) return value;
  return "accent";
}

export type HeroStyle = "smiley" | "classic" | "particle";

export function normalizeHeroStyle(value: unknown): HeroStyle {
  const text = typeof value === "string" ? value.trim().toLowerCase() : "";
  return text === "classic" || text === "particle" ? text : "smiley";
}
