import { useEffect, useRef, useState } from "react";
import { getAppVersion } from "../../api/app";
import { getProxyStatus, restartProxy, setCaptureMode, setOutboundMode, startProxy, stopProxy } from "../../api/proxy";
import { getSettings } from "../../api/settings";
import { getLanIp } from "../../api/shell";
import { listAllNodes } from "../../api/nodes";
import { listSubscriptions } from "../../api/subscriptions";
import type { AppSettings, CaptureMode, NodeView, OutboundMode, SubscriptionSummary } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useDismiss } from "../../hooks/useDismiss";
import { useGlobalBusy } from "../../hooks/useGlobalBusy";
import { useProxyStatus } from "../../hooks/useProxyStatus";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { copyText } from "../../lib/clipboard";
import { proxyEnvLine } from "../../shell/QuickMenu";
import { ActivitySpark } from "./ActivitySpark";
import {
  coreDisplayName,
  formatBytes,
  formatCardSpeed,
  formatUptime,
  heroView,
  latencyClass,
  latencyText,
  pushSample,
  quotaClass,
  quotaSummary,
  shownSubscriptions,
  type ActivitySample,
} from "./dashboardModel";
import { HeroMark } from "./HeroMark";

interface DashboardProps {
  onOpenConfig: () => void;
  onOpenNodes: () => void;
  onOpenTraffic: () => void;
}

const STATUS_POLL_MS = 1000;
const COPIED_MS = 1500;

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now() / 1000), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

/** Enter or Space on a focusable card acts like a click. */
function cardKeys(action: () => void) {
  return {
    role: "button",
    tabIndex: 0,
    onClick: action,
    onKeyDown: (e: React.KeyboardEvent) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        action();
      }
    },
  };
}

/** The pro home: the core's state and everyday controls, and live telemetry. */
export function DashboardPage({ onOpenConfig, onOpenNodes, onOpenTraffic }: DashboardProps) {
  const { t } = useI18n();
  const busy = useGlobalBusy();
  const { status, loaded, error, clearError, run } = useProxyStatus();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [subs, setSubs] = useState<SubscriptionSummary[] | null>(null);
  const [nodes, setNodes] = useState<NodeView[] | null>(null);
  const [lanIp, setLanIp] = useState<string | null>(null);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dismissedStatusError, setDismissedStatusError] = useState<string | null>(null);
  const [samples, setSamples] = useState<ActivitySample[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const now = useNow(1000);

  const load = () => {
    setLoadError(null);
    Promise.all([getSettings(), listSubscriptions(), listAllNodes()]).then(
      ([s, list, all]) => {
        setSettings(s);
        setSubs(list);
        setNodes(all);
      },
      (failure: unknown) => {
        setLoadError(String(failure instanceof Error ? failure.message : failure));
        setSubs((v) => v ?? []);
        setNodes((v) => v ?? []);
      },
    );
    getLanIp().then(setLanIp, () => setLanIp(null));
  };
  useEffect(load, []);
  useEffect(() => {
    getAppVersion().then(setAppVersion, () => undefined);
  }, []);
  useEffect(() => setSamples((current) => pushSample(current, status)), [status]);
  useVisibleInterval(() => getProxyStatus().catch(() => undefined), STATUS_POLL_MS);
  useDismiss(menuOpen, menuRef, () => setMenuOpen(false));

  const running = status?.running === true;
  const hero = heroView(status, busy);
  const custom = status?.runtime_source === "singbox";
  const detailsLoaded = subs !== null && nodes !== null;
  const currentId = status?.current_node_id ?? settings?.current_node_id ?? null;
  const currentNode = nodes?.find((n) => n.id === currentId) ?? nodes?.[0] ?? null;
  const canStart = custom || (nodes?.length ?? 0) > 0 || (!!currentId && loaded);
  const mixedPort = status?.mixed_port ?? settings?.mixed_port ?? 2080;
  const extraInbounds = custom ? [] : (settings?.extra_inbounds ?? []);
  const coreType = status?.core_type ?? settings?.core_type ?? "singbox";
  const coreState = status?.core_state ?? "stopped";
  const skeleton = running && !detailsLoaded;

  const title = custom
    ? t("dashboard.customMode", { name: status?.runtime_profile_name ?? "" })
    : running
      ? (currentNode?.name ?? t("dashboard.disconnected"))
      : hero.errorState
        ? t("dashboard.errorTitle")
        : t("dashboard.disconnected");
  const desc = custom
    ? t("config.customReadonly")
    : running
      ? `${(currentNode?.protocol ?? "").toUpperCase()} · ${latencyText(currentNode?.latency_ms)}`
      : t("dashboard.desc");

  const copyEnv = () => {
    setMenuOpen(false);
    copyText(proxyEnvLine(mixedPort)).then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (failure: unknown) => setLoadError(String(failure)),
    );
  };

  const statusError = !running && status?.error ? status.error : null;
  const shownError = error ?? loadError;
  const shown = subs ? shownSubscriptions(subs) : [];
  const quota = quotaSummary(shown);
  const subNames = custom ? (status?.runtime_profile_name ?? "") : shown.map((s) => s.name).join(" · ");
  const coreLabel =
    status?.sidecar_running && (status.sidecar_kinds?.length ?? 0) > 0
      ? t("dashboard.multiCore", { n: ["singbox", ...(status.sidecar_kinds ?? [])].join(" · ") })
      : coreDisplayName(coreType);
  const coreValue = running
    ? formatUptime(status?.core_started_at, now)
    : coreState === "stopping"
      ? t("dashboard.coreStopping")
      : coreState === "starting"
        ? t("dashboard.coreStarting")
        : coreState === "error"
          ? t("dashboard.coreError")
          : t("dashboard.coreStopped");
  const coreValueClass = running ? "" : hero.switching ? " state-busy" : coreState === "error" ? " state-error" : " state-off";

  return (
    <div className="page dashboard-page">
      {/* The hero is the page's face; its name stays for assistive technology. */}
      <div className="page-header dashboard-heading">
        <h1>{t("dashboard.title")}</h1>
      </div>
      {copied && <div className="toast">{t("dashboard.envCopied")}</div>}
      {shownError !== null && (
        <ErrorDialog
          message={shownError}
          onClose={() => {
            clearError();
            setLoadError(null);
          }}
        />
      )}
      {shownError === null && statusError !== null && statusError !== dismissedStatusError && (
        <ErrorDialog message={statusError} onClose={() => setDismissedStatusError(statusError)} />
      )}
      <section className={`dash-hero is-${hero.state}`}>
        <HeroMark
          state={hero.state}
          spinning={running || hero.switching}
          switching={hero.switching}
          style={settings?.hero_style ?? "smiley"}
        />
        <div className="dash-hero-copy">
          <div className="dash-kicker mono">
            <span className={`status-dot ${hero.dot}`} />
            <span>{hero.kicker}</span>
            <span className="dash-kicker-sep">·</span>
            <span>BREVANTO {appVersion ?? "—"}</span>
          </div>
          <h2 className="dash-hero-title" title={custom ? (status?.runtime_profile_id ?? "") : title}>
            {skeleton ? <span className="skel skel-inline skel-w-40" /> : title}
          </h2>
          <p className="dash-hero-desc">{skeleton ? <span className="skel skel-inline skel-w-30" /> : desc}</p>
          <div className="dash-hero-actions">
            {running ? (
              <button
                type="button"
                className="btn-pill danger"
                disabled={busy || hero.switching}
                onClick={() => run(() => stopProxy())}
              >
                {t("dashboard.stop")}
              </button>
            ) : (
              <button
                type="button"
                className="btn-pill"
                disabled={busy || hero.switching || !loaded || !canStart}
                onClick={() => run(() => startProxy(false).then(load))}
              >
                {busy || coreState === "starting"
                  ? t("dashboard.starting")
                  : hero.errorState
                    ? t("dashboard.retry")
                    : t("dashboard.start")}
              </button>
            )}
            <button type="button" className="btn-pill secondary" disabled={!canStart} onClick={onOpenNodes}>
              {t("dashboard.switchNode")}
            </button>
            <div className="dash-more" ref={menuRef}>
              <button
                type="button"
                className="btn-pill ghost dash-more-btn"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                onClick={() => setMenuOpen((v) => !v)}
              >
                ···
              </button>
              {menuOpen && (
                <div className="dash-more-menu card glass" role="menu">
                  <button
                    type="button"
                    role="menuitem"
                    disabled={busy || !running}
                    onClick={() => {
                      setMenuOpen(false);
                      run(() => restartProxy());
                    }}
                  >
                    {t("dashboard.restart")}
                  </button>
                  <button type="button" role="menuitem" onClick={copyEnv}>
                    {copied ? t("dashboard.envCopied") : t("dashboard.copyEnv")}
                  </button>
                </div>
              )}
            </div>
          </div>
        </div>
        <div className="dash-side-rail" aria-label="Quick controls">
          <div className="dash-rail-title">{t("dashboard.quickControls")}</div>
          <div className="dash-rail-block dash-inline-row">
            <span className="dash-inline-label">{t("dashboard.routing")}</span>
            <SegmentedControl<OutboundMode>
              ariaLabel={t("dashboard.routing")}
              value={status?.outbound_mode ?? "rule"}
              ready={loaded}
              disabled={busy || !loaded || custom}
              options={[
                { value: "rule", label: t("dashboard.modeRule") },
                { value: "global", label: t("dashboard.modeGlobal") },
                { value: "direct", label: t("dashboard.modeDirect") },
              ]}
              onChange={(mode) => {
                if (mode !== (status?.outbound_mode ?? "rule")) run(() => setOutboundMode(mode));
              }}
            />
          </div>
          <div className="dash-rail-block dash-inline-row">
            <span className="dash-inline-label">{t("dashboard.capture")}</span>
            <SegmentedControl<CaptureMode>
              ariaLabel={t("dashboard.capture")}
              value={shownCaptureMode(status)}
              ready={loaded}
              disabled={busy || !loaded}
              titles={{ off: t("dashboard.captureDesc"), system: t("dashboard.captureSystemHint"), tun: t("dashboard.captureTunHint") }}
              disabledValues={[
                ...(custom ? (["tun"] as const) : []),
                ...(custom && status?.custom_inbound_port == null ? (["system"] as const) : []),
              ]}
              options={[
                { value: "off", label: t("dashboard.captureOff") },
                { value: "system", label: t("dashboard.captureSystem") },
                { value: "tun", label: t("dashboard.captureTun") },
              ]}
              onChange={(mode) => {
                if (mode !== shownCaptureMode(status)) run(() => setCaptureMode(mode));
              }}
            />
          </div>
        </div>
      </section>
      {subs !== null && subs.length === 0 && (
        <div className="dashboard-setup card glass">
          <p className="dashboard-setup-hint">{t("dashboard.noProfileHint")}</p>
          <button type="button" className="btn-pill" onClick={onOpenConfig}>
            {t("dashboard.goAddProfile")}
          </button>
        </div>
      )}
      <div className="instrument-grid instrument-grid-6" aria-label="Telemetry">
        <div className="instrument accent-green" data-card="core">
          <div className="instrument-head">
            <span className="instrument-label">
              {t("dashboard.cardCore")} · {coreLabel}
            </span>
          </div>
          <div className={`instrument-value readout${coreValueClass}`}>{coreValue}</div>
          <div className="instrument-kv">
            <div>
              <span className="kv-k">{t("dashboard.version")}</span>
              <span className="kv-v">{hero.switching ? t("dashboard.coreSwitching") : "—"}</span>
              {status?.core_elevated && (
                <span className="kv-v-badge is-danger" title={t("dashboard.coreElevatedHint")}>
                  {t("dashboard.coreElevated")}
                </span>
              )}
            </div>
            <div>
              <span className="kv-k">{t("dashboard.memory")}</span>
              <span className="kv-v">
                {hero.switching
                  ? t("dashboard.coreSwitching")
                  : running && status?.core_memory_bytes != null
                    ? formatBytes(status.core_memory_bytes)
                    : "—"}
              </span>
            </div>
          </div>
        </div>
        <ActivitySpark
          samples={samples}
          up={status?.upload_speed ?? 0}
          down={status?.download_speed ?? 0}
          conns={status?.connections ?? 0}
          running={running}
          label={t("simple.spark")}
          idleLabel={t("simple.sparkIdle")}
          idleConnsLabel={t("simple.sparkIdleConns")}
          connsLabel={t("simple.sparkConns", { n: status?.connections ?? 0 })}
          onOpen={onOpenTraffic}
        />
        <div className="instrument accent-blue instrument-click" data-card="traffic" {...cardKeys(onOpenTraffic)}>
          <span className="instrument-label">{t("dashboard.cardTrafficStats")}</span>
          <div className="instrument-traffic instrument-traffic-cols">
            <div className="instrument-traffic-col">
              <span className="instrument-traffic-col-label">{t("dashboard.trafficLive")}</span>
              <span>
                <span className="tr-dir down">↓</span> {formatCardSpeed(status?.download_speed)}
              </span>
              <span>
                <span className="tr-dir up">↑</span> {formatCardSpeed(status?.upload_speed)}
              </span>
            </div>
            <div className="instrument-traffic-col">
              <span className="instrument-traffic-col-label">{t("dashboard.trafficTotal")}</span>
              <span>
                <span className="tr-sigma down">Σ</span>
                <span className="tr-dir down">↓</span> {formatBytes(status?.download_total)}
              </span>
              <span>
                <span className="tr-sigma up">Σ</span>
                <span className="tr-dir up">↑</span> {formatBytes(status?.upload_total)}
              </span>
            </div>
          </div>
        </div>
        <div className="instrument accent-cyan" data-card="probe" title={t("dashboard.probeNetworkHint")}>
          <span className="instrument-label">{t("dashboard.cardProbe")}</span>
          <div className={`instrument-value readout ${latencyClass(currentNode?.latency_ms)}`}>
            {latencyText(currentNode?.latency_ms)}
          </div>
          <div className="instrument-kv">
            <div>
              <span className="kv-k">{t("dashboard.exitIp")}</span>
              <span className="kv-v lat-none">—</span>
            </div>
            <div>
              <span className="kv-k">{t("dashboard.exitCountry")}</span>
              <span className="kv-v">—</span>
            </div>
          </div>
        </div>
        <div className="instrument accent-green instrument-click" data-card="subscription" {...cardKeys(onOpenConfig)}>
          <span className="instrument-label">{custom ? t("dashboard.cardCustom") : t("dashboard.cardSub")}</span>
          <div
            className={`instrument-value instrument-subscription-names${
              (!custom && shown.length > 1) || subNames.length > 12 ? " wrap" : ""
            }`}
          >
            {subNames || t("dashboard.noSub")}
          </div>
          <div className="instrument-kv">
            {custom ? (
              <>
                <div>
                  <span className="kv-k">{t("config.singbox")}</span>
                  <span className="kv-v">{t("config.customReadonly")}</span>
                </div>
                <div>
                  <span className="kv-k">IN</span>
                  <span className="kv-v">:{status?.custom_inbound_port ?? "—"}</span>
                </div>
              </>
            ) : (
              <>
                <div className="instrument-quota-row">
                  <span className="kv-k">{t("dashboard.quota")}</span>
                  {quota.ratio !== null && (
                    <span
                      className={`instrument-quota-bar ${quotaClass(quota.ratio)}`}
                      title={`${Math.round(quota.ratio * 100)}%`}
                    >
                      <span className="instrument-quota-fill" style={{ width: `${Math.round(quota.ratio * 100)}%` }} />
                    </span>
                  )}
                  <span className="kv-v">
                    {quota.remainingOnly !== null
                      ? t("common.remaining", { n: formatBytes(quota.remainingOnly) })
                      : quota.label}
                  </span>
                </div>
                <div>
                  <span className="kv-k">{t("dashboard.nodeCount", { n: nodes?.length ?? 0 })}</span>
                </div>
              </>
            )}
          </div>
        </div>
        <div
          className="instrument accent-cyan instrument-click"
          data-card="system"
          title={t("dashboard.copyEnvHint")}
          {...cardKeys(copyEnv)}
        >
          <span className="instrument-label">{t("dashboard.cardSystem")}</span>
          <div
            className={`instrument-value readout${extraInbounds.length > 0 ? " multi" : ""}`}
            title={
              extraInbounds.length > 0
                ? extraInbounds
                    .map((i) => `${i.kind} ${i.allow_lan ? "0.0.0.0" : "127.0.0.1"}:${i.port}`)
                    .join("  ·  ")
                : undefined
            }
          >
            :{mixedPort}
            {extraInbounds.map((i) => ` :${i.port}`).join("")}
          </div>
          <div className="instrument-kv">
            <div>
              <span className="kv-k">{t("dashboard.lanIp")}</span>
              <span className="kv-v">{lanIp ?? "—"}</span>
            </div>
            <div>
              <span className="kv-k">ENV</span>
              <span className="kv-v">{copied ? t("dashboard.envCopied") : t("dashboard.copyEnvHint")}</span>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

function shownCaptureMode(status: { capture_mode?: CaptureMode; tun_enabled?: boolean; system_proxy?: boolean } | null): CaptureMode {
  if (status?.capture_mode === "system" || status?.capture_mode === "tun") return status.capture_mode;
  if (status?.tun_enabled) return "tun";
  if (status?.system_proxy) return "system";
  return "off";
}
