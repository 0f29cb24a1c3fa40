import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, flushAsync, withFakeBridge, type FakeBridge } from "../../../test/fakeBridge";

let bridge: FakeBridge;

const summary = (id: string, enabled: boolean, ruleCount = 2) => ({
  id,
  name: `Set ${id}`,
  builtin: false,
  rule_count: ruleCount,
  enabled,
  ownership: "user",
  strategy: "proxy",
  dns_strategy: "remote",
  resettable: false,
});

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ route_final: "proxy" }));
  bridge.on("list_rule_sets", () => [summary("a", true), summary("b", false, 0)]);
  bridge.on("get_rule_set", (args) => ({ id: args.id, name: "x", rules: [] }));
  bridge.on("list_all_nodes", () => []);
  bridge.on("list_chains", () => []);
});
afterEach(() => vi.useRealTimers());

async function mount() {
  const { LocaleProvider } = await import("../../../i18n/LocaleProvider");
  const { RulesTab } = await import("./RulesTab");
  render(
    <LocaleProvider>
      <RulesTab />
    </LocaleProvider>,
  );
  await act(() => flushAsync());
}

const switchOf = (id: string) =>
  document.querySelector(`[data-ruleset-id="${id}"] .ruleset-switch button`) as HTMLButtonElement;

// The first mount loads the tab and its dialogs afresh.
describe("RulesTab", { timeout: 30_000 }, () => {
  it("keeps the newest switch state when an older change fails after it", async () => {
    const first = deferred<null>();
    const answers = [first.promise, Promise.resolve(null)];
    bridge.on("set_rule_set_enabled", () => answers.shift());
    await mount();
    fireEvent.click(switchOf("a"));
    fireEvent.click(switchOf("a"));
    expect(switchOf("a").getAttribute("aria-checked")).toBe("true");
    await act(async () => {
      first.reject("busy");
      await flushAsync();
    });
    expect(switchOf("a").getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByText("busy")).toBeNull();
    expect(document.querySelector('[data-ruleset-id="a"] .ruleset-toggle-spinner')).not.toBeNull();
    expect(bridge.commandCalls("set_rule_set_enabled").map((a) => a.enabled)).toEqual([false, true]);
  });

  it("puts the switch back and shows the text when the apply fails", async () => {
    bridge.on("set_rule_set_enabled", () => null);
    await mount();
    fireEvent.click(switchOf("a"));
    await act(() => flushAsync());
    expect(switchOf("a").getAttribute("aria-checked")).toBe("false");
    await act(async () => {
      bridge.emit("rule-set-apply-status", { id: "a", enabled: false, status: "restarting", error: null });
      bridge.emit("rule-set-apply-status", { id: "a", enabled: false, status: "error", error: "已保存，但重启内核失败: x" });
      await flushAsync();
    });
    expect(switchOf("a").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("已保存，但重启内核失败: x")).toBeTruthy();
  });

  it("does not let an empty disabled set be switched on", async () => {
    await mount();
    expect(switchOf("b").disabled).toBe(true);
  });

  it("moves a set with the arrow keys and sends the new order once", async () => {
    bridge.on("reorder_rule_sets", (args) => (args.ids as string[]).map((id) => summary(id, id === "a")));
    await mount();
    const item = document.querySelector('[data-ruleset-id="a"]') as HTMLElement;
    fireEvent.keyDown(item, { key: "ArrowUp" });
    fireEvent.keyDown(item, { key: "ArrowDown" });
    await act(() => flushAsync());
    expect(bridge.commandCalls("reorder_rule_sets")).toEqual([{ ids: ["b", "a"] }]);
  });
});
