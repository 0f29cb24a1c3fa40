import { useMenuKeyboard } from "../hooks/useMenuKeyboard";
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { beginBusy, isSessionLost, lastStatus, onSessionLost, onStatus } from "../api/client";
import { onConfigApplyStatus, onCoreStatusChanged } from "../api/events";
import { refreshStatus } from "../api/proxy";
import type { ConfigApplyStatus } from "../api/types";
import { ErrorDialog } from "../components/ErrorDialog";
import { usePageZoom } from "../hooks/usePageZoom";
import { useProgramEvent } from "../hooks/useProgramEvent";
import { useWindowSizeRecorder } from "../hooks/useWindowSizeRecorder";
import { useI18n } from "../i18n/LocaleProvider";
import { announce } from "../lib/announce";
import { useUiMode } from "../state/uiMode/UiModeProvider";
import { CrashBoundary } from "./CrashBoundary";
import { SessionLostScreen } from "./SessionLostScreen";
import { ProShell } from "./ProShell";
import { SimpleShell } from "./SimpleShell";
import { StatusRegion } from "./StatusRegion";

/**
 * Says in the status region when the core starts or stops, whoever started or
 * stopped it: in simple mode as connected and disconnected. The state the page
 * first sees is not news.
 */
function useCoreAnnouncements(simple: boolean) {
  const { t } = useI18n();
  const running = useRef<boolean | null>(null);
  useEffect(() => {
    const known = lastStatus();
    if (running.current === null && known) running.current = known.running === true;
    return onStatus((status) => {
      const now = status.running === true;
      const before = running.current;
      running.current = now;
      if (before === null || before === now) return;
      if (simple) announce(t(now ? "announce.connected" : "announce.disconnected"));
      else announce(t(now ? "announce.coreStarted" : "announce.coreStopped"));
    });
  }, [simple, t]);
}

/**
 * Follows the program's status and configuration-apply events for the whole
 * page, fits the page to the window, and holds the shell of the mode.
 */
export function AppFrame() {
  const { t } = useI18n();
  const { mode } = useUiMode();
  useMenuKeyboard();
  useCoreAnnouncements(mode === "simple");
  const [applyError, setApplyError] = useState<string | null>(null);
  // One busy slot for a running apply: a second "restarting" opens no second indicator.
  const applyBusy = useRef<(() => Promise<void>) | null>(null);

  usePageZoom(mode);
  useWindowSizeRecorder(mode);

  useProgramEvent(
    onCoreStatusChanged,
    useCallback(() => void refreshStatus(), []),
  );

  const onApply = useCallback(
    (payload: ConfigApplyStatus | null) => {
      const status = payload?.status;
      if (status === "restarting") {
        if (!applyBusy.current) applyBusy.current = beginBusy();
        return;
      }
      const end = applyBusy.current;
      applyBusy.current = null;
      void end?.();
      if (status === "error") setApplyError(payload?.error ? payload.error : t("config.applyFailed"));
      else setApplyError(null);
    },
    [t],
  );
  useProgramEvent(onConfigApplyStatus, onApply);

  useEffect(
    () => () => {
      void applyBusy.current?.();
      applyBusy.current = null;
    },
    [],
  );

  // Once the program refuses the secret, the shells (and with them every
  // poll) go: one screen says how to get a working page back.
  const lost = useSyncExternalStore(onSessionLost, isSessionLost);
  if (lost) return <SessionLostScreen />;

  return (
    <>
      <StatusRegion />
      {applyError !== null && <ErrorDialog message={applyError} onClose={() => setApplyError(null)} />}
      <CrashBoundary>{mode === "simple" ? <SimpleShell /> : <ProShell />}</CrashBoundary>
    </>
  );
}
