import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { NodePool, NodeView, ProxyChain, RuleSetSummary } from "../../../api/types";
import { flushAsync, withFakeBridge } from "../../../test/fakeBridge";

beforeEach(async () => {
  const bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en" }));
});

const nodes = [{ id: "n-tokyo", name: "Tokyo", server: "t.example", port: 443, protocol: "vless" }] as unknown as NodeView[];
const pools: NodePool[] = [{ id: "p-fast", name: "Fast pool", mode: { mode: "explicit", node_ids: [] } }];
const chains: ProxyChain[] = [
  {
    id: "c-1",
    name: "Home exit",
    hops: [
      { kind: "node", node_id: "n-tokyo" },
      { kind: "pool", pool_id: "p-fast" },
      { kind: "node", node_id: "abcdef123456" },
    ],
  },
  { id: "c-2", name: "Office", hops: [] },
];
const set = {
  id: "s",
  name: "Streaming",
  builtin: false,
  rule_count: 3,
  enabled: true,
  strategy: "chain",
  chain_id: "c-1",
  dns_strategy: "remote",
  resettable: false,
} as unknown as RuleSetSummary;

async function mount() {
  const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
  const { EditRuleSetDialog } = await import("./RuleSetDialogs");
  render(
    <LocaleProvider>
      <EditRuleSetDialog
        set={set}
        nodes={nodes}
        chains={chains}
        pools={pools}
        onClose={() => undefined}
        onError={() => undefined}
        onSaved={async () => undefined}
      />
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}

const hops = () => [...document.querySelectorAll(".edit-set-chain-hop-chip")].map((chip) => chip.textContent);
const list = () => within(screen.getByRole("listbox", { name: "Chain" }));

describe("EditRuleSetDialog chain route", { timeout: 30_000 }, () => {
  it("names the hops of the chosen chain, searches chains by name, and shows when a chain has no hops", async () => {
    await mount();
    expect(hops()).toEqual(["Tokyo", "Fast pool", "#abcdef"]);
    expect(document.querySelectorAll(".edit-set-chain-hop-arrow")).toHaveLength(2);

    fireEvent.change(screen.getByPlaceholderText("Search chains…"), { target: { value: "OFF" } });
    expect(list().queryByRole("option", { name: "Home exit" })).toBeNull();
    fireEvent.pointerDown(list().getByRole("option", { name: "Office" }));
    expect(hops()).toEqual([]);
    expect(screen.getByText("No hops")).toBeTruthy();
    expect(document.querySelector(".edit-set-status-warn")).not.toBeNull();
  });
});
