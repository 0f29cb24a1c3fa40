import { act, fireEvent, render, screen } from "@testing-library/react";
import { Component, type ComponentType, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useGlobalShortcuts } from "../hooks/useGlobalShortcuts";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { crashLogLine } from "./CrashBoundary";
import { proxyEnvLine, normalizeCoreKind } from "./QuickMenu";
import { pillText } from "./StatusPill";

describe("small shell rules", () => {
  it("writes the proxy environment line for the platform's shell", () => {
    expect(proxyEnvLine(2080, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe('$env:ALL_PROXY = "http://127.0.0.1:2080"');
    expect(proxyEnvLine(7890, "Mozilla/5.0 (X11; Linux x86_64)")).toBe("export all_proxy=http://127.0.0.1:7890");
    expect([normalizeCoreKind("xray"), normalizeCoreKind("MIHOMO"), normalizeCoreKind(undefined)]).toEqual(["xray", "singbox", "singbox"]);
  });

  it.each([
    [true, true, "running", "…"],
    [false, true, "running", "RUN"],
    [false, false, "error", "ERR"],
    [false, false, "stopped", "OFF"],
    [false, false, null, "OFF"],
  ] as const)("labels busy %s, running %s, state %s as %s", (busy, running, state, text) => {
    expect(pillText(busy, running, state)).toBe(text);
  });

  it("logs a render crash with the first eight lines of the component stack", () => {
    const stack = "\n    at Broken\n\n" + Array.from({ length: 10 }, (_, i) => `    at Parent${i}`).join("\n");
    expect(crashLogLine(new Error("boom"), stack)).toBe(
      "render crash: boom\ncomponent stack: at Broken | at Parent0 | at Parent1 | at Parent2 | at Parent3 | at Parent4 | at Parent5 | at Parent6",
    );
  });
});

describe("useGlobalShortcuts", () => {
  function Keys({ onKey }: { onKey: (key: string) => void }) {
    useGlobalShortcuts({ "2": () => onKey("2"), r: () => onKey("r"), ",": () => onKey(",") });
    return <input aria-label="field" />;
  }

  it("acts on Ctrl keys outside text fields only, and leaves Alt and unknown keys alone", () => {
    const onKey = vi.fn();
    render(<Keys onKey={onKey} />);
    const press = (init: KeyboardEventInit, target: EventTarget = document.body) => {
      const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press({ key: "2", ctrlKey: true })).toBe(true);
    expect(press({ key: "R", ctrlKey: true })).toBe(true);
    expect(press({ key: ",", ctrlKey: true })).toBe(true);
    expect(press({ key: "2", ctrlKey: true, altKey: true })).toBe(false);
    expect(press({ key: "4", ctrlKey: true })).toBe(false);
    expect(press({ key: "2" })).toBe(false);
    const field = screen.getByRole("textbox", { name: "field" });
    field.focus();
    expect(press({ key: "r", ctrlKey: true }, field)).toBe(false);
    expect(onKey.mock.calls.map(([key]) => key)).toEqual(["2", "r", ","]);
  });
});

describe("the app frame", () => {
  let bridge: FakeBridge;

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    bridge.on("get_settings", () => ({ locale: "en" }));
    bridge.on("get_proxy_status", () => ({ running: false, core_state: "stopped" }));
    bridge.on("list_subscriptions", () => []);
    bridge.on("list_all_nodes", () => []);
  });
  afterEach(() => vi.useRealTimers());

  async function mountFrame() {
    const { App } = await import("./App");
    const client = await import("../api/client");
    const busy: boolean[] = [];
    client.onBusyChange((value) => busy.push(value));
    render(<App />);
    await act(() => flushAsync());
    return busy;
  }

  it("holds one busy indicator for a configuration apply and shows its error", async () => {
    const busy = await mountFrame();
    act(() => {
      bridge.emit("config-apply-status", { status: "restarting" });
      bridge.emit("config-apply-status", { status: "restarting" });
    });
    act(() => bridge.emit("config-apply-status", { status: "error", error: "" }));
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(busy).toEqual([false, true, false]);
    expect(screen.getByRole("dialog").textContent).toContain("Failed to apply config");
    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("reads the status again when the core reports a change", async () => {
    await mountFrame();
    const before = bridge.commandCalls("get_proxy_status").length;
    act(() => bridge.emit("core-status-changed", { running: true }));
    await act(() => flushAsync());
    expect(bridge.commandCalls("get_proxy_status").length).toBe(before + 1);
  });
});

describe("lazyPage", () => {
  afterEach(() => vi.useRealTimers());

  /** A page module that loads when the test says so (or fails), and counts its loads. */
  function chunk() {
    const loads: Array<{ resolve: () => void; reject: (failure: unknown) => void }> = [];
    const Loaded = () => <p>page body</p>;
    const load = () =>
      new Promise<{ default: ComponentType }>((resolve, reject) =>
        loads.push({ resolve: () => resolve({ default: Loaded }), reject }),
      );
    return { loads, load };
  }

  it("shows the page the moment its chunk has loaded, with no wait after its fallback", async () => {
    const { loads, load } = chunk();
    const { lazyPage } = await import("./pages");
    const { Page } = lazyPage(load);
    // Outside act(), as in the browser (act() skips React's pacing of what a
    // Suspense boundary reveals), with the clock standing still: no timer runs.
    useFakeClock();
    const acting = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    const host = document.createElement("div");
    const root = createRoot(host);
    try {
      root.render(<Page fallback={<p>waiting</p>} />);
      await flushAsync();
      expect(host.textContent).toBe("waiting");
      loads[0].resolve();
      await flushAsync();
      expect(host.textContent).toBe("page body");
    } finally {
      root.unmount();
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = acting;
    }
  });

  it("renders a page loaded before at once, and loads the chunk once for all its uses", async () => {
    const { loads, load } = chunk();
    const { lazyPage } = await import("./pages");
    const { Page, preload } = lazyPage(load);
    const early = preload();
    render(<Page fallback={<p>waiting</p>} />);
    loads[0].resolve();
    await act(() => early);
    render(<Page fallback={<p>waiting</p>} />);
    expect(screen.getAllByText("page body")).toHaveLength(2);
    expect(loads).toHaveLength(1);
  });

  it("tries a failing chunk once more, then fails into the error boundary, after which it loads anew", async () => {
    const { loads, load } = chunk();
    const { lazyPage } = await import("./pages");
    const { Page } = lazyPage(load);
    class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
      override state = { failed: false };
      static getDerivedStateFromError() {
        return { failed: true };
      }
      override render() {
        return this.state.failed ? (
          <button onClick={() => this.setState({ failed: false })}>again</button>
        ) : (
          this.props.children
        );
      }
    }
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(
      <Boundary>
        <Page fallback={<p>waiting</p>} />
      </Boundary>,
    );
    await act(async () => {
      loads[0].reject(new Error("dropped"));
      await flushAsync();
    });
    expect(screen.getByText("waiting")).toBeTruthy();
    await act(async () => {
      loads[1].reject(new Error("dropped again"));
      await flushAsync();
    });
    fireEvent.click(screen.getByRole("button", { name: "again" }));
    await act(async () => {
      loads[2].resolve();
      await flushAsync();
    });
    expect(screen.getByText("page body")).toBeTruthy();
    quiet.mockRestore();
  });
});
