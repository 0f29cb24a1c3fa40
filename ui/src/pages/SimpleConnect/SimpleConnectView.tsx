import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, lastStatus, onStatus } from "../../api/client";
import { DEFAULT_LATENCY_TIMEOUT_MS, testNodesLatency } from "../../api/latency";
import { listAllNodes } from "../../api/nodes";
import { getProxyStatus, refreshStatus, startProxy, stopProxy } from "../../api/proxy";
import { getSettings } from "../../api/settings";
import { listSubscriptions } from "../../api/subscriptions";
import type { AppSettings, CaptureMode, NodeView, ProxyStatus, SubscriptionSummary } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { SegmentedControl } from "../../components/SegmentedControl";
import { Spinner } from "../../components/Spinner";
import { useCaptureMode } from "../../hooks/useCaptureMode";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { formatBytes, formatSpeed, formatUptime } from "../../lib/format";
import { useTheme } from "../../state/theme/ThemeProvider";
import { latencyText } from "../Dashboard/dashboardModel";
import { HeroMark } from "../Dashboard/HeroMark";
import { connectCurrentNode, connectHero, enabledSubscriptions } from "./connectModel";
import "./simple.css";

const POLL_MS = 1000;

const nowSeconds = () => Math.floor(Date.now() / 1000);

/** The simple home: the status mark that starts and stops the core, and what runs. */
export function SimpleConnectView({ onOpenServers, onOpenTraffic }: { onOpenServers: () => void; onOpenTraffic: () => void }) {
  const { t } = useI18n();
  const { heroStyle } = useTheme();
  const [status, setStatus] = useState<ProxyStatus | null>(() => lastStatus() ?? null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [nodes, setNodes] = useState<NodeView[]>([]);
  const [subs, setSubs] = useState<SubscriptionSummary[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [probing, setProbing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(nowSeconds);
  const mounted = useRef(true);

  /** Settles once the details are in, so that a latency test after it is not overwritten. */
  const load = useCallback((): Promise<void> => {
    getProxyStatus().then(
      (next) => mounted.current && setStatus(next),
      () => mounted.current && setStatus(null),
    );
    return Promise.all([
      getSettings().catch(() => null),
      listAllNodes().catch(() => [] as NodeView[]),
      listSubscriptions().catch(() => [] as SubscriptionSummary[]),
    ]).then(([nextSettings, nextNodes, nextSubs]) => {
      if (!mounted.current) return;
      setSettings(nextSettings);
      setNodes(nextNodes);
      setSubs(nextSubs);
      setLoaded(true);
    });
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    const release = onStatus(setStatus);
    return () => {
      mounted.current = false;
      release();
    };
  }, [load]);

  useVisibleInterval(() => {
    setNow(nowSeconds());
    return getProxyStatus().then(
      (next) => mounted.current && setStatus(next),
      () => mounted.current && setStatus(null),
    );
  }, POLL_MS);

  const { captureMode, captureBusy, requestCaptureMode } = useCaptureMode(status, setStatus, setError);
  const chooseCapture = (mode: CaptureMode) => {
    setError(null);
    requestCaptureMode(mode);
  };

  const hero = connectHero(status, busy);
  const running = hero.running;
  const custom = status?.runtime_source === "singbox";
  const node = connectCurrentNode(settings, nodes);
  const profileName = status?.runtime_profile_name ?? "";

  const setNodeLatency = (id: string, ms: number | null | undefined, at: string | number | null | undefined) =>
    setNodes((current) => current.map((n) => (n.id === id ? { ...n, latency_ms: ms ?? undefined, latency_at: at ?? undefined } : n)));

  const probe = (id: string) => {
    setProbing(true);
    setNodeLatency(id, undefined, undefined);
    testNodesLatency([id], DEFAULT_LATENCY_TIMEOUT_MS)
      .then(
        (result) => {
          const entry = result.results?.find((r) => r.id === id);
          if (mounted.current) setNodeLatency(id, entry?.latency_ms, entry?.tested_at);
        },
        () => undefined,
      )
      .finally(() => mounted.current && setProbing(false));
  };

  const toggle = async () => {
    if (busy || hero.switching) return;
    setBusy(true);
    setError(null);
    const pressedOn = node;
    try {
      if (running) {
        setStatus(await stopProxy());
        void load();
      } else {
        // Keep the desktop proxy as the user last had it; a first start sets it.
        setStatus(await startProxy(status ? status.system_proxy === true : true));
        const reloaded = load();
        if (pressedOn) void reloaded.then(() => mounted.current && probe(pressedOn.id));
      }
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
      void refreshStatus();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  let title: string;
  let desc: string;
  if (custom) {
    title = profileName ? t("dashboard.customMode", { name: profileName }) : t("config.singbox");
    desc = t("config.customReadonly");
  } else if (running) {
    title = node?.name ?? t("dashboard.disconnected");
    const latency = probing ? "…" : latencyText(node?.latency_ms);
    desc = [node?.protocol.toUpperCase(), latency].filter(Boolean).join(" · ");
  } else {
    title = hero.errorState ? t("dashboard.errorTitle") : t("dashboard.disconnected");
    desc = t("dashboard.desc");
  }
  const skeleton = running && !loaded;
  const enabled = enabledSubscriptions(subs);
  const label = running ? t("dashboard.stop") : t("dashboard.start");
  const uptime = formatUptime(status?.core_started_at, now);

  return (
    <div className="simple-page simple-connect">
      <h1 className="visually-hidden">{t("nav.connect")}</h1>
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      <section className={`dash-hero simple-dash-hero is-${hero.state}`}>
        <button
          type="button"
          className="simple-orbit-btn"
          aria-label={label}
          title={label}
          aria-pressed={running}
          // Busy, it keeps focus: aria-disabled, not disabled (toggle ignores the press).
          aria-disabled={busy || hero.switching || undefined}
          onClick={() => void toggle()}
        >
          <HeroMark
            state={hero.state}
            spinning={running || hero.switching}
            switching={hero.switching}
            style={heroStyle}
            variant="simple"
          />
        </button>
        <div className="dash-hero-copy simple-dash-copy">
          <div className="dash-kicker mono">
            <span className={`status-dot ${hero.dot}`} />
            <span>{hero.kicker}</span>
            {running && (
              <>
                <span className="dash-kicker-sep">·</span>
                <span>{uptime}</span>
              </>
            )}
          </div>
          {skeleton ? (
            <>
              <h2 className="dash-hero-title">
                <span className="skel skel-inline skel-w-40" />
              </h2>
              <div className="dash-hero-desc">
                <span className="skel skel-inline skel-w-30" />
              </div>
            </>
          ) : (
            <>
              <h2 className="dash-hero-title" title={custom ? (status?.runtime_profile_id ?? undefined) : undefined}>
                {title}
              </h2>
              <div className="dash-hero-desc">{desc}</div>
            </>
          )}
        </div>
        {running ? (
          <button
            type="button"
            className="simple-hero-traffic mono"
            onClick={onOpenTraffic}
          >
            {/* Named by what it shows, so that the name a voice user says is the text they see. */}
            <span className="visually-hidden">{t("names.trafficSummary")} </span>
            <span className="sht-speeds">
              <span>
                <span className="tr-dir down">↓</span>
                {formatSpeed(status?.download_speed)}
              </span>
              <span>
                <span className="tr-dir up">↑</span>
                {formatSpeed(status?.upload_speed)}
              </span>
            </span>
            <span className="sht-meta">
              Σ {formatBytes((status?.upload_total ?? 0) + (status?.download_total ?? 0))} ·{" "}
              {t("simple.sparkConns", { n: status?.connections ?? 0 })}
            </span>
          </button>
        ) : (
          <div className="simple-hero-stopped">
            <button
              type="button"
              className="simple-hero-subs"
              title={loaded && !custom && enabled ? enabled.tooltip : undefined}
              onClick={onOpenServers}
            >
              {!loaded ? (
                <span className="skel skel-inline skel-w-50" />
              ) : custom ? (
                profileName || t("config.singbox")
              ) : enabled ? (
                <>
                  <span className="shs-names">{enabled.names}</span>{" "}
                  <span className="shs-count">{t("simple.subNodes", { n: enabled.nodeCount })}</span>
                </>
              ) : (
                t("simple.pickSub")
              )}
            </button>
            <div className="simple-hero-capture">
              {captureBusy ? (
                <span className="dash-inline-label dash-smart-probing">
                  <Spinner className="dash-smart-spinner" />
                  {t("dashboard.captureSwitching")}
                </span>
              ) : (
                <span className="dash-inline-label">{t("dashboard.capture")}</span>
              )}
              <SegmentedControl<CaptureMode>
                ariaLabel={t("dashboard.capture")}
                value={captureMode}
                ready={status !== null}
                disabled={status === null}
                disabledValues={[
                  ...(custom || (nodes.length === 0 && captureMode !== "tun") ? (["tun"] as const) : []),
                  ...(custom && !status?.custom_inbound_port ? (["system"] as const) : []),
                ]}
                titles={{
                  off: t("dashboard.captureDesc"),
                  system: t("dashboard.captureSystemHint"),
                  tun: t("dashboard.captureTunHint"),
                }}
                options={[
                  { value: "off", label: t("dashboard.captureOff") },
                  { value: "system", label: t("dashboard.captureSystem") },
                  { value: "tun", label: t("dashboard.captureTun") },
                ]}
                onChange={chooseCapture}
              />
            </div>
          </div>
        )}
      </section>
    </div>
  );
}
