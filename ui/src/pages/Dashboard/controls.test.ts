import { describe, expect, it, vi } from "vitest";
import type { AutoSelectMode, CoreInfo, ProxyStatus, SmartSwitchResult } from "../../api/types";
import {
  autoSelectOf,
  coreVersionLabel,
  createAutoSelect,
  markOccurrences,
  regionName,
  searchPreview,
  smartSwitchHintKey,
  stepMatch,
} from "./dashboardModel";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The page's side of automatic selection, recorded; the program's answers are held by the test. */
function harness() {
  const shown: AutoSelectMode[] = [];
  const probing: boolean[] = [];
  const hints: string[] = [];
  const errors: string[] = [];
  const patches: Array<{ mode: AutoSelectMode; answer: ReturnType<typeof deferred<unknown>> }> = [];
  const switches: Array<ReturnType<typeof deferred<SmartSwitchResult>>> = [];
  const reload = vi.fn();
  const choose = createAutoSelect(
    {
      clearError: () => undefined,
      show: (mode) => shown.push(mode),
      setProbing: (on) => probing.push(on),
      patch: (mode) => {
        const answer = deferred<unknown>();
        patches.push({ mode, answer });
        return answer.promise;
      },
      smartSwitchNow: () => {
        const answer = deferred<SmartSwitchResult>();
        switches.push(answer);
        return answer.promise;
      },
      showHint: (key) => hints.push(key),
      showError: (text) => errors.push(text),
      reload,
      refreshStatus: () => Promise.resolve(),
    },
    (failure) => (failure instanceof Error ? failure.message : String(failure)),
  );
  return { choose, shown, probing, hints, errors, patches, switches, reload };
}

const result = (message: string): SmartSwitchResult => ({ switched: false, probed: 0, message });

describe("automatic selection", () => {
  it("reads the older smart flag and unknown values", () => {
    const s = (over: Partial<ProxyStatus>) => ({ running: false, ...over }) as ProxyStatus;
    expect(autoSelectOf(s({ auto_select: "kernel" }))).toBe("kernel");
    expect(autoSelectOf(s({ smart_switch: true }))).toBe("smart");
    expect(autoSelectOf(s({ auto_select: "off", smart_switch: true }))).toBe("off");
    expect(autoSelectOf(s({ auto_select: "bogus" }))).toBe("off");
    expect(autoSelectOf(null)).toBe("off");
  });

  it.each([
    ["core not running", "dashboard.smartSwitchNeedCore"],
    ["all probes failed", "dashboard.smartSwitchProbeFail"],
    ["clash api unavailable", "dashboard.smartSwitchProbeFail"],
    ["no nodes", "dashboard.smartSwitchNoNodes"],
    ["switched", null],
    ["", null],
  ])("the switch's message %j shows %s", (message, key) => {
    expect(smartSwitchHintKey(message)).toBe(key);
  });

  it("choosing smart stores it, switches at once, shows the hint and reloads", async () => {
    const h = harness();
    const done = h.choose("smart", "off");
    expect(h.shown).toEqual(["smart"]);
    expect(h.probing).toEqual([true]);
    h.patches[0].answer.resolve({});
    await flush();
    h.switches[0].resolve(result("core not running"));
    await done;
    expect(h.hints).toEqual(["dashboard.smartSwitchNeedCore"]);
    expect(h.reload).toHaveBeenCalledOnce();
    expect(h.probing.at(-1)).toBe(false);
  });

  it("a missing switch command shows the program's text and still reloads", async () => {
    const h = harness();
    const done = h.choose("smart", "kernel");
    h.patches[0].answer.resolve({});
    await flush();
    h.switches[0].reject(new Error("command smart_switch_now not found"));
    await done;
    expect(h.errors).toEqual(["command smart_switch_now not found"]);
    expect(h.shown).toEqual(["smart"]);
    expect(h.reload).toHaveBeenCalledOnce();
    expect(h.probing.at(-1)).toBe(false);
  });

  it("smart then off before the switch answers leaves off, no hint and no probing", async () => {
    const h = harness();
    const first = h.choose("smart", "off");
    h.patches[0].answer.resolve({});
    await flush();
    expect(h.switches).toHaveLength(1);
    const second = h.choose("off", "smart");
    expect(h.probing.at(-1)).toBe(false);
    h.patches[1].answer.resolve({});
    await second;
    h.switches[0].resolve(result("no nodes"));
    await first;
    expect(h.shown).toEqual(["smart", "off"]);
    expect(h.hints).toEqual([]);
    expect(h.probing.at(-1)).toBe(false);
    expect(h.reload).toHaveBeenCalledOnce();
  });

  it("a refused change shows the text and returns to the previous value", async () => {
    const h = harness();
    const done = h.choose("kernel", "off");
    h.patches[0].answer.reject(new Error("settings locked"));
    await done;
    expect(h.errors).toEqual(["settings locked"]);
    expect(h.shown).toEqual(["kernel", "off"]);
    expect(h.reload).not.toHaveBeenCalled();
  });

  it("a superseded refusal changes nothing", async () => {
    const h = harness();
    const first = h.choose("kernel", "off");
    const second = h.choose("off", "kernel");
    h.patches[1].answer.resolve({});
    await second;
    h.patches[0].answer.reject(new Error("late"));
    await first;
    expect(h.errors).toEqual([]);
    expect(h.shown).toEqual(["kernel", "off"]);
  });

  it("choosing the shown value does nothing", async () => {
    const h = harness();
    await h.choose("kernel", "kernel");
    expect(h.patches).toHaveLength(0);
    expect(h.shown).toEqual([]);
  });
});

describe("core version and exit country", () => {
  const info = (over: Partial<CoreInfo>): CoreInfo => ({
    kind: "singbox",
    name: "sing-box",
    installed: true,
    platform: "linux-amd64",
    update_available: false,
    source: "bundled",
    factory_version: "1.12.0",
    ...over,
  });

  it.each([
    [info({ version: "v1.12.3" }), "sing-box 1.12.3"],
    [info({ version: " 1.12.3 " }), "sing-box 1.12.3"],
    [info({ version: null }), "sing-box ok"],
    [info({ version: "v" }), "sing-box ok"],
    [info({ installed: false, version: "1.0" }), null],
    [null, null],
  ])("%j is labelled %j", (core, label) => {
    expect(coreVersionLabel(core)).toBe(label);
  });

  it("names regions in the UI language, with the Chinese names of HK and TW outside en", () => {
    const names = (locale: string) => ({ of: (code: string) => (code === "JP" ? `${locale}:Japan` : undefined) });
    expect(regionName("hk", "zh", names)).toBe("香港");
    expect(regionName("TW", "zh", names)).toBe("台湾");
    expect(regionName("HK", "en", names)).toBe("HK");
    expect(regionName("jp", "en", names)).toBe("en:Japan");
    expect(regionName("XX", "zh", () => null)).toBe("XX");
    expect(regionName("", "zh", names)).toBeNull();
    expect(regionName("DE", "en")).toBe("Germany");
  });
});

describe("preview search", () => {
  const text = ["{", '  "tag": "Proxy",', "  a,", "  b,", "  c,", "  d,", "  e,", "  f,", '  "proxy-b"', "}"].join("\n");

  it("finds lines regardless of case and wraps both ways", () => {
    const found = searchPreview(text, "  PROXY ");
    expect(found.query).toBe("PROXY");
    expect(found.matches.map((i) => i + 1)).toEqual([2, 9]);
    expect(found.matches[stepMatch(1, 2, false)] + 1).toBe(2); // Enter on the second wraps to the first
    expect(found.matches[stepMatch(0, 2, true)] + 1).toBe(9); // Shift+Enter on the first goes to the last
    expect(searchPreview(text, "   ").matches).toEqual([]);
    expect(stepMatch(0, 0, false)).toBe(0);
  });

  it("marks every occurrence in a line", () => {
    expect(markOccurrences("Proxy-proxy x", "proxy")).toEqual([
      { text: "Proxy", mark: true },
      { text: "-", mark: false },
      { text: "proxy", mark: true },
      { text: " x", mark: false },
    ]);
    expect(markOccurrences("", "a")).toEqual([{ text: "", mark: false }]);
  });
});
