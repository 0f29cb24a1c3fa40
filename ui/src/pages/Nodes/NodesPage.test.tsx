import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NodeView } from "../../api/types";
import { deferred, flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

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

  async function mount({ waitMs = 200 } = {}) {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { default: NodesPage } = await import("./NodesPage");
    render(
      <LocaleProvider>
        <main className="main">
          <NodesPage />
        </main>
      </LocaleProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(waitMs));
    await act(() => flushAsync());
  }

  const shownNames = () => [...document.querySelectorAll(".node-list-name")].map((n) => n.textContent);
  const search = (text: string) => fireEvent.change(document.querySelector("input.search")!, { target: { value: text } });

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
    const heart = screen.getByRole("button", { name: "Add HK 1 to favorites" });
    fireEvent.click(heart);
    expect(heart.textContent).toBe("♥");
    expect(heart.getAttribute("aria-label")).toBe("Remove HK 1 from favorites");
    await act(() => flushAsync());
    expect(heart.textContent).toBe("♡");
    expect(heart.getAttribute("aria-label")).toBe("Add HK 1 to favorites");
    expect(screen.getByRole("dialog").textContent).toContain("item not found: hk");
    expect(bridge.commandCalls("set_current_node")).toEqual([]);
  });

  it("reads the list again when the configuration was applied or the window comes back, keeping an error on screen", async () => {
    await mount();
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);
    stored = [node("jp", "JP 2"), node("kr", "KR 3")];
    act(() => bridge.emit("config-apply-status", { status: "restarting" }));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);
    act(() => bridge.emit("config-apply-status", { status: "ready" }));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_all_nodes").length).toBe(2);
    expect(shownNames()).toEqual(["JP 2", "KR 3"]);

    bridge.on("toggle_favorite_node", () => {
      throw "io error: No space left on device";
    });
    fireEvent.click(screen.getByText("KR 3").closest(".node-list-row")!.querySelector(".node-fav-btn")!);
    await act(() => flushAsync());
    expect(screen.getByRole("dialog").textContent).toContain("No space left on device");
    stored = [node("kr", "KR 3")];
    act(() => void window.dispatchEvent(new Event("focus")));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_all_nodes").length).toBe(3);
    expect(shownNames()).toEqual(["KR 3"]);
    expect(screen.getByRole("dialog").textContent).toContain("No space left on device");
  });

  it("reads the list again, once, after the program says the nodes changed, with or without a core", async () => {
    await mount();
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);
    stored = [node("jp", "JP 2"), node("kr", "KR 3")];
    act(() => {
      bridge.emit("nodes-changed", null);
      bridge.emit("nodes-changed", null);
    });
    await act(() => vi.advanceTimersByTimeAsync(200));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_all_nodes").length).toBe(2);
    expect(shownNames()).toEqual(["JP 2", "KR 3"]);
  });

  it("takes a row the store no longer holds off the page when a click meets it, with no error", async () => {
    await mount();
    stored = [node("jp", "JP 2")];
    bridge.on("set_current_node", (args) => {
      throw `item not found: ${String(args.nodeId)}`;
    });
    bridge.on("toggle_favorite_node", (args) => {
      throw `item not found: ${String(args.id)}`;
    });
    fireEvent.click(screen.getByText("HK 1"));
    await act(() => flushAsync());
    expect(bridge.commandCalls("set_current_node")).toEqual([{ nodeId: "hk" }]);
    expect(shownNames()).toEqual(["JP 2"]);
    expect(screen.queryByRole("dialog")).toBeNull();
    // A node still listed that the program cannot find is a fault to show.
    fireEvent.click(screen.getByText("JP 2").closest(".node-list-row")!.querySelector(".node-fav-btn")!);
    await act(() => flushAsync());
    expect(screen.getByRole("dialog").textContent).toContain("item not found: jp");
  });

  it("takes a vanished row off with no error when the program's cue of the same change reads the list first", async () => {
    await mount();
    stored = [node("jp", "JP 2")];
    // The click's read is answered only after the cue's later read.
    const slow = deferred<NodeView[]>();
    let reads = 0;
    bridge.on("list_all_nodes", () => (++reads === 1 ? slow.promise : stored.map((n) => ({ ...n }))));
    bridge.on("set_current_node", (args) => {
      throw `item not found: ${String(args.nodeId)}`;
    });
    fireEvent.click(screen.getByText("HK 1"));
    await act(() => flushAsync());
    act(() => void bridge.emit("nodes-changed", null));
    await act(() => vi.advanceTimersByTimeAsync(200));
    await act(() => flushAsync());
    slow.resolve(stored.map((n) => ({ ...n })));
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["JP 2"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows only favourites and keeps the count of every match", async () => {
    await mount();
    fireEvent.click(screen.getByRole("switch", { name: /Favorites/ }));
    expect(screen.queryByText("HK 1")).toBeNull();
    expect(screen.getByText("JP 2")).toBeTruthy();
    expect(document.querySelector(".page-desc .mono")?.textContent).toBe("2 nodes");
  });

  it("lists at once, searches and sorts the rows it has, and shows what the store holds after the reload", async () => {
    stored.push(node("sg", "A SG 3"));
    await mount({ waitMs: 0 });
    expect(shownNames()).toEqual(["HK 1", "JP 2", "A SG 3"]);
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);

    stored[1] = { ...stored[1], name: "JP renamed" };
    search("jp");
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    // The change shows at once from the rows the page has; the list stays on screen.
    expect(shownNames()).toEqual(["JP 2"]);
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(150));
    await act(() => flushAsync());
    expect(bridge.commandCalls("list_all_nodes").length).toBe(2);
    expect(shownNames()).toEqual(["JP renamed"]);
    search("");
    await act(() => vi.advanceTimersByTimeAsync(150));
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["A SG 3", "HK 1", "JP renamed"]);
  });

  it("shows the newest reload when an older one answers after it", async () => {
    await mount();
    const late = deferred<NodeView[]>();
    bridge.on("list_all_nodes", () => late.promise);
    search("1");
    await act(() => vi.advanceTimersByTimeAsync(150));
    bridge.on("list_all_nodes", () => [node("hk", "HK 1 new")]);
    search("");
    await act(() => vi.advanceTimersByTimeAsync(150));
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["HK 1 new"]);
    late.resolve([node("hk", "HK 1 old"), node("jp", "JP 2")]);
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["HK 1 new"]);
  });

  it("shows the program's first screen of rows until the whole list has come, only for the ungrouped, unfiltered list", async () => {
    const whole = deferred<NodeView[]>();
    bridge.on("list_all_nodes", () => whole.promise);
    bridge.on("list_nodes_page", () => ({ nodes: [node("hk", "HK 1")], total: 2, offset: 0 }));
    await mount({ waitMs: 0 });
    expect(bridge.commandCalls("list_nodes_page")).toEqual([{ query: "", sortMode: "default", offset: 0, limit: 40 }]);
    expect(shownNames()).toEqual(["HK 1"]);
    expect(document.querySelector(".page-desc .mono")?.textContent).toBe("2 nodes");
    // Favourites only: a screen of rows says nothing about all the favourites.
    fireEvent.click(screen.getByRole("switch", { name: /Favorites/ }));
    expect(shownNames()).toEqual([]);
    expect(screen.getByText("Loading…")).toBeTruthy();
    whole.resolve(stored.map((n) => ({ ...n })));
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["JP 2"]);
    expect(bridge.commandCalls("list_all_nodes").length).toBe(1);
  });

  it("asks for no first screen when the page opens on a grouped list", async () => {
    localStorage.setItem("nodes.groupBy.v2", "sub");
    try {
      await mount();
      expect(bridge.commandCalls("list_nodes_page")).toEqual([]);
      expect(shownNames()).toEqual(["HK 1", "JP 2"]);
    } finally {
      localStorage.removeItem("nodes.groupBy.v2");
    }
  });

  it("shows at once the whole list another page read, then the answer it asks for", async () => {
    const whole = deferred<NodeView[]>();
    bridge.on("list_all_nodes", () => whole.promise);
    bridge.keep("list_all_nodes", [node("hk", "HK 1 read before")]);
    const { rememberSettings } = await import("../../api/client");
    rememberSettings({ runtime_source: "generated" } as never);
    await mount({ waitMs: 0 });
    expect(shownNames()).toEqual(["HK 1 read before"]);
    expect(bridge.commandCalls("list_nodes_page")).toEqual([]);
    whole.resolve(stored.map((n) => ({ ...n })));
    await act(() => flushAsync());
    expect(shownNames()).toEqual(["HK 1", "JP 2"]);
  });

  describe("opened before its chunk has loaded", () => {
    async function opener() {
      bridge.on("list_nodes_page", () => ({ nodes: [node("hk", "HK 1")], total: 2, offset: 0 }));
      const { LocaleProvider } = await import("../../i18n/LocaleProvider");
      const { NodesPage } = await import("../../shell/pages");
      return () =>
        render(
          <LocaleProvider>
            <main className="main">
              <NodesPage fallback={<p>waiting</p>} />
            </main>
          </LocaleProvider>,
        );
    }
    const asked = () => ["list_all_nodes", "list_nodes_page"].map((c) => bridge.commandCalls(c).length);

    it("sends its asks while the chunk loads and takes them up, sending none of its own", async () => {
      const open = await opener();
      // What the page showed when it first came: the first screen that came meanwhile, no "Loading…".
      let firstShown: string[] | null = null;
      const watch = new MutationObserver(() => {
        if (firstShown === null && document.querySelector(".nodes-page")) firstShown = shownNames() as string[];
      });
      watch.observe(document.body, { subtree: true, childList: true });
      open();
      expect(screen.getByText("waiting")).toBeTruthy();
      expect(asked()).toEqual([1, 1]);
      await vi.waitFor(() => expect(shownNames()).toEqual(["HK 1", "JP 2"]));
      watch.disconnect();
      expect(firstShown).toEqual(["HK 1"]);
      expect(asked()).toEqual([1, 1]);
    });

    it("leaves nothing asked behind when it goes before the chunk came: the next opening asks anew", async () => {
      const open = await opener();
      open().unmount();
      expect(asked()).toEqual([1, 1]);
      await import("./NodesPage");
      await act(() => flushAsync());
      open();
      await vi.waitFor(() => expect(shownNames()).toEqual(["HK 1", "JP 2"]));
      expect(asked()).toEqual([2, 2]);
    });
  });
});
