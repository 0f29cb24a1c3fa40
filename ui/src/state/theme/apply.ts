// Writes the look onto the root element, where the style sheets read it.

import { writeStored } from "../storage";
import { accentProperties, glowProperties, type Theme } from "./colors";

function root(): HTMLElement {
  return document.documentElement;
}

function setProperties(properties: Record<string, string> | null): void {
  if (!properties) return;
  const style = root().style;
  for (const [name, value] of Object.entries(properties)) style.setProperty(name, value);
}

export function applyAccent(accent: string, theme: Theme): void {
  setProperties(accentProperties(accent, theme));
}

export function applyGlow(glow: string, accent: string, theme: Theme): void {
  setProperties(glowProperties(glow, accent, theme));
}

export function applyTheme(theme: Theme, accent: string, glow: string): void {
  const element = root();
  element.setAttribute("data-theme", theme);
  element.style.colorScheme = theme === "day" ? "light" : "dark";
  applyAccent(accent, theme);
  applyGlow(glow, accent, theme);
  writeStored("brevanto.theme", theme);
  writeStored("brevanto.accent", accent);
  writeStored("brevanto.glow", glow);
}

export function applyGlassFrost(on: boolean): void {
  if (on) root().setAttribute("data-glass-frost", "true");
  else root().removeAttribute("data-glass-frost");
}
