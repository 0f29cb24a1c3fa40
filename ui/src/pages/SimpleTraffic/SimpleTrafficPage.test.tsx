import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectionRecord } from "../../api/types";
import { connectionRecord } from "../../test/connectionRecord";
import { flushAsync, useFakeClock, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { connectionHost, connectionNode, filterConnections } from "./trafficModel";

function conn(id: string, extra: Partial<ConnectionRecord> = {}): ConnectionRecord {
  return connectionRecord(id, {
    destination: `${id}.example.com:443`,
    host: `${id}.example.com`,
    conn_type: "HTTP",
    node_name: "HK 1",
    process: "curl",
    ...extra,
  });
}

describe("trafficModel", () => {
  const rows = [conn("alpha"), conn("beta", { process: "Firefox", network: "udp" }), conn("gamma", { node_name: "JP Tokyo" })];
  it.each([
    ["", ["alpha", "beta", "gamma"]],
    ["  FIREFOX ", ["beta"]],
    ["udp", ["beta"]],
    ["tokyo", ["gamma"]],
    ["alpha.example", ["alpha"]],
    ["nothing", []],
  ])("finds %j in %j", (query, ids) => {
    expect(filterConnections(rows, query).map((r) => r.id)).toEqual(ids);
  });

  it("names a row by host, else destination, and its node by name, else tag", () => {
    expect(connectionHost(conn("a", { host: "", destination: "1.2.3.4:53" }))).toEqual({ label: "1.2.3.4:53", tooltip: "1.2.3.4:53" });
    expect(connectionHost(conn("a", { host: "", destination: "" }))).toEqual({ label: "—", tooltip: "" });
    expect(connectionNode(conn("a", { node_name: "", node_tag: "proxy" }))).toBe("proxy");
    expect(connectionNode(conn("a", { node_name: "", node_tag: "" }))).toBe("—");
  });
});

describe("SimpleTrafficPage", () => {
  let bridge: FakeBridge;

  beforeEach(async () => {
    bridge = await withFakeBridge();
    useFakeClock();
    bridge.on("get_settings", () => ({ locale: "en" }));
    bridge.on("get_proxy_status", () => ({ running: true, core_state: "running" }));
  });
  afterEach(() => vi.useRealTimers());

  async function mount() {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { default: SimpleTrafficPage } = await import("./SimpleTrafficPage");
    render(
      <LocaleProvider>
        <SimpleTrafficPage />
      </LocaleProvider>,
    );
    await settle();
  }

  async function settle(ms = 0) {
    await act(() => vi.advanceTimersByTimeAsync(ms));
    await act(() => flushAsync());
  }

  it("follows the connections by revision and searches them", async () => {
    let revision = 0;
    bridge.on("list_connection_changes", () => {
      revision += 1;
      return revision === 1
        ? { rows: [conn("a", { upload: 1536, download: 2048 }), conn("b")], removed_ids: [], order_ids: ["a", "b"], order_revision: 1, revision: 1, unchanged: false, full: true }
        : { rows: [], removed_ids: ["b"], order_revision: 1, revision: 2, unchanged: false, full: false };
    });
    await mount();
    expect(document.querySelectorAll(".simple-conn-item")).toHaveLength(2);
    expect(document.querySelector(".simple-conn-meta")!.textContent).toBe("HK 1↑1.5 KB ↓2.0 KB");
    expect(document.querySelector(".page-desc")!.textContent).toBe("Active connections · ~1s refresh · active 2");
    await settle(1500);
    expect(bridge.commandCalls("list_connection_changes")[1]).toEqual({ sinceRevision: 1, lastOrderRevision: 1 });
    expect(document.querySelectorAll(".simple-conn-item")).toHaveLength(1);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "zzz" } });
    expect(screen.getByText("No active connections")).toBeTruthy();
  });

  it("says the core is not running, and shows a repeated failure once", async () => {
    bridge.on("get_proxy_status", () => Promise.reject("core error: gone"));
    bridge.on("list_connection_changes", () => Promise.reject("controller error: journal closed"));
    await mount();
    expect(document.querySelector(".page-desc")!.textContent).toContain("Not running");
    expect(screen.getByRole("dialog").textContent).toContain("controller error: journal closed");
    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]);
    await settle(1500);
    expect(bridge.commandCalls("list_connection_changes")).toHaveLength(2);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
