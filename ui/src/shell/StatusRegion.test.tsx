import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { flushAsync, withFakeBridge } from "../test/fakeBridge";

async function load() {
  const bridge = await withFakeBridge();
  bridge.on("window/announce", () => null);
  const { announce } = await import("../lib/announce");
  const { StatusRegion } = await import("./StatusRegion");
  return { bridge, announce, StatusRegion };
}

const said = (bridge: Awaited<ReturnType<typeof load>>["bridge"]) =>
  bridge.commandCalls("window/announce").map((args) => args.text);

describe("StatusRegion", () => {
  it("is a polite status region from the start, and says the same words again as new text", async () => {
    const { announce, StatusRegion } = await load();
    const { container } = render(<StatusRegion />);
    const region = container.querySelector("[role=status]")!;
    expect(region.getAttribute("aria-live")).toBe("polite");
    act(() => announce("Core started"));
    const first = region.firstChild;
    expect(region.textContent).toBe("Core started");
    act(() => announce("Core started"));
    expect(region.textContent).toBe("Core started");
    expect(region.firstChild).not.toBe(first);
    act(() => announce(""));
    expect(region.textContent).toBe("Core started");
  });

  it("hands each new text to the program's window to say, and nothing from a browser", async () => {
    const { bridge, announce, StatusRegion } = await load();
    const { unmount } = render(<StatusRegion />);
    act(() => announce("Core started"));
    await flushAsync();
    expect(said(bridge)).toEqual([]);

    bridge.desktopWindow = true;
    act(() => announce("Core stopped"));
    act(() => announce("Core stopped"));
    act(() => announce(""));
    await flushAsync();
    expect(said(bridge)).toEqual(["Core stopped", "Core stopped"]);
    // Drawn anew (a mode switch), the region does not say the last text again.
    unmount();
    render(<StatusRegion />);
    await flushAsync();
    expect(said(bridge)).toEqual(["Core stopped", "Core stopped"]);
    // A window that cannot say it leaves the page as it was.
    bridge.on("window/announce", () => {
      throw "no window";
    });
    act(() => announce("Proxy env copied"));
    await flushAsync();
    expect(document.querySelector("[role=status]")?.textContent).toBe("Proxy env copied");
  });
});
