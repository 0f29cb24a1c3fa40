// Application settings: reading, the batched settings patch, and the commands
// that answer with the settings.

import { call, rememberSettings } from "./client";
import {
  SETTINGS_PATCH_KEYS,
  type AppSettings,
  type ConfigPreview,
  type SettingsPatch,
} from "./types";

export const SETTINGS_BATCH_MS = 60;

export function getSettings(): Promise<AppSettings> {
  return call<AppSettings>("get_settings").then(rememberSettings);
}

export function regenerateApiSecret(): Promise<AppSettings> {
  return call<AppSettings>("regenerate_api_secret").then(rememberSettings);
}

export function setCurrentNode(nodeId: string): Promise<AppSettings> {
  return call<AppSettings>("set_current_node", { nodeId }).then(rememberSettings);
}

export function generateSingboxConfig(): Promise<ConfigPreview> {
  return call<ConfigPreview>("generate_singbox_config");
}

export function previewSingboxConfig(): Promise<ConfigPreview> {
  return call<ConfigPreview>("preview_singbox_config");
}

type Waiter = { resolve: (settings: AppSettings) => void; reject: (error: unknown) => void };

/**
 * Merges partial settings changes over a short window into one settings
 * update, with at most one update under way at a time. Every caller gets the
 * settings (or the error) of the update that carried its change.
 */
export function createSettingsBatcher(
  send: (args: Record<string, unknown>) => Promise<AppSettings>,
  windowMs: number = SETTINGS_BATCH_MS,
): (patch: SettingsPatch) => Promise<AppSettings> {
  let pending: SettingsPatch = {};
  let waiters: Waiter[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inFlight = false;

  const schedule = () => {
    if (timer !== null || inFlight || waiters.length === 0) return;
    timer = setTimeout(() => void flush(), windowMs);
  };

  const flush = async () => {
    timer = null;
    const patch = pending;
    const taken = waiters;
    pending = {};
    waiters = [];
    inFlight = true;
    const args: Record<string, unknown> = {};
    for (const key of SETTINGS_PATCH_KEYS) args[key] = patch[key] ?? null;
    try {
      const settings = await send(args);
      taken.forEach((waiter) => waiter.resolve(settings));
    } catch (error) {
      taken.forEach((waiter) => waiter.reject(error));
    } finally {
      inFlight = false;
      schedule();
    }
  };

  return (patch) =>
    new Promise<AppSettings>((resolve, reject) => {
      Object.assign(pending, patch);
      waiters.push({ resolve, reject });
      schedule();
    });
}

/** Changes some settings; quick successive changes reach the program as one update. */
export const patchSettings = createSettingsBatcher((args) =>
  call<AppSettings>("update_settings", args).then(rememberSettings),
);
