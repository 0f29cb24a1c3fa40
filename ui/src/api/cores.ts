// Cores and their assets: information, updates, downloads, the core type.

import { call } from "./client";
import type {
  AppSettings,
  AppUpdateInfo,
  CoreDownloadResult,
  CoreInfo,
  CoreKind,
  CoreUpdateInfo,
  GeodataState,
} from "./types";

export function getCoreInfo(kind: CoreKind | null = null): Promise<CoreInfo> {
  return call<CoreInfo>("get_core_info", { kind });
}

export function checkCoreUpdate(
  kind: CoreKind,
  localVersion: string | null = null,
  includePrerelease: boolean = false,
): Promise<CoreUpdateInfo> {
  return call<CoreUpdateInfo>("check_core_update", { kind, localVersion, includePrerelease });
}

export function checkAppUpdate(force: boolean = false): Promise<AppUpdateInfo> {
  return call<AppUpdateInfo>("check_app_update", { force });
}

export function downloadCore(kind: CoreKind | null = null, tag: string | null = null): Promise<CoreDownloadResult> {
  return call<CoreDownloadResult>("download_core", { kind, tag });
}

export function resetCoreToBundled(kind: CoreKind | null = null): Promise<null> {
  return call<null>("reset_core_to_bundled", { kind });
}

/** Answers with the settings, which are deliberately not remembered. */
export function setCoreType(kind: CoreKind): Promise<AppSettings> {
  return call<AppSettings>("set_core_type", { kind });
}

export function refreshGeodata(force: boolean = false, kind: CoreKind | null = null): Promise<GeodataState> {
  return call<GeodataState>("refresh_geodata", { force, kind });
}
