import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

describe("SimpleSettingsPage", () => {
  let bridge: FakeBridge;

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    // No close_to_tray stored: the program's default closes to the tray.
    bridge.on("get_settings", () => ({ locale: "en", launch_at_login: false, auto_start_proxy: true }));
    bridge.on("set_ui_mode_pref", () => null);
  });
  afterEach(() => vi.useRealTimers());

  async function mount() {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { ThemeProvider } = await import("../../state/theme/ThemeProvider");
    const { UiModeProvider } = await import("../../state/uiMode/UiModeProvider");
    const { default: SimpleSettingsPage } = await import("./SimpleSettingsPage");
    render(
      <ThemeProvider>
        <LocaleProvider>
          <UiModeProvider>
            <SimpleSettingsPage />
          </UiModeProvider>
        </LocaleProvider>
      </ThemeProvider>,
    );
    await settle();
  }

  async function settle(ms = 0) {
    await act(() => vi.advanceTimersByTimeAsync(ms));
    await act(() => flushAsync());
  }

  const switchNamed = (name: string) => screen.getByRole("switch", { name });

  it("shows the stored switches, a missing close-to-tray as on, and saves a flip", async () => {
    bridge.on("update_settings", (args) => ({ locale: "en", launch_at_login: args.launchAtLogin, auto_start_proxy: true }));
    await mount();
    expect(["Launch at login", "Auto-start proxy", "Close to tray"].map((n) => switchNamed(n).getAttribute("aria-checked"))).toEqual([
      "false",
      "true",
      "true",
    ]);
    fireEvent.click(switchNamed("Launch at login"));
    await settle(100);
    expect(bridge.commandCalls("update_settings")[0]).toMatchObject({ launchAtLogin: true, autoStartProxy: null, closeToTray: null });
    expect(switchNamed("Launch at login").getAttribute("aria-checked")).toBe("true");
  });

  it("shows a refused change and the stored value again", async () => {
    bridge.on("update_settings", () => Promise.reject("settings error: autostart folder is read-only"));
    await mount();
    fireEvent.click(switchNamed("Launch at login"));
    await settle(100);
    expect(screen.getByRole("dialog").textContent).toContain("settings error: autostart folder is read-only");
    expect(switchNamed("Launch at login").getAttribute("aria-checked")).toBe("false");
  });

  it("switches to the full mode", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Switch to full mode/ }));
    await settle();
    expect(bridge.commandCalls("set_ui_mode_pref")).toContainEqual({ mode: "pro" });
    expect(localStorage.getItem("brevanto.uiMode")).toBe("pro");
  });
});
