import { fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { withFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { mountSettingsPage } from "../../test/mountSettingsPage";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("list_rule_sets", () => []);
  bridge.on("list_all_nodes", () => []);
  bridge.on("list_chains", () => []);
});
afterEach(() => vi.useRealTimers());

async function mount(runtimeSource: string, settings: Record<string, unknown> = {}) {
  bridge.on("get_settings", () => ({ locale: "en", runtime_source: runtimeSource, route_final: "proxy", ...settings }));
  await mountSettingsPage();
}

const tab = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const hint = () => document.querySelector(".page-desc")?.textContent;

// The first mount loads the whole page and its tabs afresh, which takes a while on a busy machine.
describe("SettingsPage", { timeout: 30_000 }, () => {
  it("moves between tabs with the arrow keys on the tab strip, wrapping, and leaves them to every other control", async () => {
    await mount("generated");
    expect(tab("Application").className).toContain("active");
    fireEvent.keyDown(tab("Application"), { key: "ArrowLeft" });
    expect(tab("Version").className).toContain("active");
    fireEvent.keyDown(tab("Version"), { key: "ArrowRight" });
    fireEvent.keyDown(tab("Application"), { key: "ArrowRight" });
    expect(tab("Ports").className).toContain("active");
    // A text field, a switch or a button of the panel, and the page around it, keep the key.
    const field = document.querySelector(".ports-mixed") as HTMLInputElement;
    const secret = screen.getByRole("switch", { name: "Clash API secret" });
    for (const target of [field, secret, document.body]) {
      target.focus();
      fireEvent.keyDown(target, { key: "ArrowRight" });
      fireEvent.keyDown(target, { key: "ArrowLeft" });
      expect(tab("Ports").className).toContain("active");
    }
  });

  it("says what a switched-off controller secret exposes, and only while it is off", async () => {
    await mount("generated", { api_secret_enabled: false });
    fireEvent.click(tab("Ports"));
    const warning = () => document.querySelector(".ports-secret-off")?.textContent;
    expect(warning()).toContain("any web page you open can reach the core's controller");
    fireEvent.click(screen.getByRole("switch", { name: "Clash API secret" }));
    expect(warning()).toBeUndefined();
  });

  it("keeps the rules tab out of reach while a custom configuration runs", async () => {
    await mount("singbox:sub-1");
    expect(tab("Rules").disabled).toBe(true);
    expect(tab("Rules").title).toBe("Unavailable while a custom config is selected");
    fireEvent.keyDown(tab("Application"), { key: "ArrowRight" });
    expect(tab("Ports").className).toContain("active");
    expect(hint()).toBe("Ports · probe · TUN stack · extra listeners");
    fireEvent.keyDown(tab("Ports"), { key: "ArrowRight" });
    expect(tab("Version").className).toContain("active");
    expect(bridge.commandCalls("list_rule_sets")).toEqual([]);
  });
});
