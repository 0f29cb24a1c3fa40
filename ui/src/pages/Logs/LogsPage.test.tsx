import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
  bridge.on("get_proxy_status", () => ({ running: false }));
  bridge.on("list_app_logs", () => ({ entries: [], cursor: 7 }));
  bridge.on("get_core_log_tail", () => ({ path: null, lines: [] }));
  // jsdom lays nothing out and has no scrolling to call.
  Element.prototype.scrollTo ??= () => {};
});

afterEach(() => {
  vi.useRealTimers();
});

async function mountLogs() {
  const { default: LogsPage } = await import("./LogsPage");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  render(
    <LocaleProvider>
      <LogsPage />
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}

/** Runs the clock forward by `ms`, letting the calls it starts answer. */
async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await flushAsync();
  });
}

describe("the Logs page's poll", () => {
  it("asks for the running cores and the log's new entries every 1,200 ms, one poll for both", async () => {
    useFakeClock();
    await mountLogs();
    const increments = () => bridge.commandCalls("list_app_logs").filter((args) => args.afterId !== null);
    const statuses = () => bridge.commandCalls("get_proxy_status").length;
    expect(increments()).toHaveLength(0);
    const statusesAtStart = statuses();

    await advance(1199);
    expect(increments()).toHaveLength(0);
    await advance(1);
    expect(increments()).toEqual([expect.objectContaining({ afterId: 7, limit: 800 })]);
    expect(statuses()).toBe(statusesAtStart + 1);

    for (let i = 0; i < 3; i += 1) await advance(1200);
    expect(increments()).toHaveLength(4);
    expect(statuses()).toBe(statusesAtStart + 4);
  });
});
