import { act, fireEvent, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, withFakeBridge, type FakeBridge } from "../../test/fakeBridge";

let bridge: FakeBridge;

const stopped = { running: false, core_state: "stopped", outbound_mode: "rule" };
const failure = "core exited during start (code 1)";

beforeEach(async () => {
  bridge = await withFakeBridge();
  bridge.on("get_settings", () => ({ locale: "en", hero_style: "classic" }));
  bridge.on("list_subscriptions", () => []);
  bridge.on("list_all_nodes", () => [{ id: "n1", name: "Tokyo", type: "vmess", server: "127.0.0.1", port: 1 }]);
  bridge.on("get_proxy_status", () => stopped);
});

async function mountPage() {
  const { DashboardPage } = await import("./DashboardPage");
  const { LocaleProvider } = await import("../../i18n/LocaleProvider");
  const { ThemeProvider } = await import("../../state/theme/ThemeProvider");
  const noop = () => undefined;
  render(
    <LocaleProvider>
      <ThemeProvider>
        <DashboardPage onOpenConfig={noop} onAddProfile={noop} onOpenNodes={noop} onOpenTraffic={noop} />
      </ThemeProvider>
    </LocaleProvider>,
  );
  const start = () => document.querySelector<HTMLButtonElement>(".dash-hero-actions .btn-pill");
  await vi.waitFor(() => expect(start()?.disabled).toBe(false));
  return start()!;
}

describe("a failed start", () => {
  it("keeps one dialog open when the core's status tells the failure before the command's answer does", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const answer = deferred<unknown>();
    bridge.on("start_proxy", () => answer.promise);
    const start = await mountPage();
    await act(async () => fireEvent.click(start));

    // The core's report comes first, while the command still waits.
    const { rememberStatus } = await import("../../api/client");
    await act(async () => void rememberStatus({ ...stopped, core_state: "error", error: failure } as never));
    await vi.waitFor(() => expect(document.querySelector(".error-modal")).not.toBeNull());
    const opened = document.querySelector(".error-modal");

    await act(async () => answer.reject(failure));
    await vi.waitFor(() => expect(bridge.commandCalls("get_proxy_status").length).toBeGreaterThan(1));
    expect(document.querySelectorAll(".error-modal")).toHaveLength(1);
    expect(document.querySelector(".error-modal")).toBe(opened);
    expect(document.querySelector(".error-modal-text")?.textContent).toBe(failure);

    // Closed once, it stays closed: the same failure does not open it again.
    fireEvent.click(document.querySelector(".error-modal .modal-footer .glass-btn:last-child")!);
    expect(document.querySelector(".error-modal")).toBeNull();
  });
});

describe("the telemetry cards", () => {
  it("are named by their title and their one figure, the title the one control of each", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    bridge.on("get_proxy_status", () => ({ ...stopped, mixed_port: 7890 }));
    const opened: string[] = [];
    const { DashboardPage } = await import("./DashboardPage");
    const { LocaleProvider } = await import("../../i18n/LocaleProvider");
    const { ThemeProvider } = await import("../../state/theme/ThemeProvider");
    render(
      <LocaleProvider>
        <ThemeProvider>
          <DashboardPage
            onOpenConfig={() => opened.push("profiles")}
            onAddProfile={() => undefined}
            onOpenNodes={() => undefined}
            onOpenTraffic={() => opened.push("traffic")}
          />
        </ThemeProvider>
      </LocaleProvider>,
    );
    const { screen } = await import("@testing-library/react");
    const traffic = await screen.findByRole("button", { name: "Traffic: ↓ 0 B/s ↑ 0 B/s" });
    const titles = [traffic, ...["System port: :7890", "Probe: —", "Subscription: No subscription"].map((name) => screen.getByRole("button", { name }))];
    // Each button holds its title alone: the card's lines are text beside it, not inside a control.
    expect(titles.map((button) => button.textContent)).toEqual(["Traffic", "System port", "Probe", "Subscription"]);
    expect(screen.getByRole("group", { name: "Core · sing-box: Stopped" })).toBeTruthy();
    // The title and a click anywhere on the card act alike, once each.
    fireEvent.click(traffic);
    fireEvent.click(document.querySelector('[data-card="subscription"] .instrument-kv')!);
    expect(opened).toEqual(["traffic", "profiles"]);
  });
});

describe("rules left out of the running configuration", () => {
  const skipped = [
    { kind: "rule", name: "chained.test", reason: "链路「pooled」：Xray 内核下链路的跳点只能是节点，不能是节点池" },
    { kind: "rule_set", name: "mine", reason: "链路 x 不存在" },
  ];
  const running = { running: true, core_state: "running", outbound_mode: "rule", core_type: "xray" };

  it.each([
    ["en", "Rules left out of the running configuration (2)", "Rule “chained.test”", "Rule set “mine”"],
    ["zh", "已从运行配置中跳过的规则（2）", "规则「chained.test」", "规则集「mine」"],
  ])("are named with their reasons beside the start (%s), and go with the core", async (locale, title, rule, set) => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    bridge.on("get_settings", () => ({ locale, hero_style: "classic" }));
    const start = await mountPage();
    expect(document.querySelector(".dash-skipped-rules")).toBeNull();

    bridge.on("start_proxy", () => ({ ...running, skipped_rules: skipped }));
    bridge.on("get_proxy_status", () => ({ ...running, skipped_rules: skipped }));
    await act(async () => fireEvent.click(start));
    await vi.waitFor(() => expect(document.querySelector(".dash-skipped-rules")).not.toBeNull());
    const notice = document.querySelector(".dash-skipped-rules")!;
    expect(notice.closest(".dash-hero-copy")).not.toBeNull();
    expect(notice.getAttribute("aria-label")).toBe(title);
    const items = [...notice.querySelectorAll("li")].map((li) => [
      li.querySelector(".dash-skipped-name")?.textContent,
      li.querySelector(".dash-skipped-reason")?.textContent,
    ]);
    expect(items).toEqual([
      [rule, skipped[0].reason],
      [set, skipped[1].reason],
    ]);

    // Stopped, the core leaves nothing out.
    bridge.on("stop_proxy", () => stopped);
    bridge.on("get_proxy_status", () => stopped);
    await act(async () => fireEvent.click(document.querySelector(".dash-hero-actions .btn-pill")!));
    await vi.waitFor(() => expect(document.querySelector(".dash-skipped-rules")).toBeNull());
  });
});

describe("a stop", () => {
  it("reads as a stop until its answer, also after the core's status already says it stopped", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const live = { running: true, core_state: "running", outbound_mode: "rule" };
    bridge.on("get_proxy_status", () => live);
    const answer = deferred<unknown>();
    bridge.on("stop_proxy", () => answer.promise);
    const button = await mountPage();
    await vi.waitFor(() => expect(button.textContent).toBe("Stop"));
    await act(async () => fireEvent.click(button));
    const label = () => document.querySelector(".dash-hero-actions .btn-pill")?.textContent;
    const kicker = () => document.querySelector(".dash-hero")?.textContent ?? "";
    expect(label()).toBe("Stopping…");

    // The core's report of the stop comes first, while the command still waits.
    const { rememberStatus } = await import("../../api/client");
    await act(async () => void rememberStatus(stopped as never));
    expect(label()).toBe("Stopping…");
    expect(kicker()).toContain("STOPPING");
    expect(kicker()).not.toContain("STARTING");

    bridge.on("get_proxy_status", () => stopped);
    await act(async () => answer.resolve(stopped));
    await vi.waitFor(() => expect(label()).toBe("Start"));
  });
});
