import { describe, expect, it, vi } from "vitest";
import type { CaptureMode, ProxyStatus } from "../api/types";
import { deferred, flushAsync } from "../test/fakeBridge";
import { createCaptureModeRunner, statusCaptureMode } from "./useCaptureMode";

function status(extra: Partial<ProxyStatus> = {}): ProxyStatus {
  return { running: true, core_state: "running", capture_mode: "off", ...extra } as ProxyStatus;
}

function harness(start: ProxyStatus | null) {
  let current = start;
  const sends: Array<{ mode: CaptureMode; answer: ReturnType<typeof deferred<ProxyStatus>> }> = [];
  const errors: string[] = [];
  const afterTun = vi.fn();
  const readStatus = vi.fn(() => Promise.resolve(status({ capture_mode: "system" })));
  const runner = createCaptureModeRunner({
    getStatus: () => current,
    setStatus: (next) => (current = next),
    reportError: (text) => errors.push(text),
    afterTun,
    readStatus,
    send: (mode) => {
      const answer = deferred<ProxyStatus>();
      sends.push({ mode, answer });
      return answer.promise;
    },
  });
  return { runner, sends, errors, afterTun, readStatus, status: () => current };
}

describe("statusCaptureMode", () => {
  it.each([
    [null, "off"],
    [{ capture_mode: "tun" }, "tun"],
    [{ capture_mode: undefined, tun_enabled: true, system_proxy: true }, "tun"],
    [{ capture_mode: undefined, system_proxy: true }, "system"],
    [{ capture_mode: "off", system_proxy: true }, "system"],
  ])("reads %j as %s", (extra, want) => {
    expect(statusCaptureMode(extra === null ? null : status(extra as Partial<ProxyStatus>))).toBe(want);
  });
});

describe("createCaptureModeRunner", () => {
  it("shows a request at once and lets only the last of quick requests decide", async () => {
    const h = harness(status());
    h.runner.request("system");
    expect([h.runner.shownMode(), h.runner.busy(), h.status()?.system_proxy]).toEqual(["system", true, true]);
    h.runner.request("tun");
    expect(h.runner.shownMode()).toBe("tun");
    expect(h.sends.map((s) => s.mode)).toEqual(["system"]);
    // The answer to the superseded request is dropped; the waiting one goes next.
    h.sends[0].answer.resolve(status({ capture_mode: "system" }));
    await flushAsync();
    expect(h.sends.map((s) => s.mode)).toEqual(["system", "tun"]);
    expect(h.runner.shownMode()).toBe("tun");
    h.sends[1].answer.resolve(status({ capture_mode: "tun", tun_enabled: true }));
    await flushAsync();
    expect([h.runner.shownMode(), h.runner.busy()]).toEqual(["tun", false]);
    expect(h.afterTun).toHaveBeenCalledTimes(1);
    expect(h.errors).toEqual([]);
  });

  it("does nothing for the mode already shown", () => {
    const h = harness(status({ capture_mode: "system" }));
    h.runner.request("system");
    expect([h.sends.length, h.runner.busy()]).toEqual([0, false]);
  });

  it("puts the status from before the change back when the change fails", async () => {
    const before = status({ capture_mode: "off" });
    const h = harness(before);
    h.runner.request("system");
    h.sends[0].answer.reject("core error: no system proxy here");
    await flushAsync();
    expect(h.errors).toEqual(["core error: no system proxy here"]);
    expect(h.status()).toBe(before);
    expect([h.runner.shownMode(), h.runner.busy()]).toEqual(["off", false]);
    expect(h.afterTun).not.toHaveBeenCalled();
  });

  it("reads the status again after a failure when none was known", async () => {
    const h = harness(null);
    h.runner.request("system");
    h.sends[0].answer.reject("refused");
    await flushAsync();
    expect(h.readStatus).toHaveBeenCalledTimes(1);
    expect(h.runner.shownMode()).toBe("system");
  });
});
