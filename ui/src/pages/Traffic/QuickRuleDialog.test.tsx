import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { RuleSetSummary } from "../../api/types";
import { flushAsync, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { initialRuleSet } from "./QuickRuleDialog";

const set = (id: string, enabled = true) => ({ id, name: `Set ${id}`, enabled }) as RuleSetSummary;

describe("initialRuleSet", () => {
  it.each([
    [[set("a", false), set("b")], "a", "a"],
    [[set("a", false), set("b")], "gone", "b"],
    [[set("a", false), set("b", false)], null, "a"],
    [[], null, ""],
  ])("%j remembered %s picks %s", (sets, remembered, chosen) => {
    expect(initialRuleSet(sets, remembered)).toBe(chosen);
  });
});

describe("the quick rule dialog", () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    localStorage.clear();
    bridge = await withFakeBridge();
    bridge.on("get_settings", () => ({ locale: "en" }));
    bridge.on("list_rule_sets", () => [set("first"), set("second")]);
    bridge.on("create_rule_set", (args) => ({ id: "made", name: args.name }));
    bridge.on("save_rule", (args) => args.input);
  });

  async function open(onClose = () => {}) {
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { QuickRuleDialog } = await import("./QuickRuleDialog");
    const errors: Array<string | null> = [];
    render(
      <LocaleProvider>
        <QuickRuleDialog sourceHost="cdn.site.example" suffix="site.example" onClose={onClose} onError={(e) => errors.push(e)} />
      </LocaleProvider>,
    );
    await act(() => flushAsync());
    return errors;
  }

  it("adds the suffix rule to the chosen set and remembers it", async () => {
    let closed = false;
    await open(() => (closed = true));
    expect(screen.getByText(/cdn\.site\.example/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /save/i }));
    await act(() => flushAsync());
    expect(bridge.commandCalls("save_rule")[0].input).toMatchObject({
      set_id: "first",
      rule_type: "domain_suffix",
      payload: "site.example",
      target: "proxy",
      enabled: true,
    });
    expect(localStorage.getItem("traffic.lastRuleSetId")).toBe("first");
    expect(closed).toBe(true);
  });

  it("creates a named set in new-set mode, and refuses a blank name", async () => {
    await open();
    const [, newSetRadio] = screen.getAllByRole("radio");
    fireEvent.click(newSetRadio);
    const save = screen.getByRole("button", { name: /save/i }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText(/new rule set/i), { target: { value: "  Blocked  " } });
    fireEvent.click(save);
    await act(() => flushAsync());
    expect(bridge.commandCalls("create_rule_set")[0]).toMatchObject({ name: "Blocked", remoteUrl: null, target: null });
    expect(bridge.commandCalls("save_rule")[0].input).toMatchObject({ set_id: "made" });
    expect(localStorage.getItem("traffic.lastRuleSetId")).toBe("made");
  });

  it("shows a refused save and stays open", async () => {
    bridge.on("save_rule", () => {
      throw "rule set is read-only";
    });
    let closed = false;
    const errors = await open(() => (closed = true));
    fireEvent.click(screen.getByRole("button", { name: /save/i }));
    await act(() => flushAsync());
    expect(errors.at(-1)).toContain("read-only");
    expect(closed).toBe(false);
  });
});
