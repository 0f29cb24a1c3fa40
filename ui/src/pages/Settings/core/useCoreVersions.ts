// The state of the version and cores tabs, kept for as long as the settings
// page is open: core information, update checks, downloads and restores, the
// application's own release check and the running flags.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../../api/client";
import {
  checkAppUpdate,
  checkCoreUpdate,
  downloadCore,
  getCoreInfo,
  resetCoreToBundled,
  setCoreType,
} from "../../../api/cores";
import { getProxyStatus, restartProxy } from "../../../api/proxy";
import { getAppVersion } from "../../../api/app";
import { getAppInstallPath } from "../../../api/shell";
import type { AppUpdateInfo, CoreInfo, CoreKind } from "../../../api/types";
import { useVisibleInterval } from "../../../hooks/useVisibleInterval";
import type { Translate } from "../../../i18n/translate";
import { copyText } from "../../../lib/clipboard";
import { coreDownloadStore } from "../../../state/coreDownloadStore";
import type { SettingsFrame } from "../settingsFrame";
import { CORE_KINDS, coreVersionCheckCache, withRememberedChecks, type CoreInfoMap } from "./coreModel";

const STATUS_POLL_MS = 2000;
const COPIED_MS = 1500;

export interface CoreVersionsState {
  info: CoreInfoMap;
  checking: CoreKind | null;
  coreError: string | null;
  clearCoreError: () => void;
  coreRunning: boolean;
  sidecarRunning: boolean;
  appVersion: string | null;
  installPath: string | null;
  appUpdate: AppUpdateInfo | null;
  appChecking: boolean;
  appCheckError: string | null;
  clearAppCheckError: () => void;
  copiedPath: string | null;
  /** The sidecar port field's text while it differs from the stored port; null shows the stored one. */
  sidecarPortDraft: string | null;
  setSidecarPortDraft: (text: string | null) => void;
  checkCore: (kind: CoreKind) => Promise<void>;
  install: (kind: CoreKind) => Promise<boolean>;
  restore: (kind: CoreKind) => Promise<void>;
  chooseCore: (kind: CoreKind) => Promise<void>;
  checkApp: (force: boolean, showErrors: boolean) => Promise<void>;
  copyPath: (path: string) => void;
}

export function useCoreVersions(frame: SettingsFrame, shownTab: string, t: Translate): CoreVersionsState {
  const [info, setInfo] = useState<CoreInfoMap>({});
  const [checking, setChecking] = useState<CoreKind | null>(null);
  // A download that failed while no settings page was open still holds the
  // store (and so every card's actions): its error opens here, and closing it
  // lets go of the store.
  const [coreError, setCoreError] = useState<string | null>(() => coreDownloadStore.get()?.error ?? null);
  const [coreRunning, setCoreRunning] = useState(false);
  const [sidecarRunning, setSidecarRunning] = useState(false);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [installPath, setInstallPath] = useState<string | null>(null);
  const [appUpdate, setAppUpdate] = useState<AppUpdateInfo | null>(null);
  const [appChecking, setAppChecking] = useState(false);
  const [appCheckError, setAppCheckError] = useState<string | null>(null);
  const [copiedPath, setCopiedPath] = useState<string | null>(null);
  const [sidecarPortDraft, setSidecarPortDraft] = useState<string | null>(null);
  const live = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { setSettings, setError } = frame;
  const latestSettings = useRef(frame.settings);
  latestSettings.current = frame.settings;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    };
  }, []);

  const readCoreInfo = useCallback(async () => {
    let answers: CoreInfo[];
    try {
      answers = await Promise.all(CORE_KINDS.map((kind) => getCoreInfo(kind)));
    } catch (failure) {
      if (live.current) setCoreError(errorText(failure));
      return;
    }
    if (!live.current) return;
    const fresh: CoreInfoMap = {};
    CORE_KINDS.forEach((kind, at) => (fresh[kind] = answers[at]));
    setInfo(withRememberedChecks(fresh));
  }, []);

  useEffect(() => {
    void readCoreInfo();
  }, [readCoreInfo]);

  const readRunning = async (): Promise<boolean> => {
    try {
      return (await getProxyStatus()).running === true;
    } catch {
      return false;
    }
  };

  const checkCore = async (kind: CoreKind) => {
    setChecking(kind);
    setCoreError(null);
    try {
      const localVersion = info[kind]?.version ?? null;
      const answer = await checkCoreUpdate(kind, localVersion, false);
      coreVersionCheckCache.set(kind, {
        local_version: localVersion,
        latest_version: answer.latest_version,
        update_available: answer.update_available,
      });
      if (live.current) {
        setInfo((current) => {
          const shown = current[kind];
          if (!shown) return current;
          return { ...current, [kind]: { ...shown, latest_version: answer.latest_version, update_available: answer.update_available } };
        });
      }
    } catch (failure) {
      if (live.current) setCoreError(errorText(failure));
    } finally {
      if (live.current) setChecking(null);
    }
  };

  const download = async (kind: CoreKind, tag: string | null): Promise<boolean> => {
    setCoreError(null);
    const running = await readRunning();
    if (live.current) setCoreRunning(running);
    coreDownloadStore.begin(kind, tag ?? "");
    try {
      await downloadCore(kind, tag);
    } catch (failure) {
      const text = errorText(failure);
      if (live.current) setCoreError(text);
      coreDownloadStore.fail(kind, text);
      return false;
    }
    await readCoreInfo();
    coreDownloadStore.clear();
    return true;
  };

  const install = (kind: CoreKind) => download(kind, info[kind]?.latest_version || null);

  const restore = async (kind: CoreKind) => {
    const shown = info[kind];
    if (!shown) return;
    if (shown.bundled_version) {
      if (!window.confirm(t("settings.coreRestoreConfirm", { v: shown.bundled_version }))) return;
      setCoreError(null);
      coreDownloadStore.begin(kind, shown.bundled_version);
      try {
        await resetCoreToBundled(kind);
      } catch (failure) {
        const text = errorText(failure);
        if (live.current) setCoreError(text);
        coreDownloadStore.fail(kind, text);
        return;
      }
      await readCoreInfo();
      coreDownloadStore.clear();
      return;
    }
    if (!shown.factory_version) return;
    if (!window.confirm(t("settings.coreRestoreDlConfirm", { v: shown.factory_version }))) return;
    if (!(await download(kind, shown.factory_version))) return;
    const main = latestSettings.current?.core_type ?? "singbox";
    if (kind === main && (await readRunning())) {
      try {
        await restartProxy();
      } catch (failure) {
        if (live.current) setCoreError(errorText(failure));
      }
    }
  };

  const chooseCore = async (kind: CoreKind) => {
    if ((latestSettings.current?.core_type ?? "singbox") === kind) return;
    setCoreError(null);
    try {
      setSettings(await setCoreType(kind));
    } catch (failure) {
      if (live.current) setCoreError(errorText(failure));
    }
  };

  const checkApp = useCallback(async (force: boolean, showErrors: boolean) => {
    setAppChecking(true);
    if (showErrors) setAppCheckError(null);
    try {
      const answer = await checkAppUpdate(force);
      if (live.current) setAppUpdate(answer);
    } catch (failure) {
      if (showErrors && live.current) setAppCheckError(errorText(failure));
    } finally {
      if (live.current) setAppChecking(false);
    }
  }, []);

  // Each time the version tab is chosen: the application's version, its path and a quiet check.
  useEffect(() => {
    if (shownTab !== "core") return;
    getAppVersion().then(
      (version) => live.current && setAppVersion(version),
      () => live.current && setAppVersion(null),
    );
    getAppInstallPath().then(
      (path) => live.current && setInstallPath(path),
      () => live.current && setInstallPath(null),
    );
    void checkApp(false, false);
  }, [shownTab, checkApp]);

  useVisibleInterval(
    async () => {
      try {
        const status = await getProxyStatus();
        if (!live.current) return;
        setCoreRunning(status.running === true);
        setSidecarRunning(status.sidecar_running === true);
      } catch {
        if (!live.current) return;
        setCoreRunning(false);
        setSidecarRunning(false);
      }
    },
    shownTab === "core" || shownTab === "multiCore" ? STATUS_POLL_MS : null,
  );

  const copyPath = (path: string) => {
    copyText(path).then(
      () => {
        if (!live.current) return;
        setCopiedPath(path);
        if (copiedTimer.current) clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => live.current && setCopiedPath(null), COPIED_MS);
      },
      (failure: unknown) => live.current && setError(errorText(failure)),
    );
  };

  return {
    info,
    checking,
    coreError,
    clearCoreError: () => {
      setCoreError(null);
      coreDownloadStore.clear();
    },
    coreRunning,
    sidecarRunning,
    appVersion,
    installPath,
    appUpdate,
    appChecking,
    appCheckError,
    clearAppCheckError: () => setAppCheckError(null),
    copiedPath,
    sidecarPortDraft,
    setSidecarPortDraft,
    checkCore,
    install,
    restore,
    chooseCore,
    checkApp,
    copyPath,
  };
}
