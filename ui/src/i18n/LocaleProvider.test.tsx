import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock, withFakeBridge, type FakeBridge } from "../test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  useFakeClock();
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const { LocaleProvider, useI18n } = await import("./LocaleProvider");
  let i18n: ReturnType<typeof useI18n> | null = null;
  function Probe() {
    i18n = useI18n();
    return <span data-testid="title">{i18n.t("dashboard.title")}</span>;
  }
  render(
    <LocaleProvider>
      <Probe />
    </LocaleProvider>,
  );
  return () => i18n!;
}

describe("LocaleProvider", () => {
  it("starts in Chinese and takes the saved locale once the settings answer", async () => {
    bridge.on("get_settings", () => ({ locale: " EN " }));
    await mount();
    expect(screen.getByTestId("title").textContent).toBe("概览");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId("title").textContent).toBe("Overview");
  });

  it("stays in Chinese when the settings cannot be read", async () => {
    await mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId("title").textContent).toBe("概览");
  });

  it("shows a new locale before the save and keeps it when the save fails", async () => {
    bridge.on("get_settings", () => ({ locale: "zh" }));
    bridge.on("update_settings", () => Promise.reject("store locked"));
    const i18n = await mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    let saved = false;
    act(() => void i18n().setLocale("en").then(() => (saved = true)));
    expect(screen.getByTestId("title").textContent).toBe("Overview");
    expect(bridge.commandCalls("update_settings")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(60));
    expect(saved).toBe(true);
    expect(bridge.commandCalls("update_settings")[0].locale).toBe("en");
    expect(screen.getByTestId("title").textContent).toBe("Overview");
  });

  it("refuses to be used outside its provider", async () => {
    const { useI18n } = await import("./LocaleProvider");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    function Outside() {
      useI18n();
      return null;
    }
    expect(() => render(<Outside />)).toThrow("useI18n must be used within LocaleProvider");
    errors.mockRestore();
  });
});
