import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { TrayIconStyle } from "../../../api/types";
import { withFakeBridge, type FakeBridge } from "../../../test/fakeBridge";
import { mountSettingsPage } from "../../../test/mountSettingsPage";
import { TRAY_PICTURES, trayPictureUrl } from "./trayPictures";

let bridge: FakeBridge;
let stored: Record<string, unknown>;

beforeEach(async () => {
  bridge = await withFakeBridge();
  stored = { locale: "en", runtime_source: "generated", accent: "green", glow_color: "accent" };
  bridge.on("get_settings", () => ({ ...stored }));
  bridge.on("update_settings", (args) => {
    if (args.trayIcon) stored.tray_icon = args.trayIcon;
    if (args.accent) stored.accent = args.accent;
    if (args.glowColor) stored.glow_color = args.glowColor;
    return { ...stored };
  });
});

const pressed = (name: string) => screen.getByRole("button", { name }).getAttribute("aria-pressed");
// What each update_settings call set: the patch keys it did not leave null.
const patches = () =>
  bridge.commandCalls("update_settings").map((args) => Object.fromEntries(Object.entries(args).filter(([, v]) => v !== null)));
const inDialog = (name: string) => within(screen.getByRole("dialog")).getByRole("button", { name });
const primary = () => document.documentElement.style.getPropertyValue("--primary");

describe("tray pictures", () => {
  it("draws every style from its source with all colour slots filled", () => {
    for (const { value } of TRAY_PICTURES) {
      const url = trayPictureUrl(value as TrayIconStyle);
      expect(url, value).toMatch(/^data:image\/svg\+xml,/);
      const svg = decodeURIComponent(url.slice(url.indexOf(",") + 1));
      expect(svg, value).toContain("<svg");
      expect(svg, value).not.toContain("{{");
    }
  });
});

describe("application tab", { timeout: 30_000 }, () => {
  it("marks the black picture when none is stored and saves a picked one", async () => {
    await mountSettingsPage();
    expect(pressed("Black")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Ghost" }));
    await waitFor(() => expect(patches()).toContainEqual({ trayIcon: "ghost" }));
    await waitFor(() => expect(pressed("Ghost")).toBe("true"));
    expect(pressed("Black")).toBe("false");
  });

  it("puts the accent back when the custom colour dialog is left without saving", async () => {
    await mountSettingsPage();
    const before = primary();
    const [accentCustom] = screen.getAllByRole("button", { name: "Custom" });
    fireEvent.click(accentCustom);
    const hex = screen.getByLabelText("HEX") as HTMLInputElement;
    expect(hex.value).toBe(before);
    fireEvent.change(hex, { target: { value: "#3366CC" } });
    expect(primary()).not.toBe(before);
    fireEvent.click(inDialog("Cancel"));
    expect(screen.queryByLabelText("HEX")).toBeNull();
    expect(primary()).toBe(before);
    expect(patches()).toEqual([]);
  });

  it("stores a colour typed in upper case in lower case", async () => {
    await mountSettingsPage();
    const [accentCustom] = screen.getAllByRole("button", { name: "Custom" });
    fireEvent.click(accentCustom);
    fireEvent.change(screen.getByLabelText("HEX"), { target: { value: " #3366CC " } });
    fireEvent.click(inDialog("Save"));
    await waitFor(() => expect(patches()).toContainEqual({ accent: "#3366cc" }));
    expect(screen.queryByLabelText("HEX")).toBeNull();
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Custom" })[0].getAttribute("aria-pressed")).toBe("true"));
  });

  it("previews a custom background as glow and restores the stored one on close", async () => {
    await mountSettingsPage();
    const glow = () => document.documentElement.style.getPropertyValue("--glow-rgb");
    const before = glow();
    const glowCustom = screen.getAllByRole("button", { name: "Custom" })[1];
    fireEvent.click(glowCustom);
    fireEvent.change(screen.getByLabelText("HEX"), { target: { value: "#102030" } });
    expect(glow()).toBe("16, 32, 48");
    fireEvent.click(inDialog("Cancel"));
    expect(glow()).toBe(before);
    expect(primary()).not.toBe("#102030");
  });
});
