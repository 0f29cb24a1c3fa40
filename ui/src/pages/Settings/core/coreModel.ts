// The rules of the version and cores tabs that need no page: remembered
// update checks, the age of the last application check, the protocol table of
// the multi-core mode and the sidecar port field.

import type { CoreInfo, CoreKind, ProtocolCoreItem } from "../../../api/types";
import type { TextKey } from "../../../i18n/translate";

export const CORE_KINDS: ReadonlyArray<CoreKind> = ["singbox", "xray", "mihomo"];
export const CORE_NAMES: Record<CoreKind, string> = { singbox: "sing-box", xray: "Xray", mihomo: "mihomo" };

// Where the project lives: opened in the system browser, never fetched by the page.
export const PROJECT_HOME_URL = "https://github.com/brevanto/brevanto";
export const LATEST_RELEASE_URL = `${PROJECT_HOME_URL}/releases/latest`;

export const DEFAULT_SIDECAR_PORT = 20890;

export interface VersionCheck {
  local_version: string | null;
  latest_version: string | null;
  update_available: boolean;
}

/**
 * Update checks by core kind, kept for as long as the UI runs so that a
 * result outlives the settings page.
 */
export const coreVersionCheckCache = new Map<string, VersionCheck>();

export type CoreInfoMap = Partial<Record<CoreKind, CoreInfo>>;

/**
 * Fresh core information with the remembered update checks applied: a check
 * made for another installed version than the one now found is forgotten.
 */
export function withRememberedChecks(fresh: CoreInfoMap, cache: Map<string, VersionCheck> = coreVersionCheckCache): CoreInfoMap {
  const merged: CoreInfoMap = {};
  for (const kind of CORE_KINDS) {
    const info = fresh[kind];
    if (!info) continue;
    const check = cache.get(kind);
    if (check && (check.local_version ?? null) !== (info.version ?? null)) cache.delete(kind);
    merged[kind] =
      check && cache.has(kind)
        ? { ...info, latest_version: check.latest_version, update_available: check.update_available }
        : info;
  }
  return merged;
}

export type RelativeTime = { key: TextKey; n?: number } | null;

/** How long ago `checkedAtSeconds` was, in whole minutes, hours or days; null for never. */
export function relativeCheckTime(checkedAtSeconds: number | null | undefined, nowMs: number): RelativeTime {
  if (!checkedAtSeconds) return null;
  const minutes = Math.floor((nowMs - checkedAtSeconds * 1000) / 60_000);
  if (minutes < 1) return { key: "settings.relJustNow" };
  if (minutes < 60) return { key: "settings.relMinAgo", n: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: "settings.relHourAgo", n: hours };
  return { key: "settings.relDayAgo", n: Math.floor(hours / 24) };
}

export type SidecarCore = "xray" | "mihomo";

export interface ProtocolRow {
  protocol: string;
  label: string;
  cores: ReadonlyArray<SidecarCore>;
  autoLabel: TextKey;
}

const FOLLOW: TextKey = "settings.multiCoreFollowMain";
const OFF: TextKey = "settings.multiCoreMasqueDisabled";
const BOTH: ReadonlyArray<SidecarCore> = ["xray", "mihomo"];

export const PROTOCOL_ROWS: ReadonlyArray<ProtocolRow> = [
  { protocol: "vmess", label: "VMess", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "vless", label: "VLESS", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "shadowsocks", label: "Shadowsocks", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "trojan", label: "Trojan", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "hysteria2", label: "Hysteria2", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "socks5", label: "SOCKS5", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "http", label: "HTTP", cores: BOTH, autoLabel: FOLLOW },
  { protocol: "wireguard", label: "WireGuard", cores: ["xray"], autoLabel: FOLLOW },
  { protocol: "masque", label: "MASQUE", cores: ["mihomo"], autoLabel: OFF },
  { protocol: "unknown", label: "OpenVPN*", cores: ["mihomo"], autoLabel: OFF },
];

/** A row's shown choice: its stored core when the row offers it, else "auto". */
export function shownProtocolChoice(stored: ReadonlyArray<ProtocolCoreItem> | undefined, row: ProtocolRow): "auto" | SidecarCore {
  const entry = (stored ?? []).find((item) => item.protocol === row.protocol);
  return entry && (row.cores as ReadonlyArray<string>).includes(entry.core) ? (entry.core as SidecarCore) : "auto";
}

/** The protocol table after a row's choice: its old entry gone, the new one last unless "auto". */
export function protocolCoresAfter(
  stored: ReadonlyArray<ProtocolCoreItem> | undefined,
  protocol: string,
  choice: string,
): ProtocolCoreItem[] {
  const rest = (stored ?? []).filter((item) => item.protocol !== protocol);
  return choice === "auto" ? rest : [...rest, { protocol, core: choice } as ProtocolCoreItem];
}

/** The port to send for the sidecar field's text, or null when the field is reset instead. */
export function sidecarPortToSend(text: string, stored: number | undefined | null): number | null {
  const port = Number.parseInt(text.trim(), 10);
  const current = stored ?? DEFAULT_SIDECAR_PORT;
  if (!Number.isFinite(port) || port <= 0 || port > 65535 || port === current) return null;
  return port;
}
