import { useEffect, useRef, useState } from "react";
import { getAppVersion } from "../../api/app";
import { errorText, lastSettings, onNodeLatency, withBusy } from "../../api/client";
import { getCoreInfo, setCoreType } from "../../api/cores";
import { checkExitIp, DEFAULT_LATENCY_TIMEOUT_MS, testNodesLatency } from "../../api/latency";
import { getProxyStatus, refreshStatus, restartProxy, setOutboundMode, startProxy, stopProxy } from "../../api/proxy";
import { getSettings, patchSettings, previewSingboxConfig } from "../../api/settings";
import { getLanIp } from "../../api/shell";
import { smartSwitchNow } from "../../api/smartSwitch";
import { listAllNodesShared } from "../../api/nodes";
import { getSubscription, listSubscriptions, setRuntimeSource } from "../../api/subscriptions";
import type {
  AppSettings,
  AutoSelectMode,
  CaptureMode,
  CoreInfo,
  CoreKind,
  ExitIpResult,
  LatencyResult,
  NodeView,
  OutboundMode,
  SubscriptionSummary,
} from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { SegmentedControl } from "../../components/SegmentedControl";
import { Spinner } from "../../components/Spinner";
import { useCaptureMode } from "../../hooks/useCaptureMode";
import { useDismiss } from "../../hooks/useDismiss";
import { useFitText } from "../../hooks/useFitText";
import { useGlobalBusy } from "../../hooks/useGlobalBusy";
import { menuTrigger } from "../../hooks/useMenuKeyboard";
import { useProxyStatus } from "../../hooks/useProxyStatus";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { announce } from "../../lib/announce";
import { copyText } from "../../lib/clipboard";
import { formatBytes, formatSpeed, formatUptime } from "../../lib/format";
import { proxyEnvLine } from "../../shell/QuickMenu";
import { sessionStored } from "../../state/storage";
import { useTheme } from "../../state/theme/ThemeProvider";
import { applyLatencyEntry } from "../Nodes/latencyStream";
import { ActivitySpark } from "./ActivitySpark";
import {
  autoSelectOf,
  coreDisplayName,
  coreVersionLabel,
  createAutoSelect,
  heroView,
  latencyClass,
  latencyText,
  needsTunReauthorization,
  pushSample,
  quotaClass,
  quotaSummary,
  regionName,
  requestCounter,
  shownSubscriptions,
  versionKind,
  type ActivitySample,
} from "./dashboardModel";
import { HeroMark } from "./HeroMark";
import { SkippedRulesNotice } from "./SkippedRulesNotice";
import { PreviewDialog } from "./PreviewDialog";

interface DashboardProps {
  onOpenConfig: () => void;
  /** Opens the profiles page with its add dialog open. */
  onAddProfile: () => void;
  onOpenNodes: () => void;
  onOpenTraffic: () => void;
}

const STATUS_POLL_MS = 1000;
const SHOWN_STATUS_ERROR_KEY = "brevanto.shownStartError";
const COPIED_MS = 1500;
const SUBMENU_LEAVE_MS = 280;
const CORE_KINDS: CoreKind[] = ["singbox", "xray", "mihomo"];

type Submenu = "config" | "core" | null;

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now() / 1000), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

/**
 * A card's title as its button. A click anywhere on the card acts too; from
 * the keyboard the title is the card's one control, so that no control sits
 * inside another and the card's lines read as text. Its name is the title and
 * the card's one figure: named from its content, a card read its blocks run
 * together, in the capitals of its style.
 */
function CardTitle({ title, figure, onPress }: { title: string; figure: string; onPress: () => void }) {
  const { t } = useI18n();
  return (
    <span className="instrument-label">
      <button
        type="button"
        className="instrument-open"
        aria-label={t("names.card", { title, value: figure })}
        onClick={(event) => {
          event.stopPropagation();
          onPress();
        }}
      >
        {title}
      </button>
    </span>
  );
}

/** The pro home: the core's state and everyday controls, and live telemetry. */
export function DashboardPage({ onOpenConfig, onAddProfile, onOpenNodes, onOpenTraffic }: DashboardProps) {
  const { t, locale } = useI18n();
  const { heroStyle } = useTheme();
  const busy = useGlobalBusy();
  const { status, setStatus, loaded, error, clearError, run } = useProxyStatus();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [subs, setSubs] = useState<SubscriptionSummary[] | null>(null);
  const [nodes, setNodes] = useState<readonly NodeView[] | null>(null);
  const [lanIp, setLanIp] = useState<string | null>(null);
  const [appVersion, setAppVersion] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dismissedStatusError, setDismissedStatusError] = useState<string | null>(null);
  // A failure whose dialog an earlier load of the page already showed.
  const [statusErrorShownBefore, setStatusErrorShownBefore] = useState(() => sessionStored.read(SHOWN_STATUS_ERROR_KEY));
  const [samples, setSamples] = useState<ActivitySample[]>([]);
  const [menuOpen, setMenuOpen] = useState(false);
  const [submenu, setSubmenu] = useState<Submenu>(null);
  const [copied, setCopied] = useState(false);
  const [coreInfos, setCoreInfos] = useState<Partial<Record<CoreKind, CoreInfo>>>({});
  const [smartProbing, setSmartProbing] = useState(false);
  const [latencyProbing, setLatencyProbing] = useState(false);
  const [exitProbing, setExitProbing] = useState(false);
  const [exitIp, setExitIp] = useState<ExitIpResult | null>(null);
  const [shownLatency, setShownLatency] = useState<LatencyResult | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  // A stop pressed here and not yet answered: the core reads as stopping
  // until then, also once its status already says it stopped.
  const [stopping, setStopping] = useState(false);
  const menuRef = useRef<HTMLDivElement | null>(null);
  const submenuTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latencyRunning = useRef(false);
  const exitRequests = useRef(requestCounter());
  const now = useNow(1000);

  // `keepError`: the reload after an automatic-selection change keeps the
  // switch's hint or failure on screen.
  const load = ({ keepError = false }: { keepError?: boolean } = {}) => {
    if (!keepError) setLoadError(null);
    Promise.all([getSettings(), listSubscriptions(), listAllNodesShared()]).then(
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
    // Each kind on its own: a core whose information cannot be read has no label.
    Promise.all(CORE_KINDS.map((kind) => getCoreInfo(kind).catch(() => null))).then((infos) =>
      setCoreInfos(Object.fromEntries(CORE_KINDS.flatMap((kind, i) => (infos[i] ? [[kind, infos[i]]] : [])))),
    );
  };
  useEffect(() => load(), [locale]);
  useEffect(() => {
    getAppVersion().then(setAppVersion, () => undefined);
  }, []);
  useEffect(() => setSamples((current) => pushSample(current, status)), [status]);
  // A change of capture mode shows its outcome at once; the poll must not overwrite it.
  const { captureMode, captureBusy, requestCaptureMode } = useCaptureMode(status, setStatus, setLoadError, () => load());
  useVisibleInterval(() => {
    if (!captureBusy) getProxyStatus().catch(() => undefined);
  }, STATUS_POLL_MS);
  useDismiss(menuOpen, menuRef, () => {
    setMenuOpen(false);
    setSubmenu(null);
  });
  useEffect(() => () => clearSubmenuTimer(), []);

  // The page reloads when the running core's kind changes after its first value.
  const statusCoreType = status?.core_type ?? null;
  const seenCoreType = useRef<string | null>(null);
  useEffect(() => {
    if (statusCoreType === null) return;
    if (seenCoreType.current !== null && seenCoreType.current !== statusCoreType) load();
    seenCoreType.current = statusCoreType;
  }, [statusCoreType]);

  const running = status?.running === true;
  const stoppingNow = stopping || status?.core_state === "stopping";
  const hero = heroView(status, busy, stoppingNow);
  const working = busy || hero.switching;
  const custom = status?.runtime_source === "singbox";
  const detailsLoaded = subs !== null && nodes !== null;
  const currentId = status?.current_node_id ?? settings?.current_node_id ?? null;
  const listedNode = nodes?.find((n) => n.id === currentId) ?? nodes?.[0] ?? null;
  const currentNode = listedNode && shownLatency ? applyLatencyEntry(listedNode, shownLatency) : listedNode;
  const canStart = custom || (nodes?.length ?? 0) > 0 || (!!currentId && loaded);
  const mixedPort = status?.mixed_port ?? settings?.mixed_port ?? 2080;
  const extraInbounds = custom ? [] : (settings?.extra_inbounds ?? []);
  const coreType = status?.core_type ?? settings?.core_type ?? "singbox";
  const statusKind = status?.core_type ?? "singbox";
  const autoSelect = autoSelectOf(status);
  const nodeCount = nodes?.length ?? 0;
  const expectedCoreType = lastSettings()?.core_type ?? settings?.core_type ?? status?.core_type;
  const coreSwitching = running && !custom && !!expectedCoreType && expectedCoreType !== status?.core_type;
  const versionLabel = coreVersionLabel(coreInfos[versionKind(status, settings?.core_type) as CoreKind]);
  const customProfiles = (subs ?? []).filter((s) => s.source_kind === "custom");
  const customBlocked = statusKind === "xray" || statusKind === "mihomo";
  const exitCountry = regionName(exitIp?.countryCode, locale);
  const coreState = status?.core_state ?? "stopped";
  const skeleton = running && !detailsLoaded;

  const title = custom
    ? t("dashboard.customMode", { name: status?.runtime_profile_name ?? "" })
    : running
      ? (currentNode?.name ?? t("dashboard.disconnected"))
      : hero.errorState
        ? t("dashboard.errorTitle")
        : t("dashboard.disconnected");
  const titleRef = useFitText<HTMLHeadingElement>(skeleton ? "" : title);
  const desc = custom
    ? t("config.customReadonly")
    : running
      ? `${(currentNode?.protocol ?? "").toUpperCase()} · ${latencyText(currentNode?.latency_ms)}`
      : t("dashboard.desc");

  const closeMenus = () => {
    clearSubmenuTimer();
    setMenuOpen(false);
    setSubmenu(null);
  };

  function clearSubmenuTimer() {
    if (submenuTimer.current !== null) clearTimeout(submenuTimer.current);
    submenuTimer.current = null;
  }
  const openSubmenu = (which: Exclude<Submenu, null>) => {
    clearSubmenuTimer();
    setSubmenu(which);
  };
  // A click opens; from the keys (a click with no pointer) it also closes the open one again.
  const toggleSubmenu = (which: Exclude<Submenu, null>, fromKeys: boolean) => {
    if (fromKeys && submenu === which) {
      clearSubmenuTimer();
      setSubmenu(null);
    } else openSubmenu(which);
  };
  // Leaving a submenu or its host closes both, unless the pointer comes back in time.
  const leaveSubmenu = () => {
    clearSubmenuTimer();
    submenuTimer.current = setTimeout(() => setSubmenu(null), SUBMENU_LEAVE_MS);
  };

  /** Runs one of the page's own operations under the shared busy flag. */
  const runBusy = (action: () => Promise<unknown>) => {
    if (busy) return;
    setLoadError(null);
    clearError();
    closeMenus();
    withBusy(action()).catch((failure: unknown) => setLoadError(errorText(failure)));
  };
  const chooseSource = (source: string) =>
    runBusy(() => setRuntimeSource(source).then(() => getProxyStatus()).then(() => load()));
  // The custom configuration as stored, else the generated one as the core would get it.
  const openPreview = () =>
    runBusy(async () => {
      const profileId = custom ? status?.runtime_profile_id : null;
      const text = profileId
        ? ((await getSubscription(profileId)).content ?? "")
        : (await previewSingboxConfig()).preview;
      setPreview(text);
    });
  const showToast = (text: string) => {
    setToast(text);
    announce(text);
    setTimeout(() => setToast((shown) => (shown === text ? null : shown)), COPIED_MS);
  };
  const chooseCore = (kind: CoreKind) => {
    if (kind === statusKind) return;
    runBusy(() => setCoreType(kind).then(() => getProxyStatus()).then(() => load()));
  };

  // The selection runner lives as long as the page; it reads the current texts.
  const latestT = useRef(t);
  latestT.current = t;
  const chooseAutoSelect = useRef(
    createAutoSelect(
      {
        clearError: () => setLoadError(null),
        show: (mode) => setStatus((s) => (s ? { ...s, auto_select: mode, smart_switch: mode === "smart" } : s)),
        setProbing: setSmartProbing,
        patch: (mode) => patchSettings({ autoSelect: mode }),
        smartSwitchNow,
        showHint: (key) => setLoadError(latestT.current(key)),
        showError: setLoadError,
        reload: () => load({ keepError: true }),
        refreshStatus,
      },
      errorText,
    ),
  ).current;

  const testLatency = () => {
    const node = listedNode;
    if (!node || latencyRunning.current) return;
    latencyRunning.current = true;
    setLatencyProbing(true);
    setLoadError(null);
    // The per-node progress is not needed here: the batch has one node.
    testNodesLatency([node.id], DEFAULT_LATENCY_TIMEOUT_MS)
      .then(
        (batch) => {
          const result = batch.results.find((r) => r.id === node.id);
          setShownLatency({
            id: node.id,
            name: node.name,
            latency_ms: result?.latency_ms ?? null,
            latency_at: result?.tested_at,
            method: result?.method,
          });
        },
        (failure: unknown) => setLoadError(errorText(failure)),
      )
      .finally(() => {
        latencyRunning.current = false;
        setLatencyProbing(false);
      });
  };

  const checkExit = () => {
    const requests = exitRequests.current;
    const n = requests.next();
    setExitProbing(true);
    checkExitIp()
      .then(
        (result) => requests.isLatest(n) && setExitIp(result),
        () => requests.isLatest(n) && setExitIp(null),
      )
      .finally(() => requests.isLatest(n) && setExitProbing(false));
  };
  const probe = () => {
    testLatency();
    checkExit();
  };

  // Reports from elsewhere (the nodes page, the smart switch) for the shown node.
  const shownId = listedNode?.id ?? null;
  const shownNode = useRef(currentNode);
  shownNode.current = currentNode;
  useEffect(() => {
    if (shownId === null) return;
    return onNodeLatency((entry) => {
      const base = shownNode.current;
      if (!base || base.id !== entry.id) return;
      const merged = applyLatencyEntry(base, entry);
      setShownLatency({ ...entry, latency_ms: merged.latency_ms, latency_at: merged.latency_at, method: merged.latency_method });
    });
  }, [shownId]);

  // A new node or a start or stop changes the exit and the latency worth showing.
  const probeKey = detailsLoaded && loaded ? `${running ? 1 : 0}:${shownId ?? ""}` : null;
  useEffect(() => {
    if (probeKey === null) return;
    checkExit();
    if (running) testLatency();
    // Only a change of the key starts a probe; the card starts the others.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [probeKey]);

  const copyEnv = () => {
    closeMenus();
    copyText(proxyEnvLine(mixedPort)).then(
      () => {
        setCopied(true);
        announce(t("dashboard.envCopied"));
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      (failure: unknown) => setLoadError(String(failure)),
    );
  };

  const statusError = !running && status?.error ? status.error : null;
  const showStatusError = statusError !== null && statusError !== dismissedStatusError && statusError !== statusErrorShownBefore;
  // The failed start's dialog comes once for that failure, not at every load
  // of the page; the core card keeps saying so. A status without the failure
  // ends it, so that a later one shows again, also with the same text and
  // without a reload of the page.
  useEffect(() => {
    if (showStatusError) {
      sessionStored.write(SHOWN_STATUS_ERROR_KEY, statusError);
    } else if (status && statusError === null) {
      sessionStored.remove(SHOWN_STATUS_ERROR_KEY);
      setStatusErrorShownBefore(null);
      setDismissedStatusError(null);
    }
  }, [showStatusError, statusError, status]);
  const shownError = error ?? loadError;
  const dialogError = shownError ?? (showStatusError ? statusError : null);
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
  const portsText = `:${mixedPort}${extraInbounds.map((i) => ` :${i.port}`).join("")}`;

  return (
    <div className="page dashboard-page">
      {/* The hero is the page's face; its name stays for assistive technology. */}
      <div className="page-header visually-hidden">
        <h1>{t("dashboard.title")}</h1>
      </div>
      {(toast ?? (copied ? t("dashboard.envCopied") : null)) !== null && (
        // Heard through the page's status region; drawn here.
        <div className="toast" aria-hidden="true">
          {toast ?? t("dashboard.envCopied")}
        </div>
      )}
      {preview !== null && (
        <PreviewDialog
          title={`${t("common.preview")} · ${custom ? "sing-box" : coreDisplayName(coreType)}`}
          text={preview}
          onClose={() => setPreview(null)}
          onToast={showToast}
          onError={setLoadError}
        />
      )}
      {dialogError !== null && (
        // One dialog for both reports of a failure: when the command's answer
        // follows the core's status with the same failure, the open dialog
        // keeps its place and its focus instead of being drawn anew.
        <ErrorDialog
          message={dialogError}
          onClose={() => {
            // The failed start told here is the core's failure too: its dialog does not follow with the same words.
            if (dialogError === statusError) setDismissedStatusError(statusError);
            clearError();
            setLoadError(null);
          }}
          action={
            shownError !== null && needsTunReauthorization(shownError)
              ? {
                  label: t("dashboard.tunReauthorize"),
                  onClick: () => {
                    clearError();
                    setLoadError(null);
                    requestCaptureMode("tun");
                  },
                }
              : undefined
          }
        />
      )}
      <section className={`dash-hero is-${hero.state}`}>
        <HeroMark
          state={hero.state}
          spinning={running || hero.switching}
          switching={hero.switching}
          style={heroStyle}
        />
        <div className="dash-hero-copy">
          <div className="dash-kicker mono">
            <span className={`status-dot ${hero.dot}`} />
            <span>{hero.kicker}</span>
            <span className="dash-kicker-sep">·</span>
            <span>BREVANTO {appVersion ?? "—"}</span>
          </div>
          <h2 ref={titleRef} className="dash-hero-title" title={custom ? (status?.runtime_profile_id ?? "") : title}>
            {skeleton ? <span className="skel skel-inline skel-w-40" /> : title}
          </h2>
          <p className="dash-hero-desc">{skeleton ? <span className="skel skel-inline skel-w-30" /> : desc}</p>
          <div className="dash-hero-actions">
            {/* Busy, the button keeps focus (aria-disabled, not disabled), and Stop takes Start's place in the same element. */}
            {running ? (
              <button
                type="button"
                className={`btn-pill danger${working ? " is-busy" : ""}`}
                aria-disabled={working || undefined}
                onClick={() => {
                  if (working) return;
                  setStopping(true);
                  run(() => stopProxy().finally(() => setStopping(false)));
                }}
              >
                {stoppingNow ? t("dashboard.coreStopping") : t("dashboard.stop")}
              </button>
            ) : (
              <button
                type="button"
                className={`btn-pill${working ? " is-busy" : ""}`}
                aria-disabled={working || undefined}
                disabled={!working && (!loaded || !canStart)}
                onClick={() => !working && run(() => startProxy(false).then(() => load()))}
              >
                {stoppingNow
                  ? t("dashboard.coreStopping")
                  : busy || coreState === "starting"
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
                aria-label={t("common.actions")}
                {...menuTrigger(menuOpen)}
                onClick={() => {
                  setMenuOpen((v) => !v);
                  setSubmenu(null);
                }}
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
                  <button type="button" role="menuitem" disabled={busy || !canStart} onClick={openPreview}>
                    {t("common.preview")}
                  </button>
                  <div className="dash-more-sub" onPointerEnter={() => openSubmenu("config")} onPointerLeave={leaveSubmenu}>
                    <button
                      type="button"
                      role="menuitem"
                      aria-haspopup="menu"
                      aria-expanded={submenu === "config"}
                      disabled={busy}
                      onClick={(event) => toggleSubmenu("config", event.detail === 0)}
                    >
                      <span>{t("dashboard.pickConfig")}</span>
                      <span className="dash-more-caret">›</span>
                    </button>
                    {submenu === "config" && (
                      <div className="dash-more-submenu card glass" role="menu" data-submenu="config">
                        <SubmenuItem selected={!custom} disabled={busy} onChoose={() => chooseSource("generated")}>
                          {t("dashboard.pickConfigDefault")}
                        </SubmenuItem>
                        {customProfiles.map((profile) => (
                          <SubmenuItem
                            key={profile.id}
                            selected={custom && status?.runtime_profile_id === profile.id}
                            disabled={busy}
                            blocked={customBlocked}
                            title={customBlocked ? t("dashboard.customProfileNeedsSingbox") : profile.name}
                            onChoose={() => chooseSource(`singbox:${profile.id}`)}
                          >
                            {profile.name}
                          </SubmenuItem>
                        ))}
                      </div>
                    )}
                  </div>
                  <div className="dash-more-sub" onPointerEnter={() => openSubmenu("core")} onPointerLeave={leaveSubmenu}>
                    <button
                      type="button"
                      role="menuitem"
                      aria-haspopup="menu"
                      aria-expanded={submenu === "core"}
                      disabled={busy}
                      onClick={(event) => toggleSubmenu("core", event.detail === 0)}
                    >
                      <span>{t("dashboard.pickCore")}</span>
                      <span className="dash-more-caret">›</span>
                    </button>
                    {submenu === "core" && (
                      <div className="dash-more-submenu card glass" role="menu" data-submenu="core">
                        {CORE_KINDS.map((kind) => (
                          <SubmenuItem key={kind} selected={kind === statusKind} disabled={busy} onChoose={() => chooseCore(kind)}>
                            {coreDisplayName(kind)}
                          </SubmenuItem>
                        ))}
                      </div>
                    )}
                  </div>
                </div>
              )}
            </div>
          </div>
          <SkippedRulesNotice rules={running ? status?.skipped_rules : undefined} />
        </div>
        <div className="dash-side-rail" role="group" aria-label={t("dashboard.quickControls")}>
          <div className="dash-rail-title">{t("dashboard.quickControls")}</div>
          <div className="dash-rail-block dash-inline-row" data-rail="routing">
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
          <div className="dash-rail-block dash-inline-row" data-rail="auto-select">
            {smartProbing ? (
              <span className="dash-inline-label dash-smart-probing">
                <Spinner className="dash-smart-spinner" />
                {t("dashboard.smartSwitchProbing")}
              </span>
            ) : (
              <span className="dash-inline-label">{t("dashboard.autoSelect")}</span>
            )}
            <SegmentedControl<AutoSelectMode>
              ariaLabel={t("dashboard.autoSelect")}
              value={autoSelect}
              ready={loaded}
              disabled={!loaded || custom}
              titles={{
                off: t("dashboard.autoSelectDesc"),
                kernel: t("dashboard.autoSelectKernelHint"),
                smart: statusKind === "xray" ? t("dashboard.smartSwitchNeedsSingbox") : t("dashboard.smartSwitchDesc"),
              }}
              disabledValues={[
                ...(smartProbing || statusKind === "xray" ? (["smart"] as const) : []),
                ...(nodeCount === 0 && autoSelect === "off" && !smartProbing ? (["kernel", "smart"] as const) : []),
              ]}
              options={[
                { value: "off", label: t("dashboard.autoSelectOff") },
                { value: "kernel", label: t("dashboard.autoSelectKernel") },
                { value: "smart", label: t("dashboard.autoSelectSmart") },
              ]}
              onChange={(mode) => void chooseAutoSelect(mode, autoSelect)}
            />
          </div>
          <div className="dash-rail-block dash-inline-row" data-rail="capture">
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
              ready={loaded}
              disabled={!loaded}
              titles={{ off: t("dashboard.captureDesc"), system: t("dashboard.captureSystemHint"), tun: t("dashboard.captureTunHint") }}
              disabledValues={[
                ...(custom || (nodeCount === 0 && captureMode !== "tun") ? (["tun"] as const) : []),
                ...(custom && status?.custom_inbound_port == null ? (["system"] as const) : []),
              ]}
              options={[
                { value: "off", label: t("dashboard.captureOff") },
                { value: "system", label: t("dashboard.captureSystem") },
                { value: "tun", label: t("dashboard.captureTun") },
              ]}
              onChange={(mode) => {
                setLoadError(null);
                clearError();
                requestCaptureMode(mode);
              }}
            />
          </div>
        </div>
      </section>
      {subs !== null && subs.length === 0 && (
        <div className="dashboard-setup card glass">
          <p className="dashboard-setup-hint">{t("dashboard.noProfileHint")}</p>
          <button type="button" className="btn-pill" onClick={onAddProfile}>
            {t("dashboard.goAddProfile")}
          </button>
        </div>
      )}
      <div className="instrument-grid instrument-grid-6" role="group" aria-label={t("names.telemetry")}>
        <div
          className="instrument accent-green"
          data-card="core"
          role="group"
          aria-label={t("names.card", { title: `${t("dashboard.cardCore")} · ${coreLabel}`, value: coreValue })}
        >
          <div className="instrument-head">
            <span className="instrument-label">
              {t("dashboard.cardCore")} · {coreLabel}
            </span>
          </div>
          <div className={`instrument-value readout${coreValueClass}`} title={statusError ?? undefined}>
            {coreValue}
          </div>
          <div className="instrument-kv">
            <div>
              <span className="kv-k">{t("dashboard.version")}</span>
              <span className="kv-v">
                {hero.switching || coreSwitching ? <CoreSwitching label={t("dashboard.coreSwitching")} /> : (versionLabel ?? "—")}
              </span>
              {status?.core_elevated && (
                <span className="kv-v-badge is-danger" title={t("dashboard.coreElevatedHint")}>
                  {t("dashboard.coreElevated")}
                </span>
              )}
            </div>
            <div>
              <span className="kv-k">{t("dashboard.memory")}</span>
              <span className="kv-v">
                {hero.switching || coreSwitching
                  ? <CoreSwitching label={t("dashboard.coreSwitching")} />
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
        <div className="instrument accent-blue instrument-click" data-card="traffic" onClick={onOpenTraffic}>
          <CardTitle
            title={t("dashboard.cardTrafficStats")}
            figure={`↓ ${formatSpeed(status?.download_speed)} ↑ ${formatSpeed(status?.upload_speed)}`}
            onPress={onOpenTraffic}
          />
          <div className="instrument-traffic instrument-traffic-cols">
            <div className="instrument-traffic-col">
              <span className="instrument-traffic-col-label">{t("dashboard.trafficLive")}</span>
              <span>
                <span className="tr-dir down">↓</span> {formatSpeed(status?.download_speed)}
              </span>
              <span>
                <span className="tr-dir up">↑</span> {formatSpeed(status?.upload_speed)}
              </span>
            </div>
            <div className="instrument-traffic-col">
              <span className="instrument-traffic-col-label">{t("dashboard.trafficTotal")}</span>
              <span>
                <span className="tr-sigma down">Σ</span>
                <span className="tr-dir down">↓</span> {formatBytes(status?.download_total ?? 0)}
              </span>
              <span>
                <span className="tr-sigma up">Σ</span>
                <span className="tr-dir up">↑</span> {formatBytes(status?.upload_total ?? 0)}
              </span>
            </div>
          </div>
        </div>
        <div
          className="instrument accent-cyan instrument-click"
          data-card="probe"
          title={t("dashboard.probeNetworkHint")}
          aria-busy={latencyProbing || exitProbing}
          onClick={probe}
        >
          <CardTitle
            title={t("dashboard.cardProbe")}
            figure={latencyProbing ? t("nodes.testingAria") : latencyText(currentNode?.latency_ms)}
            onPress={probe}
          />
          <div className={`instrument-value readout ${latencyClass(currentNode?.latency_ms)}`}>
            {latencyProbing ? <Spinner /> : latencyText(currentNode?.latency_ms)}
          </div>
          <div className="instrument-kv">
            <div>
              <span className="kv-k">{t("dashboard.exitIp")}</span>
              {exitProbing ? (
                <span className="kv-v exit-ip">
                  <Spinner />
                </span>
              ) : exitIp ? (
                <span className="kv-v exit-ip" title={exitIp.ip}>
                  <span className="exit-ip-addr">{exitIp.ip}</span>
                  {!exitIp.viaProxy && <span className="exit-ip-direct">{t("dashboard.exitIpDirect")}</span>}
                </span>
              ) : (
                <span className="kv-v exit-ip lat-none">—</span>
              )}
            </div>
            <div>
              <span className="kv-k">{t("dashboard.exitCountry")}</span>
              <span className="kv-v" title={exitIp?.source}>
                {exitCountry ?? "—"}
              </span>
            </div>
          </div>
        </div>
        <div className="instrument accent-green instrument-click" data-card="subscription" onClick={onOpenConfig}>
          <CardTitle
            title={custom ? t("dashboard.cardCustom") : t("dashboard.cardSub")}
            figure={subNames || t("dashboard.noSub")}
            onPress={onOpenConfig}
          />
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
          onClick={copyEnv}
        >
          <CardTitle title={t("dashboard.cardSystem")} figure={portsText} onPress={copyEnv} />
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
            {portsText}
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


function CoreSwitching({ label }: { label: string }) {
  return (
    <>
      <Spinner /> {label}
    </>
  );
}

interface SubmenuItemProps {
  selected: boolean;
  disabled: boolean;
  /** Shown but not choosable, with the reason as its tooltip. */
  blocked?: boolean;
  title?: string;
  onChoose: () => void;
  children: React.ReactNode;
}

function SubmenuItem({ selected, disabled, blocked = false, title, onChoose, children }: SubmenuItemProps) {
  const classes = [selected ? "is-selected" : "", blocked ? "is-disabled" : ""].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={selected}
      aria-disabled={blocked || undefined}
      className={classes || undefined}
      title={title}
      disabled={disabled}
      onClick={() => {
        if (!blocked) onChoose();
      }}
    >
      <span className="dash-more-check">{selected ? "✓" : ""}</span>
      <span className="dash-more-label">{children}</span>
    </button>
  );
}
