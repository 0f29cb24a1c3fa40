import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { ChainDiagnosis, NodePool, ProxyChain } from "../../../api/types";
import { flushAsync, withFakeBridge, type FakeBridge } from "../../../test/fakeBridge";

const nodes = [
  { id: "n1", name: "HK 01", protocol: "vmess" },
  { id: "n2", name: "hk-02", protocol: "trojan" },
  { id: "n3", name: "HK IPLC 03", protocol: "vless" },
];
const keywordPool: NodePool = { id: "pool-k", name: "Hong Kong", mode: { mode: "keyword", include: ["HK"], exclude: ["IPLC"] } };
const explicitPool: NodePool = { id: "pool-e", name: "Picked", mode: { mode: "explicit", node_ids: ["n1", "gone"] } };
const chains: ProxyChain[] = [
  {
    id: "chain-a",
    name: "Twice",
    hops: [
      { kind: "pool", pool_id: "pool-k" },
      { kind: "node", node_id: "n1" },
      { kind: "pool", pool_id: "pool-k" },
    ],
  },
  { id: "chain-b", name: "Orphan", hops: [{ kind: "node", node_id: "n2" }, { kind: "pool", pool_id: "pool-deleted" }] },
];

let bridge: FakeBridge;

async function renderTab() {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
  bridge.on("list_pools", () => [keywordPool, explicitPool]);
  bridge.on("list_chains", () => chains);
  bridge.on("list_all_nodes", () => nodes);
  bridge.on("list_chain_usage", () => ({ "chain-a": ["Video", "Games"] }));
  const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
  const { ChainTab } = await import("./ChainTab");
  render(
    <LocaleProvider>
      <ChainTab />
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}

const poolRow = (id: string) => document.querySelector(`[data-pool-id="${id}"]`)!;
const chainCard = (id: string) => document.querySelector(`[data-chain-id="${id}"]`)!;
const menuOf = (element: Element) => element.querySelector(".rule-menu-trigger")!;

beforeEach(() => localStorage.clear());

describe("ChainTab", () => {
  it("lists pools with their members and use, and chains with stale hops marked", async () => {
    await renderTab();
    const keyword = poolRow("pool-k");
    expect(keyword.querySelector(".chain-pool-row-kw")!.textContent).toBe("+HK \u2212IPLC");
    expect(keyword.querySelector(".chain-row-meta")!.textContent).toBe("2 nodes");
    expect(keyword.querySelector(".chain-card-usage")!.textContent).toBe("Used by 2 chains");
    const explicit = poolRow("pool-e");
    expect(explicit.querySelector(".chain-row-meta")!.textContent).toBe("2 nodes");
    expect(explicit.querySelector(".chain-card-usage")).toBeNull();

    const used = chainCard("chain-a").querySelector(".chain-card-usage")!;
    expect(used.textContent).toBe("Used by 2 rule sets");
    expect(chainCard("chain-b").querySelector(".chain-card-usage.none")).not.toBeNull();
    const stations = chainCard("chain-b").querySelectorAll(".chain-station");
    expect(stations[1].classList.contains("stale")).toBe(true);
    expect(stations[1].querySelector(".chain-station-name")!.textContent).toBe("pool-deleted");
    expect([...chainCard("chain-a").querySelectorAll(".chain-station-dot")].map((dot) => dot.className)).toEqual([
      "chain-station-dot entry",
      "chain-station-dot mid",
      "chain-station-dot exit",
    ]);
  });

  it("keeps one row menu open, and closes it on Escape", async () => {
    await renderTab();
    fireEvent.click(menuOf(poolRow("pool-k")));
    expect(document.querySelectorAll(".chain-menu-pop")).toHaveLength(1);
    fireEvent.click(menuOf(chainCard("chain-b")));
    const open = document.querySelectorAll(".chain-menu-pop");
    expect(open).toHaveLength(1);
    // The second of two chains opens upwards.
    expect(open[0].classList.contains("up")).toBe(true);
    expect(chainCard("chain-b").contains(open[0])).toBe(true);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(document.querySelector(".chain-menu-pop")).toBeNull();
  });

  it("shows the program's refusal of a delete and keeps the lists", async () => {
    await renderTab();
    bridge.on("delete_chain", () => {
      throw "链路被以下规则集引用，无法删除：Video、Games";
    });
    fireEvent.click(menuOf(chainCard("chain-a")));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    expect(screen.getByText(/Delete chain “Twice”\?/)).toBeTruthy();
    fireEvent.click(document.querySelector(".chain-confirm-modal .glass-btn.danger")!);
    await act(() => flushAsync());
    expect(document.querySelector(".chain-confirm-modal")).toBeNull();
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("链路被以下规则集引用，无法删除：Video、Games");
    expect(chainCard("chain-a")).not.toBeNull();
    expect(bridge.commandCalls("list_chains")).toHaveLength(1);
  });

  it("checks the pool form first, then sends the chosen nodes in the order picked", async () => {
    await renderTab();
    bridge.on("create_pool", (args) => ({ id: "pool-new", name: args.name, mode: args.mode }));
    fireEvent.click(document.querySelectorAll(".chain-section-head .glass-btn")[0]);
    const dialog = document.querySelector(".chain-pool-modal")!;
    fireEvent.click(dialog.querySelector(".modal-footer .glass-btn.primary")!);
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("Pool name is required");
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);

    fireEvent.change(screen.getByPlaceholderText("e.g. Hong Kong nodes"), { target: { value: "  Mine " } });
    fireEvent.click(dialog.querySelector(".modal-footer .glass-btn.primary")!);
    expect(document.querySelector(".error-modal-text")!.textContent).toBe("Select at least one node");
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);

    fireEvent.click(screen.getByRole("checkbox", { name: "HK IPLC 03" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "HK 01" }));
    expect(screen.getByText("2 nodes selected")).toBeTruthy();
    fireEvent.click(dialog.querySelector(".modal-footer .glass-btn.primary")!);
    await act(() => flushAsync());
    expect(bridge.commandCalls("create_pool")).toEqual([{ name: "Mine", mode: { mode: "explicit", node_ids: ["n3", "n1"] } }]);
    expect(document.querySelector(".chain-pool-modal")).toBeNull();
    expect(bridge.commandCalls("list_pools")).toHaveLength(2);
  });

  it("shows a diagnosis row per hop, the stale hop and the exit's place", async () => {
    await renderTab();
    const result: ChainDiagnosis = {
      hops: [
        { label: "HK 01", kind: "node", stale: false, soloMs: 40, chainedMs: 41 },
        { label: "pool-deleted", kind: "pool", stale: true },
        { label: "hk-02", kind: "node", stale: false, soloError: "timeout", chainedMs: null },
      ],
      exit: {
        geo: { ip: "192.0.2.9", country: "Japan", countryCode: "jp", region: "", city: "Tokyo", asn: 2497, asnOrganization: "IIJ" },
        tarvexError: "tarvex 探测超时",
      },
    };
    bridge.on("diagnose_chain", () => result);
    fireEvent.click(menuOf(chainCard("chain-b")));
    fireEvent.click(screen.getByRole("menuitem", { name: "Diagnose" }));
    fireEvent.click(screen.getByRole("button", { name: "Start diagnosis" }));
    await act(() => flushAsync());
    expect(bridge.commandCalls("diagnose_chain")).toEqual([{ chainId: "chain-b" }]);
    const rows = document.querySelectorAll(".chain-diag-row:not(.chain-diag-head)");
    expect([...rows[0].querySelectorAll(".chain-diag-cell")].map((cell) => cell.textContent)).toEqual(["40 ms", "41 ms"]);
    expect(rows[1].querySelector(".chain-diag-cell")!.textContent).toBe("✗ Node missing");
    expect(rows[2].classList.contains("whole")).toBe(true);
    expect([...rows[2].querySelectorAll(".chain-diag-cell")].map((cell) => cell.textContent)).toEqual(["✗", "—"]);
    expect(document.querySelector(".chain-diag-geo-cc")!.textContent).toBe("JP");
    expect(document.querySelector(".chain-diag-geo-place")!.textContent).toBe("Japan · Tokyo");
    expect(document.querySelector(".chain-diag-geo-asn")!.textContent).toBe("2497 · IIJ");
    expect(screen.getByRole("button", { name: "Re-test" })).toBeTruthy();
  });
});
