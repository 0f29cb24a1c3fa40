import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;

function remote(n: number) {
  return Array.from({ length: n }, (_, i) => ({ id: `s${i}`, name: `Sub ${i}`, source_kind: "url", node_count: 1, enabled: i === 0 }));
}

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en", mix_mode: false, runtime_source: "generated" }));
});

async function mountPage(subs: ReturnType<typeof remote>) {
  bridge.on("list_subscriptions", () => subs);
  const { default: ConfigPage } = await import("./ConfigPage");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  render(
    <LocaleProvider>
      <ConfigPage />
    </LocaleProvider>,
  );
  await vi.waitFor(() => expect(document.querySelectorAll(".sub-card")).toHaveLength(subs.length));
  const updateAll = [...document.querySelectorAll<HTMLButtonElement>(".header-actions .glass-btn")].find((b) => /Update all/.test(b.textContent ?? ""))!;
  return { updateAll };
}

describe("update all", () => {
  it("refreshes at most four at a time and gathers the skipped entries in list order", async () => {
    const pending = new Map<string, ReturnType<typeof deferred>>();
    bridge.on("refresh_subscription", ({ id }) => {
      const gate = deferred();
      pending.set(id as string, gate);
      return gate.promise;
    });
    const subs = remote(6);
    const { updateAll } = await mountPage(subs);
    await act(async () => fireEvent.click(updateAll));
    expect(bridge.commandCalls("refresh_subscription").map((c) => c.id)).toEqual(["s0", "s1", "s2", "s3"]);
    const answer = (id: string, skipped: Array<{ name: string; reason: string }>) => ({
      subscription: { ...subs.find((s) => s.id === id), source_display: `https://${id}.example` },
      node_count: 1,
      skipped_count: skipped.length,
      skipped,
    });
    await act(async () => pending.get("s2")!.resolve(answer("s2", [{ name: "x", reason: "bad" }])));
    expect(bridge.commandCalls("refresh_subscription").map((c) => c.id)).toEqual(["s0", "s1", "s2", "s3", "s4"]);
    for (const id of ["s0", "s1", "s3", "s4"]) await act(async () => pending.get(id)!.resolve(answer(id, [])));
    await act(async () => pending.get("s5")!.resolve(answer("s5", [{ name: "y", reason: "worse" }, { name: "z", reason: "worst" }])));
    await vi.waitFor(() => expect(document.querySelector(".skipped-nodes-modal")).not.toBeNull());
    expect(document.querySelector(".skipped-nodes-modal h2")?.textContent).toBe("3 nodes were not imported");
    expect([...document.querySelectorAll(".skipped-report-sub strong")].map((e) => e.textContent)).toEqual(["Sub 2", "Sub 5"]);
  });

  it("shows the first five failures joined, named by subscription", async () => {
    bridge.on("refresh_subscription", ({ id }) => Promise.reject(`fetch failed for ${id}`));
    const { updateAll } = await mountPage(remote(7));
    await act(async () => fireEvent.click(updateAll));
    await vi.waitFor(() => expect(document.querySelector(".error-modal-text")).not.toBeNull());
    expect(document.querySelector(".error-modal-text")?.textContent).toBe(
      [0, 1, 2, 3, 4].map((i) => `Sub ${i}: fetch failed for s${i}`).join("；"),
    );
    expect(document.querySelector(".skipped-nodes-modal")).toBeNull();
  });
});

describe("a custom config the core runs as it is", () => {
  it("marks only that card, makes every card read-only and locks mix mode", async () => {
    bridge.on("get_settings", () => ({ locale: "en", mix_mode: false, runtime_source: "singbox:c1" }));
    const subs = [
      ...remote(1),
      { id: "c1", name: "Mine", source_kind: "custom", node_count: 0, enabled: false },
      { id: "c2", name: "Other", source_kind: "custom", node_count: 0, enabled: false },
    ];
    await mountPage(subs);
    await vi.waitFor(() => expect(document.querySelector(".sub-card.enabled")?.getAttribute("data-id")).toBe("c1"));
    expect([...document.querySelectorAll(".sub-card")].map((card) => [card.getAttribute("data-id"), card.querySelector(".sub-card-pick") !== null, card.className.includes("readonly")])).toEqual([
      ["s0", false, true],
      ["c1", false, true],
      ["c2", false, true],
    ]);
    expect(document.querySelectorAll(".sub-card.enabled")).toHaveLength(1);
    expect(document.querySelector<HTMLButtonElement>(".header-actions [role=switch], .header-actions button.glass-switch")?.disabled).toBe(true);
  });
});

describe("the add dialog asked for from the Overview", () => {
  it("is open as the page opens, once: the next visit opens the page alone", async () => {
    bridge.on("list_subscription_urls", () => []);
    const { requestAddProfile } = await import("../../state/addProfileRequest");
    requestAddProfile();
    await mountPage(remote(1));
    expect(document.querySelector(".config-add-modal")).not.toBeNull();

    cleanup();
    await mountPage(remote(1));
    expect(document.querySelector(".config-add-modal")).toBeNull();
  });
});
