import { describe, expect, it } from "vitest";
import {
  accentProperties,
  adjustForTheme,
  glowProperties,
  hsvToRgb,
  normalizeAccent,
  normalizeGlow,
  normalizeHeroStyle,
  normalizeTheme,
  parseHexRgb,
  resolveAccent,
  rgbToHex,
  rgbToHsv,
} from "./colors";

describe("normalisers", () => {
  it.each([
    [normalizeTheme, "Aerospace ", "aerospace"],
    [normalizeTheme, "dark", "day"],
    [normalizeAccent, "teal", "green"],
    [normalizeAccent, " #ABCDEF ", "#abcdef"],
    [normalizeGlow, "teal", "accent"],
    [normalizeGlow, "pink", "pink"],
    [normalizeGlow, "#00ff00", "#00ff00"],
    [normalizeHeroStyle, "Particle", "particle"],
    [normalizeHeroStyle, "orbit", "smiley"],
  ])("%o reads %j as %j", (normalize, stored, value) => {
    expect((normalize as (v: unknown) => string)(stored)).toBe(value);
  });
});

describe("custom accents", () => {
  it("resolve to their own lower-case colour and are adjusted to stay readable on the theme", () => {
    expect(resolveAccent("#FFFFFF")).toMatchObject({ id: "#ffffff", name: "Custom" });
    const white = adjustForTheme(parseHexRgb("#ffffff")!, "day");
    expect(rgbToHex(white.r, white.g, white.b)).toBe("#8e8e8e");
    const black = adjustForTheme(parseHexRgb("#000000")!, "aerospace");
    expect(rgbToHex(black.r, black.g, black.b)).toBe("#878787");
    expect(accentProperties("#FFFFFF", "day")?.["--primary"]).toBe("#8e8e8e");
  });
});

describe("accent properties", () => {
  it("derive the primary family of the green preset on both themes", () => {
    expect(accentProperties("green", "day")).toMatchObject({
      "--primary": "#1f9a72",
      "--primary-muted": "rgba(31, 154, 114, 0.14)",
      "--primary-glow": "rgba(31, 154, 114, 0.2)",
      "--primary-border-strong": "rgba(31, 154, 114, 0.5)",
      "--on-primary": "#ffffff",
    });
    expect(accentProperties("green", "aerospace")).toMatchObject({
      "--primary": "#55c89a",
      "--primary-hover": "rgb(105, 207, 166)",
      "--primary-glow": "rgba(85, 200, 154, 0.28)",
      "--on-primary": "#0c1210",
    });
  });
});

describe("glow properties", () => {
  it("follow the accent and darken the deep glow only above the theme's cap", () => {
    expect(glowProperties("accent", "green", "aerospace")).toEqual({
      "--glow-rgb": "85, 200, 154",
      "--glow-deep-rgb": "28, 65, 50",
    });
    expect(glowProperties("accent", "green", "day")).toEqual({
      "--glow-rgb": "31, 154, 114",
      "--glow-deep-rgb": "31, 154, 114",
    });
    expect(glowProperties("blue", "green", "day")?.["--glow-rgb"]).toBe("46, 134, 200");
  });
});

describe("colour conversions", () => {
  it.each([
    ["#ff0000", 0, 1, 1],
    ["#00ff00", 120, 1, 1],
    ["#1f9a72", 160.49, 0.7987, 0.6039],
  ])("round-trip %s through hue, saturation and value", (hex, h, s, v) => {
    const { r, g, b } = parseHexRgb(hex)!;
    const hsv = rgbToHsv(r, g, b);
    expect(hsv.h).toBeCloseTo(h, 1);
    expect(hsv.s).toBeCloseTo(s, 3);
    expect(hsv.v).toBeCloseTo(v, 3);
    const back = hsvToRgb(hsv.h - 360, hsv.s, hsv.v);
    expect(rgbToHex(back.r, back.g, back.b)).toBe(hex);
  });

  it("clamps and rounds channels and rejects malformed colours", () => {
    expect(rgbToHex(-4, 255.6, 16.4)).toBe("#00ff10");
    expect(parseHexRgb(" 1F9A72 ")).toEqual({ r: 31, g: 154, b: 114 });
    expect(parseHexRgb("#12345")).toBeNull();
  });
});
