// Application shell: the UI mode preference, pending imports, LAN address and
// install path.

import { call } from "./client";

export function setUiModePref(mode: "simple" | "pro"): Promise<void> {
  return call<null>("set_ui_mode_pref", { mode }).then(
    () => undefined,
    () => undefined,
  );
}

/** The links that reached the program and were not cleared; a failure reads as none. */
export function peekPendingImportUrls(): Promise<string[]> {
  return call<unknown>("peek_pending_import_urls").then(
    (urls) => (Array.isArray(urls) ? urls.filter((url): url is string => typeof url === "string") : []),
    () => [],
  );
}

export function clearPendingImportUrls(): Promise<void> {
  return call<null>("clear_pending_import_urls").then(
    () => undefined,
    () => undefined,
  );
}

export function getLanIp(): Promise<string | null> {
  return call<string | null>("get_lan_ip");
}

export function getAppInstallPath(): Promise<string> {
  return call<string>("get_app_install_path");
}
