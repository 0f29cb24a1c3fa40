import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;
const LINK = "clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub&name=Home";

beforeEach(async () => {
  bridge = await withFakeBridge();
  useFakeClock();
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const { PendingImportProvider, usePendingImport } = await import("./PendingImportProvider");
  let state: ReturnType<typeof usePendingImport> | null = null;
  function Probe() {
    state = usePendingImport();
    return null;
  }
  render(
    <PendingImportProvider>
      <Probe />
    </PendingImportProvider>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
  return () => state!;
}

describe("PendingImportProvider", () => {
  it("opens the import once for a link seen at start-up and again as a deep link within 2.5 s", async () => {
    bridge.on("peek_pending_import_urls", () => ["not a link", LINK]);
    const pending = await mount();
    expect(pending()).toMatchObject({ token: 1, prefill: { url: "https://example.com/sub", name: "Home" } });
    act(() => bridge.emit("deep-link-urls", [LINK]));
    expect(pending().token).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2500));
    act(() => bridge.emit("deep-link-urls", [LINK]));
    expect(pending().token).toBe(2);
    act(() => bridge.emit("deep-link-urls", "not a list"));
    expect(pending().token).toBe(2);
  });

  it("consumes in the UI only and dismisses in the program too", async () => {
    bridge.on("peek_pending_import_urls", () => [LINK]);
    bridge.on("clear_pending_import_urls", () => null);
    const pending = await mount();
    act(() => pending().consume());
    expect(pending().prefill).toBeNull();
    expect(bridge.commandCalls("clear_pending_import_urls")).toHaveLength(0);
    act(() => pending().dismiss());
    expect(bridge.commandCalls("clear_pending_import_urls")).toHaveLength(1);
  });

  it("offers nothing when the program's list cannot be read", async () => {
    const pending = await mount();
    expect(pending()).toMatchObject({ token: 0, prefill: null });
  });
});
