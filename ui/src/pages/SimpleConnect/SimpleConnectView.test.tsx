import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NodeView, ProxyStatus, SubscriptionSummary } from "../../api/types";
import { deferred, flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import {
  connectCurrentNode,
  connectHero,
  enabledSubscriptions,
} from "./connectModel";

function node(id: string, extra: Partial<NodeView> = {}): NodeView {
  return { id, name: `Node ${id}`, protocol: "vless", server: `${id}.example.com`, port: 443, ...extra };
}

function sub(id: string, name: string, node_count: number, enabled: boolean): SubscriptionSummary {
  return { id, name, source_kind: "url", node_count, enabled };
}

const running = { running: true, core_state: "running" } as ProxyStatus;

describe("connectModel", () => {
  it("tests switching before running, while the kicker keeps telling the core's state", () => {
    expect(connectHero(running, true)).toMatchObject({ state: "switching", kicker: "RUNNING", dot: "on" });
    expect(connectHero({ running: false, core_state: "stopping" } as ProxyStatus, false)).toMatchObject({ state: "switching", kicker: "STOPPING", dot: "busy" });
    expect(connectHero(null, true)).toMatchObject({ state: "switching", kicker: "STARTING" });
    expect(connectHero({ running: false, core_state: "stopped", error: "exit 1" } as ProxyStatus, false)).toMatchObject({ state: "error", kicker: "ERROR" });
    expect(connectHero(null, false)).toMatchObject({ state: "stopped", kicker: "STOPPED", dot: "off" });
  });

  it("names the settings' node, none when it is gone, and the first node only when none is set", () => {
    const nodes = [node("a"), node("b")];
    expect(connectCurrentNode({ current_node_id: "b" } as never, nodes)?.id).toBe("b");
    expect(connectCurrentNode({ current_node_id: "gone" } as never, nodes)).toBeNull();
    expect(connectCurrentNode({} as never, nodes)?.id).toBe("a");
  });

  it("joins the enabled subscriptions and adds up their nodes", () => {
    const subs = [sub("s1aaaa", "Home", 12, true), sub("s2bbbb", "Off", 99, false), sub("s3cccc", "Work", 30, true)];
    expect(enabledSubscriptions(subs)).toEqual({ names: "Home · Work", nodeCount: 42, tooltip: "Home(id:aaaa)\nWork(id:cccc)" });
    expect(enabledSubscriptions([subs[1]])).toBeNull();
  });
});

describe("SimpleConnectView", () => {
  let bridge: FakeBridge;
  let status: ProxyStatus;

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    localStorage.setItem("brevanto.heroStyle", "classic");
    status = { running: false, core_state: "stopped", capture_mode: "off", system_proxy: false } as ProxyStatus;
    bridge.on("get_settings", () => ({ locale: "en", hero_style: "classic", current_node_id: "b" }));
    bridge.on("get_proxy_status", () => ({ ...status }));
    bridge.on("list_all_nodes", () => [node("a"), node("b", { latency_ms: 80, latency_at: 1 })]);
    bridge.on("list_subscriptions", () => [sub("s1", "Home", 12, true), sub("s2", "Work", 30, true)]);
  });
  afterEach(() => vi.useRealTimers());

  async function mount() {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { ThemeProvider } = await import("../../state/theme/ThemeProvider");
    const { SimpleConnectView } = await import("./SimpleConnectView");
    const go = { servers: vi.fn(), traffic: vi.fn() };
    render(
      <ThemeProvider>
        <LocaleProvider>
          <SimpleConnectView onOpenServers={go.servers} onOpenTraffic={go.traffic} />
        </LocaleProvider>
      </ThemeProvider>,
    );
    await settle();
    return go;
  }

  async function settle(ms = 0) {
    await act(() => vi.advanceTimersByTimeAsync(ms));
    await act(() => flushAsync());
  }

  const hero = () => document.querySelector(".dash-hero")!;

  it("shows the enabled subscriptions while stopped and opens the servers page from them", async () => {
    const go = await mount();
    const subs = document.querySelector<HTMLButtonElement>(".simple-hero-subs")!;
    expect(subs.textContent).toBe("Home · Work 42 nodes");
    fireEvent.click(subs);
    expect(go.servers).toHaveBeenCalled();
    expect(hero().className).toContain("is-stopped");
  });

  it.each([
    ["the desktop proxy as the status had it", { system_proxy: false }, false],
    ["the desktop proxy on when no status is known", null, true],
  ])("starts with %s, then tests the node that was current", async (_name, known, wanted) => {
    if (known === null) bridge.on("get_proxy_status", () => Promise.reject("core error: not ready"));
    else status = { ...status, ...known };
    bridge.on("start_proxy", () => {
      status = { ...status, running: true, core_state: "running", core_started_at: Math.floor(Date.now() / 1000) - 59 };
      bridge.on("get_proxy_status", () => ({ ...status }));
      return { ...status };
    });
    bridge.on("test_nodes_latency", () => ({ results: [{ id: "b", name: "Node b", latency_ms: 123, tested_at: 2 }], tested: 1, ok: 1, failed: 0 }));
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await settle(600);
    expect(bridge.commandCalls("start_proxy")).toEqual([{ enableSystemProxy: wanted }]);
    expect(bridge.commandCalls("test_nodes_latency")[0]).toMatchObject({ ids: ["b"], timeoutMs: 3000 });
    expect(hero().className).toContain("is-live");
    expect(document.querySelector(".dash-kicker")!.textContent).toBe("RUNNING·00:00:59");
    expect(document.querySelector(".dash-hero-title")!.textContent).toBe("Node b");
    expect(document.querySelector(".dash-hero-desc")!.textContent).toBe("VLESS · 123 ms");
  });

  it("shows switching while a stop is in flight, the kicker still running", async () => {
    status = { ...status, running: true, core_state: "running" };
    const stop = deferred<ProxyStatus>();
    bridge.on("stop_proxy", () => stop.promise);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await settle();
    expect(hero().className).toContain("is-switching");
    expect(document.querySelector(".dash-kicker")!.textContent).toContain("RUNNING");
    // Busy, the button keeps focus and takes no second press.
    const button = screen.getByRole("button", { name: "Stop" });
    button.focus();
    expect(button.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(button);
    expect(document.activeElement).toBe(button);
    expect(bridge.commandCalls("stop_proxy")).toHaveLength(1);
    status = { ...status, running: false, core_state: "stopped" };
    stop.resolve({ ...status });
    await settle(600);
    expect(hero().className).toContain("is-stopped");
  });

  it("leaves the title at Disconnected when the current node is gone", async () => {
    status = { ...status, running: true, core_state: "running" };
    bridge.on("get_settings", () => ({ locale: "en", current_node_id: "gone" }));
    await mount();
    expect(document.querySelector(".dash-hero-title")!.textContent).toBe("Disconnected");
  });

  it("shows a refused start's text and reads the status again", async () => {
    bridge.on("start_proxy", () => Promise.reject("core error: sing-box not found"));
    await mount();
    const reads = bridge.commandCalls("get_proxy_status").length;
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await settle(600);
    expect(screen.getByRole("dialog").textContent).toContain("core error: sing-box not found");
    expect(bridge.commandCalls("get_proxy_status").length).toBeGreaterThan(reads);
    expect(hero().className).toContain("is-stopped");
  });

  it("switches the capture mode, and puts it back when the program refuses", async () => {
    bridge.on("set_capture_mode", () => Promise.reject("core error: TUN needs rights"));
    await mount();
    const system = screen.getByRole("button", { name: "System" });
    fireEvent.click(system);
    expect(system.getAttribute("aria-pressed")).toBe("true");
    await settle(600);
    expect(bridge.commandCalls("set_capture_mode")).toEqual([{ mode: "system" }]);
    expect(screen.getByRole("dialog").textContent).toContain("core error: TUN needs rights");
    expect(screen.getByRole("button", { name: "Off" }).getAttribute("aria-pressed")).toBe("true");
  });
});
