import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NodeView } from "../../api/types";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { latencyBadge, readSortMode } from "./serversModel";

function node(i: number, extra: Partial<NodeView> = {}): NodeView {
  return { id: `n${i}`, name: `Node ${i}`, protocol: "trojan", server: `n${i}.example.com`, port: 443, ...extra };
}

describe("serversModel", () => {
  it.each([
    ["a fast result", { latency_ms: 199, latency_at: 1 }, "199ms", "lat mono lat-good"],
    ["a fair result", { latency_ms: 200, latency_at: 1 }, "200ms", "lat mono lat-ok"],
    ["a slow result", { latency_ms: 300, latency_at: 1 }, "300ms", "lat mono lat-slow"],
    ["a zero result", { latency_ms: 0, latency_at: 1 }, "0ms", "lat mono lat-good"],
    ["a failed test", { latency_ms: null, latency_at: 1 }, "timeout", "lat lat-timeout mono"],
    ["no test yet", {}, "—", "lat lat-none mono"],
  ])("shows %s", (_name, latency, text, className) => {
    expect(latencyBadge(latency, false)).toEqual({ kind: "text", text, className });
  });

  it("shows a spinner while the node awaits a result", () => {
    expect(latencyBadge({ latency_ms: 40, latency_at: 1 }, true)).toEqual({ kind: "testing" });
  });

  it.each([
    [null, "latency"],
    ["name", "name"],
    ["default", "default"],
    ["Name", "latency"],
  ])("reads the stored order %s as %s", (stored, want) => {
    if (stored !== null) localStorage.setItem("simple.nodes.sortMode", stored);
    expect(readSortMode()).toBe(want);
  });
});

describe("SimpleServersPage", () => {
  let bridge: FakeBridge;
  let settings: Record<string, unknown>;
  let stored: NodeView[];

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    settings = { locale: "en", runtime_source: "generated", current_node_id: "n0", auto_select: "off" };
    stored = [node(0), node(1), node(2)];
    bridge.on("get_settings", () => ({ ...settings }));
    bridge.on("list_nodes_page", (args) => {
      const offset = args.offset as number;
      return { nodes: stored.slice(offset, offset + (args.limit as number)), total: stored.length, offset };
    });
  });
  afterEach(() => vi.useRealTimers());

  async function mount() {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { default: SimpleServersPage } = await import("./SimpleServersPage");
    render(
      <LocaleProvider>
        <main className="main simple-main">
          <SimpleServersPage />
        </main>
      </LocaleProvider>,
    );
    await settle(200);
  }

  async function settle(ms = 0) {
    await act(() => vi.advanceTimersByTimeAsync(ms));
    await act(() => flushAsync());
  }

  const item = (name: string) => screen.getByText(name).closest("button")!;

  it("pages through 450 nodes with the load-more button", async () => {
    stored = Array.from({ length: 450 }, (_, i) => node(i));
    await mount();
    expect(document.querySelectorAll(".simple-node-list:not(.virtualized) .simple-node-item")).toHaveLength(200);
    // Found by class: role queries over hundreds of rows are slow in the test document.
    const loadMore = () => document.querySelector<HTMLButtonElement>(".simple-load-more");
    expect(loadMore()!.textContent).toBe("Load more (200/450)");
    fireEvent.click(loadMore()!);
    await settle();
    // Above 200 rows only a window of them is in the document.
    expect(document.querySelector(".simple-node-list.virtualized")).not.toBeNull();
    expect(document.querySelectorAll(".simple-node-item").length).toBeLessThan(100);
    expect(loadMore()!.textContent).toBe("Load more (400/450)");
    fireEvent.click(loadMore()!);
    await settle();
    expect(loadMore()).toBeNull();
    expect(bridge.commandCalls("list_nodes_page").map((a) => a.offset)).toEqual([0, 200, 400]);
    expect(bridge.commandCalls("list_nodes_page")[0]).toEqual({ query: "", sortMode: "latency", offset: 0, limit: 200 });
    expect(document.querySelector(".page-desc")!.textContent).toBe("Select outbound · latency test · 450 nodes");
  });

  it("loads once, in the last order, when the order changes twice within 150 ms", async () => {
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    await settle(100);
    fireEvent.click(screen.getByRole("button", { name: "Default" }));
    await settle(100);
    expect(bridge.commandCalls("list_nodes_page")).toHaveLength(1);
    await settle(60);
    expect(bridge.commandCalls("list_nodes_page").slice(1)).toEqual([{ query: "", sortMode: "default", offset: 0, limit: 200 }]);
    expect(localStorage.getItem("simple.nodes.sortMode")).toBe("default");
  });

  it("streams a test of every node into the rows, then reloads the stored latencies", async () => {
    bridge.on("list_node_ids", () => ["n0", "n1", "n2"]);
    let finish!: () => void;
    bridge.on("test_nodes_latency", (args) => {
      const channel = args.onResult as { onmessage: (m: unknown) => void };
      channel.onmessage({ id: "n1", name: "Node 1", latency_ms: 250, tested_at: 5, method: "real" });
      return new Promise((resolve) => {
        finish = () => resolve({ results: [], tested: 3, ok: 1, failed: 0, method: "real" });
      });
    });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Real latency/ }));
    await settle(50);
    expect(bridge.commandCalls("test_nodes_latency")[0]).toMatchObject({ ids: ["n0", "n1", "n2"], timeoutMs: 3000 });
    expect(item("Node 1").querySelector(".lat")!.textContent).toBe("250ms");
    expect(item("Node 2").querySelector(".lat-spinner")).not.toBeNull();
    const testButton = document.querySelector<HTMLButtonElement>(".simple-head-actions .glass-btn")!;
    expect([testButton.textContent, testButton.disabled]).toEqual(["⚡Testing…", true]);
    stored[2] = node(2, { latency_ms: 90, latency_at: 6 });
    finish();
    await settle();
    expect(item("Node 2").querySelector(".lat")!.textContent).toBe("90ms");
    expect(bridge.commandCalls("list_nodes_page")).toHaveLength(2);
  });

  it("in custom mode lists the configuration's nodes read-only and keeps their latencies in the page", async () => {
    settings.runtime_source = "singbox:sub1";
    bridge.on("list_custom_config_nodes", () => [node(7), node(8)]);
    bridge.on("test_custom_nodes_latency", (args) => {
      (args.onResult as { onmessage: (m: unknown) => void }).onmessage({ id: "n8", name: "Node 8", latency_ms: 120, tested_at: 9 });
      return { results: [], tested: 2, ok: 1, failed: 0, method: "real" };
    });
    await mount();
    expect(screen.getByRole("status").textContent).toContain("Custom mode");
    expect(item("Node 7").disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /Real latency/ }));
    await settle(50);
    expect(bridge.commandCalls("list_node_ids")).toEqual([]);
    expect(item("Node 8").querySelector(".lat")!.textContent).toBe("120ms");
    // A change of order lists the nodes again: the page's latencies stay.
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    await settle(200);
    expect(bridge.commandCalls("list_custom_config_nodes")).toHaveLength(2);
    expect(item("Node 8").querySelector(".lat")!.textContent).toBe("120ms");
    expect(bridge.commandCalls("list_nodes_page")).toEqual([]);
  });

  it("shows the restart banner after leaving the core's own selection until the new configuration applies", async () => {
    settings.auto_select = "kernel";
    bridge.on("set_current_node", (args) => ({ ...settings, current_node_id: args.nodeId, auto_select: "off" }));
    bridge.on("get_proxy_status", () => ({ running: true, core_state: "running" }));
    await mount();
    fireEvent.click(item("Node 1"));
    await settle();
    expect(bridge.commandCalls("set_current_node")).toEqual([{ nodeId: "n1" }]);
    expect(screen.getByRole("status").textContent).toContain("Switched to manual mode");
    expect(item("Node 2").disabled).toBe(true);
    act(() => bridge.emit("config-apply-status", { status: "ready" }));
    await settle();
    expect(screen.queryByRole("status")).toBeNull();
    expect(item("Node 1").className).toContain("active");
    // The choice turned automatic selection off: a further choice restarts nothing.
    fireEvent.click(item("Node 2"));
    await settle();
    expect(bridge.commandCalls("get_proxy_status")).toHaveLength(1);
  });

  it("keeps the current node when the choice fails, and ignores a click on the current node", async () => {
    bridge.on("set_current_node", () => {
      throw "item not found: n1";
    });
    await mount();
    fireEvent.click(item("Node 0"));
    fireEvent.click(item("Node 1"));
    await settle();
    expect(bridge.commandCalls("set_current_node")).toEqual([{ nodeId: "n1" }]);
    expect(screen.getByRole("dialog").textContent).toContain("item not found: n1");
    expect(item("Node 0").className).toContain("active");
    expect(item("Node 1").className).not.toContain("active");
  });
});
