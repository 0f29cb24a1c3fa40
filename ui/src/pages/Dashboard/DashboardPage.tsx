import { setCaptureMode, setOutboundMode, startProxy, stopProxy } from "../../api/proxy";
import type { CaptureMode, OutboundMode } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useGlobalBusy } from "../../hooks/useGlobalBusy";
import { useI18n } from "../../i18n/LocaleProvider";
import { useProxyStatus } from "../../hooks/useProxyStatus";

interface DashboardProps {
  onOpenConfig: () => void;
  onOpenNodes: () => void;
  onOpenTraffic: () => void;
}

/** The pro home: the core's state, start and stop, routing and capture. */
export function DashboardPage({ onOpenConfig, onOpenNodes, onOpenTraffic }: DashboardProps) {
  const { t } = useI18n();
  const busy = useGlobalBusy();
  const { status, loaded, error, clearError, run } = useProxyStatus();
  const running = status?.running === true;
  const failed = status?.core_state === "error";
  const starting = status?.core_state === "starting";

  const title = running ? t("dashboard.coreRunning") : failed ? t("dashboard.errorTitle") : t("dashboard.disconnected");
  const toggle = () => run(() => (running ? stopProxy() : startProxy(false)));

  return (
    <div className="page dashboard-page">
      <PageHeader title={t("dashboard.title")} desc={t("dashboard.desc")} />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      <section className={`card glass dash-hero${running ? " is-live" : " is-stopped"}${failed ? " is-error" : ""}`}>
        <div className="dash-hero-mark" aria-hidden="true">
          ◈
        </div>
        <div className="dash-hero-text">
          <h2 className="dash-hero-title">{loaded ? title : <span className="skel skel-inline skel-w-40" />}</h2>
          <p className="dash-hero-desc muted">{status?.error ? status.error : t("dashboard.desc")}</p>
          <div className="dash-hero-actions">
            {running ? (
              <button type="button" className="btn-pill danger" disabled={busy} onClick={toggle}>
                {t("dashboard.stop")}
              </button>
            ) : (
              <button type="button" className="btn-pill" disabled={busy || !loaded} onClick={toggle}>
                {busy || starting ? t("dashboard.starting") : failed ? t("dashboard.retry") : t("dashboard.start")}
              </button>
            )}
            <button type="button" className="btn-pill secondary" onClick={onOpenNodes}>
              {t("dashboard.switchNode")}
            </button>
          </div>
        </div>
        <div className="dash-side-rail" aria-label="Quick controls">
          <div className="dash-rail-title">{t("dashboard.quickControls")}</div>
          <div className="dash-rail-row">
            <span className="dash-rail-label">{t("dashboard.routing")}</span>
            <SegmentedControl<OutboundMode>
              ariaLabel={t("dashboard.routing")}
              value={status?.outbound_mode ?? "rule"}
              ready={loaded}
              disabled={busy || !loaded}
              options={[
                { value: "rule", label: t("dashboard.modeRule") },
                { value: "global", label: t("dashboard.modeGlobal") },
                { value: "direct", label: t("dashboard.modeDirect") },
              ]}
              onChange={(mode) => {
                if (mode !== status?.outbound_mode) run(() => setOutboundMode(mode));
              }}
            />
          </div>
          <div className="dash-rail-row">
            <span className="dash-rail-label">{t("dashboard.capture")}</span>
            <SegmentedControl<CaptureMode>
              ariaLabel={t("dashboard.capture")}
              value={status?.capture_mode ?? "off"}
              ready={loaded}
              disabled={busy || !loaded}
              titles={{ off: t("dashboard.captureDesc"), system: t("dashboard.captureSystemHint"), tun: t("dashboard.captureTunHint") }}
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
        </div>
      </section>
      <div className="instrument-grid">
        <button type="button" className="instrument" onClick={onOpenConfig}>
          <span className="instrument-label">{t("dashboard.cardSub")}</span>
          <span className="instrument-value">{t("config.title")} →</span>
        </button>
        <button type="button" className="instrument" onClick={onOpenNodes}>
          <span className="instrument-label">{t("dashboard.cardCore")}</span>
          <span className="instrument-value">{t("nodes.title")} →</span>
        </button>
        <button type="button" className="instrument" onClick={onOpenTraffic}>
          <span className="instrument-label">{t("dashboard.cardTraffic")}</span>
          <span className="instrument-value">{t("traffic.title")} →</span>
        </button>
      </div>
    </div>
  );
}
