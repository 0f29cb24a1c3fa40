import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  useFakeClock();
  for (const op of ["set_min_size", "set_max_size", "set_resizable", "set_size"]) bridge.on(`window/${op}`, () => null);
  bridge.on("window/current_monitor", () => ({
    name: "eDP-1",
    position: { x: 0, y: 0 },
    size: { width: 2560, height: 1600 },
    scaleFactor: 2,
  }));
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const { UiModeProvider, useUiMode } = await import("./UiModeProvider");
  let state: ReturnType<typeof useUiMode> | null = null;
  function Probe() {
    state = useUiMode();
    return null;
  }
  render(
    <UiModeProvider>
      <Probe />
    </UiModeProvider>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
  return () => state!;
}

describe("UiModeProvider", () => {
  it("starts in the stored mode, reports it and sizes the window for it", async () => {
    localStorage.setItem("brevanto.uiMode", " Simple ");
    localStorage.setItem("brevanto.simpleWindowSize", '{"width":1500,"height":900}');
    bridge.on("set_ui_mode_pref", () => null);
    const mode = await mount();
    expect(mode().mode).toBe("simple");
    expect(document.documentElement.getAttribute("data-ui-mode")).toBe("simple");
    expect(bridge.commandCalls("set_ui_mode_pref")).toEqual([{ mode: "simple" }]);
    // 1500 × 900 does not fit a monitor of 1280 × 800 logical pixels.
    await vi.waitFor(() => expect(bridge.commandCalls("window/set_size")).toEqual([{ width: 420, height: 720 }]));
    expect(bridge.commandCalls("window/set_min_size")).toEqual([{ width: 320, height: 480 }]);
  });

  it("switches the content only after the mode was reported and the window resized", async () => {
    const report = deferred<null>();
    bridge.on("set_ui_mode_pref", () => null);
    const mode = await mount();
    await vi.waitFor(() => expect(bridge.commandCalls("window/set_size")).toHaveLength(1));
    bridge.on("set_ui_mode_pref", () => report.promise);
    act(() => void mode().toggleMode());
    expect(localStorage.getItem("brevanto.uiMode")).toBe("simple");
    expect(document.documentElement.getAttribute("data-ui-mode")).toBe("simple");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(mode().mode).toBe("pro");
    await act(async () => {
      report.resolve(null);
      await flushAsync();
    });
    expect(mode().mode).toBe("simple");
    expect(bridge.commandCalls("window/set_size").at(-1)).toEqual({ width: 420, height: 720 });
  });

  it("switches all the same when the window cannot be sized", async () => {
    bridge.on("set_ui_mode_pref", () => Promise.reject("no window"));
    bridge.on("window/set_min_size", () => Promise.reject("headless"));
    const mode = await mount();
    await act(() => mode().setMode("simple"));
    expect(mode().mode).toBe("simple");
    expect(bridge.commandCalls("window/set_size")).toHaveLength(0);
  });
});
