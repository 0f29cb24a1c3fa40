import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, useFakeClock, withFakeBridge, type FakeBridge } from "../test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  bridge = await withFakeBridge();
  useFakeClock();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Settles a promise's outcome into a record the test can inspect after advancing the clock. */
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

describe("busy indicator", () => {
  it("keeps runtime commands pending for their minimum busy time, for success and failure alike", async () => {
    const proxy = await import("./proxy");
    const cases = [
      { name: "stop_proxy", run: () => proxy.stopProxy(), answerMs: 100, minMs: 550, fails: false },
      { name: "restart_proxy", run: () => proxy.restartProxy(), answerMs: 100, minMs: 700, fails: false },
      { name: "start_proxy", run: () => proxy.startProxy(), answerMs: 100, minMs: 550, fails: true },
      { name: "set_outbound_mode", run: () => proxy.setOutboundMode("global"), answerMs: 900, minMs: 900, fails: false },
    ];
    for (const c of cases) {
      bridge.on(c.name, () => new Promise((resolve, reject) => setTimeout(() => (c.fails ? reject("busy core") : resolve({ running: true, core_state: "running" })), c.answerMs)));
      const outcome = track(c.run());
      await vi.advanceTimersByTimeAsync(c.minMs - 1);
      expect(outcome.settled, c.name).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(outcome.settled, c.name).toBe(true);
      expect(outcome.error, c.name).toBe(c.fails ? "busy core" : undefined);
    }
  });

  it("stays busy until every overlapping indicator has ended, and ignores a second end", async () => {
    const client = await import("./client");
    const states: boolean[] = [];
    client.onBusyChange((busy) => states.push(busy));
    const endFirst = client.beginBusy(100);
    const endSecond = client.beginBusy(300);
    await vi.advanceTimersByTimeAsync(150);
    await endFirst();
    await endFirst();
    expect(states.at(-1)).toBe(true);
    const second = track(endSecond());
    await vi.advanceTimersByTimeAsync(149);
    expect(second.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(states).toEqual([false, true, true, true, false]);
  });
});

describe("remembered status", () => {
  it("hands a status result to every subscriber in order and remembers it only after the busy time", async () => {
    const client = await import("./client");
    const proxy = await import("./proxy");
    const seen: string[] = [];
    client.onStatus((status) => seen.push(`a:${status.core_state}`));
    client.onStatus((status) => seen.push(`b:${status.core_state}`));
    bridge.on("start_proxy", () => ({ running: true, core_state: "running" }));
    const started = proxy.startProxy(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(client.lastStatus()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(540);
    await started;
    expect(seen).toEqual(["a:running", "b:running"]);
    expect(bridge.commandCalls("start_proxy")).toEqual([{ enableSystemProxy: true }]);
  });

  it("reaches no subscriber when refreshing the status fails", async () => {
    const client = await import("./client");
    const proxy = await import("./proxy");
    const listener = vi.fn();
    client.onStatus(listener);
    await expect(proxy.refreshStatus()).resolves.toBeUndefined();
    expect(listener).not.toHaveBeenCalled();
    expect(client.lastStatus()).toBeUndefined();
  });

  it("remembers settings from settings commands but not from set_core_type", async () => {
    const client = await import("./client");
    const settings = await import("./settings");
    const cores = await import("./cores");
    bridge.on("set_current_node", () => ({ mixed_port: 1 }));
    bridge.on("set_core_type", () => ({ mixed_port: 2 }));
    await settings.setCurrentNode("n1");
    await cores.setCoreType("xray");
    expect(client.lastSettings()?.mixed_port).toBe(1);
  });
});

describe("patchSettings", () => {
  it("merges patches made within 60 ms into one update that answers every caller", async () => {
    const settings = await import("./settings");
    const client = await import("./client");
    bridge.on("update_settings", () => ({ mixed_port: 7890 }));
    const first = track(settings.patchSettings({ locale: "en" }));
    await vi.advanceTimersByTimeAsync(10);
    const second = track(settings.patchSettings({ theme: "aerospace", locale: "zh" }));
    await vi.advanceTimersByTimeAsync(49);
    expect(bridge.commandCalls("update_settings")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const [args] = bridge.commandCalls("update_settings");
    expect(Object.keys(args)).toHaveLength(33);
    expect(Object.keys(args)[0]).toBe("mixedPort");
    expect(args).toMatchObject({ locale: "zh", theme: "aerospace", mixedPort: null, glowColor: null });
    expect(first.value).toEqual({ mixed_port: 7890 });
    expect(second.value).toBe(first.value);
    expect(client.lastSettings()).toBe(first.value);
  });

  it("sends a patch made during an update in a second update 60 ms after the first answers", async () => {
    const settings = await import("./settings");
    const answer = deferred<object>();
    bridge.on("update_settings", () => answer.promise);
    void settings.patchSettings({ locale: "en" });
    await vi.advanceTimersByTimeAsync(60);
    const late = track(settings.patchSettings({ accent: "blue" }));
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.commandCalls("update_settings")).toHaveLength(1);
    bridge.on("update_settings", () => ({ accent: "blue" }));
    answer.resolve({ locale: "en" });
    await vi.advanceTimersByTimeAsync(59);
    expect(bridge.commandCalls("update_settings")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.commandCalls("update_settings")[1]).toMatchObject({ accent: "blue", locale: null });
    expect(late.value).toEqual({ accent: "blue" });
  });

  it("rejects every caller of a failed update with its error and keeps the last settings", async () => {
    const settings = await import("./settings");
    const client = await import("./client");
    client.rememberSettings({ mixed_port: 2080, api_port: 19090 });
    bridge.on("update_settings", () => Promise.reject("端口 2080 与其他监听端口冲突"));
    const a = track(settings.patchSettings({ mixedPort: 2080 }));
    const b = track(settings.patchSettings({ allowLan: null }));
    await vi.advanceTimersByTimeAsync(60);
    expect([a.error, b.error]).toEqual(["端口 2080 与其他监听端口冲突", "端口 2080 与其他监听端口冲突"]);
    expect(bridge.commandCalls("update_settings")[0].allowLan).toBeNull();
    expect(client.lastSettings()?.mixed_port).toBe(2080);
  });
});

describe("latency fan-out", () => {
  it("shares one event subscription and hands every entry to every listener in order", async () => {
    const client = await import("./client");
    const seen: string[] = [];
    client.onNodeLatency((entry) => seen.push(`a:${entry.id}`));
    const release = client.onNodeLatency((entry) => seen.push(`b:${entry.id}`));
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.listenerCount("node-latency-changed")).toBe(1);
    bridge.emit("node-latency-changed", [{ id: "n1" }, { id: "n2" }]);
    release();
    bridge.emit("node-latency-changed", null);
    bridge.emit("node-latency-changed", [{ id: "n3" }]);
    expect(seen).toEqual(["a:n1", "b:n1", "a:n2", "b:n2", "a:n3"]);
  });
});

describe("waitForConfigApply", () => {
  it("passes over restarting, settles on the first ready or error, and lets go of the event", async () => {
    const client = await import("./client");
    const ready = track(client.waitForConfigApply());
    await vi.advanceTimersByTimeAsync(0);
    bridge.emit("config-apply-status", { status: "restarting" });
    await vi.advanceTimersByTimeAsync(0);
    expect(ready.settled).toBe(false);
    bridge.emit("config-apply-status", { status: "ready" });
    bridge.emit("config-apply-status", { status: "error", error: "late" });
    await vi.advanceTimersByTimeAsync(0);
    expect(ready.value).toBe("ready");
    expect(bridge.listenerCount("config-apply-status")).toBe(0);

    const failed = track(client.waitForConfigApply());
    await vi.advanceTimersByTimeAsync(0);
    bridge.emit("config-apply-status", { status: "error", error: "boom" });
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.value).toBe("error");
  });

  it("times out after 30 s without an event", async () => {
    const client = await import("./client");
    const outcome = track(client.waitForConfigApply());
    await vi.advanceTimersByTimeAsync(29_999);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.value).toBe("timeout");
    expect(bridge.listenerCount("config-apply-status")).toBe(0);
  });
});

describe("wrappers", () => {
  it("send the arguments the program expects, with null for what the page leaves out", async () => {
    const subscriptions = await import("./subscriptions");
    const remoteRules = await import("./remoteRules");
    const logs = await import("./logs");
    const shell = await import("./shell");
    bridge.on("refresh_subscription", () => ({}));
    bridge.on("list_remote_rule_items", () => ({}));
    bridge.on("list_app_logs", () => ({}));
    bridge.on("add_subscription_url", () => ({}));
    await subscriptions.refreshSubscription("s1");
    await remoteRules.listRemoteRuleItems("r1", 0, 50, "   ");
    await logs.listAppLogs();
    await subscriptions.addSubscriptionUrl({ name: "Home", url: "https://example.com/sub" });
    expect(bridge.calls.map((call) => [call.command, call.args])).toEqual([
      ["refresh_subscription", { id: "s1", viaProxy: null }],
      ["list_remote_rule_items", { id: "r1", offset: 0, limit: 50, query: null }],
      ["list_app_logs", { minLevel: "info", limit: 500, query: null, afterId: null }],
      [
        "add_subscription_url",
        { name: "Home", url: "https://example.com/sub", viaProxy: false, autoUpdate: false, autoUpdateIntervalMin: 1440, userAgent: null },
      ],
    ]);
    // The shell's own calls swallow their failures.
    await expect(shell.peekPendingImportUrls()).resolves.toEqual([]);
    await expect(shell.setUiModePref("simple")).resolves.toBeUndefined();
  });
});
