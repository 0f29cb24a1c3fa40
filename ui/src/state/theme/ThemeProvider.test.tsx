import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;
const root = () => document.documentElement;

beforeEach(async () => {
  bridge = await withFakeBridge();
  useFakeClock();
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const { ThemeProvider, useTheme } = await import("./ThemeProvider");
  let theme: ReturnType<typeof useTheme> | null = null;
  function Probe() {
    theme = useTheme();
    return null;
  }
  render(
    <ThemeProvider>
      <Probe />
    </ThemeProvider>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
  return () => theme!;
}

describe("ThemeProvider", () => {
  it("lets the program's settings win over local storage and mirrors them back", async () => {
    localStorage.setItem("brevanto.theme", "aerospace");
    localStorage.setItem("brevanto.accent", "pink");
    bridge.on("get_settings", () => ({ theme: "day", accent: "blue", glow_color: "teal", hero_style: "Classic", glass_frost: true }));
    const theme = await mount();
    expect(theme()).toMatchObject({ theme: "day", accent: "blue", glow: "accent", heroStyle: "classic", glassFrost: true, ready: true });
    expect(root().getAttribute("data-theme")).toBe("day");
    expect(root().style.colorScheme).toBe("light");
    expect(root().getAttribute("data-glass-frost")).toBe("true");
    expect(root().style.getPropertyValue("--primary")).toBe("#2e86c8");
    expect([localStorage.getItem("brevanto.theme"), localStorage.getItem("brevanto.accent")]).toEqual(["day", "blue"]);
  });

  it("keeps the stored look when the settings cannot be read, and is ready all the same", async () => {
    localStorage.setItem("brevanto.theme", "aerospace");
    const theme = await mount();
    expect(theme()).toMatchObject({ theme: "aerospace", ready: true });
    expect(root().getAttribute("data-theme")).toBe("aerospace");
    expect(root().hasAttribute("data-glass-frost")).toBe(false);
  });

  it("applies a new accent to the glow that follows it, but a new glow never to the accent", async () => {
    bridge.on("get_settings", () => ({ theme: "aerospace" }));
    bridge.on("update_settings", (args) => args);
    const theme = await mount();
    act(() => theme().setAccent("purple"));
    expect(root().style.getPropertyValue("--primary")).toBe("#b19cd9");
    expect(root().style.getPropertyValue("--glow-rgb")).toBe("177, 156, 217");
    act(() => theme().setGlow("cyan"));
    expect(root().style.getPropertyValue("--glow-rgb")).toBe("122, 215, 215");
    expect(root().style.getPropertyValue("--primary")).toBe("#b19cd9");
    await act(() => vi.advanceTimersByTimeAsync(60));
    expect(bridge.commandCalls("update_settings")[0]).toMatchObject({ accent: "purple", glowColor: "cyan" });
  });
});
