import { setCaptureMode, startProxy, stopProxy } from "../../api/proxy";
import type { CaptureMode } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useGlobalBusy } from "../../hooks/useGlobalBusy";
import { useI18n } from "../../i18n/LocaleProvider";
import { useProxyStatus } from "../../hooks/useProxyStatus";

/** The simple home: one power button and the capture mode. */
export function SimpleConnectView({ onOpenServers, onOpenTraffic }: { onOpenServers: () => void; onOpenTraffic: () => void }) {
  const { t } = useI18n();
  const busy = useGlobalBusy();
  const { status, loaded, error, clearError, run } = useProxyStatus();
  const running = status?.running === true;
  const failed = status?.core_state === "error";
  const label = running ? t("dashboard.stop") : t("dashboard.start");

  return (
    <div className={`simple-page simple-connect${running ? " is-live" : " is-stopped"}`}>
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      <button
        type="button"
        className={`simple-power${running ? " on" : ""}`}
        aria-label={label}
        title={label}
        aria-pressed={running}
        disabled={busy || !loaded}
        onClick={() => run(() => (running ? stopProxy() : startProxy(false)))}
      >
        {/* The power mark drawn, not the ⏻ glyph: few Linux fonts carry that one. */}
        <svg className="simple-power-icon" viewBox="0 0 24 24" aria-hidden="true">
          <path d="M12 3v8" />
          <path d="M6.3 6.8a8 8 0 1 0 11.4 0" />
        </svg>
      </button>
      <h2 className="simple-hero-title">
        {running ? t("dashboard.coreRunning") : failed ? t("dashboard.errorTitle") : t("dashboard.disconnected")}
      </h2>
      <p className="muted simple-hero-desc">{status?.error ? status.error : t("dashboard.desc")}</p>
      <div className="simple-hero-capture">
        <span className="dash-rail-label">{t("dashboard.capture")}</span>
        <SegmentedControl<CaptureMode>
          ariaLabel={t("dashboard.capture")}
          value={status?.capture_mode ?? "off"}
          ready={loaded}
          disabled={busy || !status}
          options={[
            { value: "off", label: t("dashboard.captureOff") },
            { value: "system", label: t("dashboard.captureSystem") },
            { value: "tun", label: t("dashboard.captureTun") },
          ]}
          onChange={(mode) => {
            if (mode !== status?.capture_mode) run(() => setCaptureMode(mode));
          }}
        />
      </div>
      <div className="simple-links">
        <button type="button" className="simple-link-row" onClick={onOpenServers}>
          <span>{t("nodes.title")}</span>
          <span className="muted" aria-hidden="true">
            →
          </span>
        </button>
        <button type="button" className="simple-link-row" onClick={onOpenTraffic}>
          <span>{t("traffic.title")}</span>
          <span className="muted" aria-hidden="true">
            →
          </span>
        </button>
      </div>
    </div>
  );
}
