import { useEffect, useRef, useState } from "react";
import { onStatus } from "../api/client";
import { getProxyStatus } from "../api/proxy";
import type { CoreState, ProxyStatus } from "../api/types";
import { useGlobalBusy } from "../hooks/useGlobalBusy";
import { useVisibleInterval } from "../hooks/useVisibleInterval";
import { useI18n } from "../i18n/LocaleProvider";

const POLL_MS = 3000;

interface PillState {
  running: boolean;
  coreState: CoreState | null;
}

export function pillText(busy: boolean, running: boolean, coreState: CoreState | null): string {
  if (busy) return "…";
  if (running) return "RUN";
  if (coreState === "error") return "ERR";
  return "OFF";
}

/** The core's state at a glance: RUN, OFF, ERR, or "…" while it changes. */
export function StatusPill() {
  const { t } = useI18n();
  const globalBusy = useGlobalBusy();
  const [state, setState] = useState<PillState>({ running: false, coreState: null });

  const take = (status: ProxyStatus) => setState({ running: status.running === true, coreState: status.core_state ?? null });
  const read = () =>
    getProxyStatus().then(
      () => undefined,
      () => undefined,
    );

  useEffect(() => {
    const release = onStatus(take);
    void read();
    return release;
  }, []);

  useVisibleInterval(() => (globalBusy ? undefined : read()), POLL_MS);

  // Read once more when the page-wide busy indicator closes.
  const wasBusy = useRef(globalBusy);
  useEffect(() => {
    if (wasBusy.current && !globalBusy) void read();
    wasBusy.current = globalBusy;
  }, [globalBusy]);

  const busy = globalBusy || state.coreState === "starting" || state.coreState === "stopping";
  const text = pillText(busy, state.running, state.coreState);
  const spoken = busy
    ? t("topnav.coreSwitching")
    : t(text === "RUN" ? "announce.pillRun" : text === "ERR" ? "announce.pillErr" : "announce.pillOff");
  const dot = busy ? "busy" : state.running || state.coreState === "running" ? "on" : "off";
  return (
    // A picture of the state with its name in words; the status region says when it changes.
    <div className="topnav-status" role="img" aria-label={spoken} title={busy ? t("topnav.coreSwitching") : text} aria-busy={busy}>
      <span className={`status-dot ${dot}`} aria-hidden="true" />
      <span className="topnav-status-text" aria-hidden="true">
        {text}
      </span>
    </div>
  );
}
