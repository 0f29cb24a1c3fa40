// What the settings page shares with its tabs: the last settings the program
// answered, the one error text, the busy flag and the write path for single
// changes. Tabs that own their data (rules, DNS, hosts) ignore most of it.

import type { AppSettings, SettingsPatch } from "../../api/types";

export interface SettingsFrame {
  settings: AppSettings | null;
  setSettings: (settings: AppSettings) => void;
  /** Sends one change, merged with others made within 60 ms; on failure re-reads the stored settings. */
  saveSettingsPatch: (patch: SettingsPatch) => Promise<void>;
  setError: (message: string | null) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  /** A subscription's own core configuration runs instead of the generated one. */
  customConfig: boolean;
}

export function isCustomConfig(settings: AppSettings | null): boolean {
  return (settings?.runtime_source ?? "").startsWith("singbox:");
}
