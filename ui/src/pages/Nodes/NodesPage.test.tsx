import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NodeView } from "../../api/types";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

function node(id: string, name: string, extra: Partial<NodeView> = {}): NodeView {
  return { id, name, protocol: "trojan", server: `${id}.example.com`, port: 443, subscription_id: "a", subscription_name: "A", ...extra };
}

describe("NodesPage", () => {
  let bridge: FakeBridge;
  let stored: NodeView[];

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    stored = [node("hk", "HK 1"), node("jp", "JP 2", { favorite: true })];
    bridge.on("get_settings", () => ({ locale: "en", runtime_source: "generated", current_node_id: "jp" }));
    bridge.on("list_all_nodes", () => stored.map((n) => ({ ...n })));
  });
  afterEach(() => vi.useRealTimers());

  async function mount() {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { default: NodesPage } = await import("./NodesPage");
    render(
      <LocaleProvider>
        <main className="main">
          <NodesPage />
        </main>
      </LocaleProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(200));
    await act(() => flushAsync());
  }

  const latencyText = (name: string) =>
    screen.getByText(name).closest(".node-list-row")?.querySelector(".node-list-latency")?.textContent;

  it("streams a real test of every match into the rows and marks what the core cannot measure", async () => {
    bridge.on("list_node_ids", () => ["hk", "jp"]);
    bridge.on("test_nodes_latency", async (args) => {
      const channel = args.onResult as { onmessage: (m: unknown) => void };
      const results = [
        { id: "hk", name: "HK 1", latency_ms: 42, tested_at: 10, method: "real" },
        { id: "jp", name: "JP 2", tested_at: 10, method: "unsupported" },
      ];
      for (const r of results) channel.onmessage(r);
      stored[0] = { ...stored[0], latency_ms: 42, latency_at: 10 };
      return { results, tested: 2, ok: 1, failed: 1, method: "real" };
    });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Real latency/ }));
    await act(() => flushAsync());
    await act(() => vi.advanceTimersByTimeAsync(50));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_node_ids")).toEqual([{ query: "", sortMode: "default" }]);
    expect(bridge.commandCalls("test_nodes_latency")[0]).toMatchObject({ ids: ["hk", "jp"], timeoutMs: 3000 });
    expect(latencyText("HK 1")).toBe("42ms");
    expect(latencyText("JP 2")).toBe("Start core to test");
    // The batch ends with a reload, which keeps what the program stored.
    expect(bridge.commandCalls("list_all_nodes").length).toBe(2);
  });

  it("puts the favourite mark back and shows the error when the toggle fails", async () => {
    bridge.on("toggle_favorite_node", () => {
      throw "item not found: hk";
    });
    await mount();
    const heart = screen.getByText("HK 1").closest(".node-list-row")!.querySelector(".node-fav-btn")!;
    fireEvent.click(heart);
    expect(heart.textContent).toBe("♥");
    await act(() => flushAsync());
    expect(heart.textContent).toBe("♡");
    expect(screen.getByRole("dialog").textContent).toContain("item not found: hk");
    expect(bridge.commandCalls("set_current_node")).toEqual([]);
  });

  it("shows only favourites and keeps the count of every match", async () => {
    await mount();
    fireEvent.click(screen.getByRole("switch", { name: /Favorites/ }));
    expect(screen.queryByText("HK 1")).toBeNull();
    expect(screen.getByText("JP 2")).toBeTruthy();
    expect(document.querySelector(".page-desc .mono")?.textContent).toBe("2 nodes");
  });
});
