// What the dashboard derives from the proxy status and the lists it loads:
// the hero's state and the card figures. Pure, so the page's
// rules can be checked without rendering it.
import type { TextKey } from "../../i18n/translate";
import type { AutoSelectMode, CoreInfo, ProxyStatus, SmartSwitchResult, SubscriptionSummary } from "../../api/types";
import { formatBytes } from "../../lib/format";

export type HeroState = "live" | "switching" | "error" | "stopped";

export interface ActivitySample {
  up: number;
  down: number;
  conns: number;
}

export const MAX_SAMPLES = 60;

/** Appends the status's speeds and connection count, keeping the last 60. */
export function pushSample(samples: ActivitySample[], status: ProxyStatus | null): ActivitySample[] {
  if (!status) return samples;
  const next = [
    ...samples,
    { up: status.upload_speed ?? 0, down: status.download_speed ?? 0, conns: status.connections ?? 0 },
  ];
  return next.length > MAX_SAMPLES ? next.slice(next.length - MAX_SAMPLES) : next;
}

export interface HeroView {
  state: HeroState;
  kicker: "RUNNING" | "STOPPING" | "STARTING" | "ERROR" | "STOPPED";
  dot: "on" | "busy" | "off";
  switching: boolean;
  errorState: boolean;
}

/** `stopping`: a stop of the page's is under way, whatever the core's status says by now. */
export function heroView(status: ProxyStatus | null, busy: boolean, stopping = false): HeroView {
  const running = status?.running === true;
  const coreState = status?.core_state ?? "stopped";
  const switching = coreState === "starting" || coreState === "stopping" || busy || stopping;
  const errorState = coreState === "error" || (!!status?.error && !running);
  if (running) return { state: "live", kicker: "RUNNING", dot: "on", switching, errorState };
  if (switching)
    return {
      state: "switching",
      kicker: coreState === "stopping" || stopping ? "STOPPING" : "STARTING",
      dot: "busy",
      switching,
      errorState,
    };
  if (errorState) return { state: "error", kicker: "ERROR", dot: "off", switching, errorState };
  return { state: "stopped", kicker: "STOPPED", dot: "off", switching, errorState };
}

export function coreDisplayName(kind: string | null | undefined): string {
  if (kind === "xray") return "Xray";
  if (kind === "mihomo") return "mihomo";
  return "sing-box";
}

export function latencyClass(ms: number | null | undefined): "lat-good" | "lat-ok" | "lat-slow" | "lat-none" {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return "lat-none";
  if (ms < 200) return "lat-good";
  if (ms < 300) return "lat-ok";
  return "lat-slow";
}

export function latencyText(ms: number | null | undefined): string {
  return ms == null || !Number.isFinite(ms) || ms < 0 ? "—" : `${ms} ms`;
}

/** The enabled subscriptions, or the first one when none is enabled. */
export function shownSubscriptions(subs: SubscriptionSummary[]): SubscriptionSummary[] {
  const enabled = subs.filter((s) => s.enabled);
  return enabled.length > 0 ? enabled : subs.slice(0, 1);
}

export interface QuotaSummary {
  label: string;
  ratio: number | null;
  remainingOnly: number | null; // the summed remainder when no total is known
}

export function quotaSummary(subs: SubscriptionSummary[]): QuotaSummary {
  let used = 0;
  let total = 0;
  let withTotal = 0;
  let remainder = 0;
  let withRemainder = 0;
  for (const sub of subs) {
    const traffic = sub.traffic;
    if (!traffic) continue;
    const t = typeof traffic.total === "number" && traffic.total > 0 ? traffic.total : null;
    const r = typeof traffic.quota_remaining === "number" && traffic.quota_remaining >= 0 ? traffic.quota_remaining : null;
    if (t === null && r === null) continue;
    let u = (traffic.upload ?? 0) + (traffic.download ?? 0);
    if (t !== null && r !== null && u === 0) u = Math.max(0, t - r);
    if (t !== null) {
      used += u;
      total += t;
      withTotal += 1;
    } else if (r !== null) {
      remainder += r;
      withRemainder += 1;
    }
  }
  if (withTotal > 0) {
    const ratio = total > 0 ? Math.min(1, used / total) : 0;
    return { label: `${formatBytes(used)} / ${formatBytes(total)}`, ratio, remainingOnly: null };
  }
  if (withRemainder > 0) return { label: "", ratio: null, remainingOnly: remainder };
  return { label: "—", ratio: null, remainingOnly: null };
}

export function quotaClass(ratio: number): "critical" | "warn" | "ok" {
  return ratio >= 0.9 ? "critical" : ratio >= 0.7 ? "warn" : "ok";
}

/** The automatic selection a status shows; the older `smart_switch` flag reads as "smart". */
export function autoSelectOf(status: ProxyStatus | null): AutoSelectMode {
  const value = status?.auto_select;
  if (value === "kernel" || value === "smart") return value;
  if (value === "off") return "off";
  return status?.smart_switch === true ? "smart" : "off";
}

/** The hint a `smart_switch_now` message stands for; other messages show nothing. */
export function smartSwitchHintKey(message: string | null | undefined): TextKey | null {
  switch (message) {
    case "core not running":
      return "dashboard.smartSwitchNeedCore";
    case "all probes failed":
    case "clash api unavailable":
      return "dashboard.smartSwitchProbeFail";
    case "no nodes":
      return "dashboard.smartSwitchNoNodes";
    default:
      return null;
  }
}

/** "sing-box 1.12.0" for an installed core (no leading "v"), else nothing. */
export function coreVersionLabel(info: CoreInfo | null | undefined): string | null {
  if (!info?.installed) return null;
  const version = (info.version ?? "").trim().replace(/^v/i, "") || "ok";
  return `${info.name} ${version}`.trim();
}

/** The core kind whose version the Core card shows. */
export function versionKind(status: ProxyStatus | null, settingsKind: string | null | undefined): string {
  return status?.core_type || settingsKind || "singbox";
}

type RegionNames = (locale: string) => { of: (code: string) => string | undefined } | null;

const platformRegionNames: RegionNames = (locale) => {
  try {
    return new Intl.DisplayNames([locale], { type: "region" });
  } catch {
    return null;
  }
};

/** The exit country's name in the UI language; HK and TW keep their Chinese names outside "en". */
export function regionName(code: string | null | undefined, locale: string, names: RegionNames = platformRegionNames): string | null {
  const upper = (code ?? "").trim().toUpperCase();
  if (!upper) return null;
  if (locale !== "en") {
    if (upper === "HK") return "香港";
    if (upper === "TW") return "台湾";
  }
  try {
    return names(locale)?.of(upper) || upper;
  } catch {
    return upper;
  }
}

/** Numbers requests so that only the answer to the newest one may change the page. */
export function requestCounter() {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (n: number) => n === latest,
    cancel: () => {
      latest += 1;
    },
  };
}

export interface AutoSelectActions {
  clearError: () => void;
  /** Shows the mode at once (the status's `auto_select` and `smart_switch`). */
  show: (mode: AutoSelectMode) => void;
  setProbing: (on: boolean) => void;
  patch: (mode: AutoSelectMode) => Promise<unknown>;
  smartSwitchNow: () => Promise<SmartSwitchResult>;
  /** A hint key from `smartSwitchHintKey`, or the failure's own text. */
  showHint: (key: TextKey) => void;
  showError: (text: string) => void;
  reload: () => void;
  refreshStatus: () => Promise<unknown>;
}

/**
 * Switching automatic node selection: the choice shows at once, is stored,
 * and for "smart" the switch runs at once. A later choice supersedes an
 * earlier one: its late answers change nothing, and leaving "smart" stops
 * the probing display.
 */
export function createAutoSelect(actions: AutoSelectActions, errorText: (failure: unknown) => string) {
  const requests = requestCounter();
  return async (next: AutoSelectMode, current: AutoSelectMode): Promise<void> => {
    if (next === current) return;
    actions.clearError();
    const previous = current;
    if (next !== "smart") {
      requests.cancel();
      actions.setProbing(false);
    }
    actions.show(next);
    const n = requests.next();
    if (next === "smart") actions.setProbing(true);
    try {
      try {
        await actions.patch(next);
      } catch (failure) {
        if (requests.isLatest(n)) {
          actions.showError(errorText(failure));
          actions.show(previous);
        }
        return;
      }
      if (!requests.isLatest(n)) return;
      if (next === "smart") {
        try {
          const result = await actions.smartSwitchNow();
          if (!requests.isLatest(n)) return;
          const key = smartSwitchHintKey(result?.message);
          if (key) actions.showHint(key);
        } catch (failure) {
          if (!requests.isLatest(n)) return;
          actions.showError(errorText(failure));
        }
      }
      if (!requests.isLatest(n)) return;
      actions.reload();
      await actions.refreshStatus().catch(() => undefined);
    } finally {
      if (requests.isLatest(n)) actions.setProbing(false);
    }
  };
}

export interface PreviewSearch {
  lines: string[];
  /** The 0-based numbers of the lines that contain the query, in order. */
  matches: number[];
  query: string;
}

/** The preview's lines and, for a query (trimmed), the lines that hold it regardless of case. */
export function searchPreview(text: string, rawQuery: string): PreviewSearch {
  const lines = text.split("\n");
  const query = rawQuery.trim();
  if (!query) return { lines, matches: [], query };
  const needle = query.toLowerCase();
  const matches: number[] = [];
  lines.forEach((line, i) => {
    if (line.toLowerCase().includes(needle)) matches.push(i);
  });
  return { lines, matches, query };
}

/** The next (or, backwards, the previous) match index, wrapping at both ends. */
export function stepMatch(index: number, count: number, backwards: boolean): number {
  if (count <= 0) return 0;
  const current = Math.min(Math.max(index, 0), count - 1);
  return backwards ? (current - 1 + count) % count : (current + 1) % count;
}

/** A line cut into plain and marked pieces at every occurrence of the query, regardless of case. */
export function markOccurrences(line: string, query: string): Array<{ text: string; mark: boolean }> {
  if (!query) return [{ text: line, mark: false }];
  const lower = line.toLowerCase();
  const needle = query.toLowerCase();
  const pieces: Array<{ text: string; mark: boolean }> = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at !== -1; at = lower.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: line.slice(from, at), mark: false });
    pieces.push({ text: line.slice(at, at + needle.length), mark: true });
    from = at + needle.length;
  }
  if (from < line.length || pieces.length === 0) pieces.push({ text: line.slice(from), mark: false });
  return pieces;
}

/** The program's refusals of a TUN start that asking for the rights again can mend. */
export function needsTunReauthorization(text: string | null | undefined): boolean {
  return !!text && (text.includes("TUN 需要更高权限才能创建虚拟网卡") || text.includes("TUN 模式需要管理员权限以创建虚拟网卡"));
}
