import { useEffect, useState } from "react";
import { openUrl } from "../../../api/app";
import { errorText } from "../../../api/client";
import type { CoreKind } from "../../../api/types";
import { CoreKindIcon } from "../../../components/CoreKindIcon";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { GlassButton } from "../../../components/GlassButton";
import { useI18n } from "../../../i18n/LocaleProvider";
import { useCoreDownload } from "../../../state/coreDownloadStore";
import type { SettingsFrame } from "../settingsFrame";
import { CORE_KINDS, CORE_NAMES, LATEST_RELEASE_URL, PROJECT_HOME_URL, relativeCheckTime } from "./coreModel";
import type { CoreVersionsState } from "./useCoreVersions";
import "./core.css";

/** Two overlapping squares (the ⧉ sign), drawn: not every font has it. */
function CopyGlyph() {
  return (
    <svg width="13" height="13" viewBox="0 0 13 13" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.2">
      <rect x="1" y="1" width="7.5" height="7.5" rx="1.2" />
      <rect x="4.5" y="4.5" width="7.5" height="7.5" rx="1.2" />
    </svg>
  );
}

/** A path and its copy button, named by whose path it copies: the tab shows four of them. */
function PathLine({ path, of, cores }: { path: string; of: string; cores: CoreVersionsState }) {
  const { t } = useI18n();
  const name = t("names.copyPath", { name: of });
  return (
    <>
      <code className="kernel-path mono" title={path}>
        {path}
      </code>
      <button
        type="button"
        className="icon-btn kernel-copy-btn"
        aria-label={name}
        title={name}
        onClick={() => cores.copyPath(path)}
      >
        {cores.copiedPath === path ? "✓" : <CopyGlyph />}
      </button>
    </>
  );
}

function KernelCard({ kind, frame, cores }: { kind: CoreKind; frame: SettingsFrame; cores: CoreVersionsState }) {
  const { t } = useI18n();
  const download = useCoreDownload();
  const info = cores.info[kind];
  const main = (frame.settings?.core_type ?? "singbox") === kind;
  const downloading = download !== null;
  const checkingThis = cores.checking === kind;
  const hint = kind === "xray" ? t("settings.coreHintXray") : kind === "mihomo" ? t("settings.coreHintMihomo") : t("settings.coreHint");
  const restoreVersion = info?.bundled_version || info?.factory_version || "";
  const coreName = info?.name || CORE_NAMES[kind];
  // Each card has the same three buttons: their names say which core they act on.
  const checkText = checkingThis ? t("settings.coreChecking") : t("settings.coreCheck");
  const installText = download?.kind === kind && !download.error ? t("settings.coreDownloading") : t("settings.coreDownload");
  let pill = null;
  if (info && !info.installed) pill = <span className="pill warn">{t("settings.coreMissing")}</span>;
  else if (info && !main)
    pill =
      info.source === "bundled" ? (
        <span className="pill ok">{t("settings.coreBundled")}</span>
      ) : (
        <span className="pill">{t("settings.coreInstalled")}</span>
      );
  return (
    <div className={`card core-card kernel-card${main ? " core-active" : ""}`} title={hint} data-core-kind={kind}>
      <div className="kernel-card-head">
        <span className="ver-mark kernel-mark">
          <CoreKindIcon kind={kind} />
        </span>
        <span className="kernel-name">{coreName}</span>
        {pill}
        <button
          type="button"
          className={`core-radio${main ? " on" : ""}`}
          aria-pressed={main}
          aria-label={t("names.coreUse", { name: coreName })}
          title={t("settings.coreUse")}
          disabled={downloading}
          onClick={() => void cores.chooseCore(kind)}
        >
          <span className="core-radio-dot" />
        </button>
      </div>
      <div className="kernel-card-platform muted mono">{info?.platform || "…"}</div>
      <div className="kernel-card-ver">
        <span className="muted">{t("settings.coreCurrent")}</span>
        <span className="kernel-version mono">
          {info?.version || "—"}
          {info?.source === "downloaded" && <span className="pill">{t("settings.coreUser")}</span>}
          {info?.source === "downloaded" && info.verified === false && (
            <span className="pill warn kernel-unverified" title={t("settings.coreUnverifiedHint")}>
              {t("settings.coreUnverified")}
            </span>
          )}
        </span>
      </div>
      <div className="kernel-card-meta">
        <span>
          {t("settings.coreBundledShort")} {info?.bundled_version || "—"}
        </span>
        <span>
          {t("settings.coreLatestShort")} {info?.latest_version || "—"}
        </span>
        {info?.update_available && <span className="pill warn">{t("settings.coreUpdateAvail")}</span>}
      </div>
      <div className="kernel-row-actions">
        <GlassButton
          icon="↻"
          aria-label={t("names.actionOn", { action: checkText, name: coreName })}
          disabled={downloading || checkingThis || !info}
          onClick={() => void cores.checkCore(kind)}
        >
          {checkText}
        </GlassButton>
        <GlassButton
          icon="⤓"
          aria-label={t("names.actionOn", { action: installText, name: coreName })}
          disabled={downloading || checkingThis}
          onClick={() => void cores.install(kind)}
        >
          {installText}
        </GlassButton>
        {info?.installed && restoreVersion && (
          <GlassButton
            icon="⟲"
            title={
              info.bundled_version
                ? t("settings.coreRestoreHint", { v: info.bundled_version })
                : t("settings.coreRestoreDlHint", { v: info.factory_version })
            }
            aria-label={t("names.actionOn", { action: t("settings.coreRestore"), name: coreName })}
            disabled={downloading || checkingThis}
            onClick={() => void cores.restore(kind)}
          >
            {t("settings.coreRestore")}
          </GlassButton>
        )}
      </div>
      {download?.kind === kind && typeof download.progress?.via_proxy === "boolean" && !download.error && (
        // How the download travels, once the program has said it: apart from
        // whether the core runs, as a proxy named by the environment is no
        // running core.
        <div className="kernel-route muted">
          {t(download.progress.via_proxy ? "settings.coreRouteProxy" : "settings.coreRouteMirror")}
        </div>
      )}
      <div className="kernel-row-foot">
        {main && cores.coreRunning && (
          <span className="kernel-run">
            <span className="kernel-run-dot" />
            {t("dashboard.coreRunning")}
          </span>
        )}
        {info?.path && <PathLine path={info.path} of={coreName} cores={cores} />}
      </div>
    </div>
  );
}

/** The version tab: one card per core, then the application's own version and release check. */
export function VersionTab({ frame, cores }: { frame: SettingsFrame; cores: CoreVersionsState }) {
  const { t } = useI18n();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  const update = cores.appUpdate;
  const age = relativeCheckTime(update?.checked_at, now);
  const platform = CORE_KINDS.map((kind) => cores.info[kind]?.platform).find((text) => text) || "—";
  const open = (url: string) => openUrl(url).catch((failure: unknown) => frame.setError(errorText(failure)));
  let latest = "—";
  if (cores.appChecking && !update) latest = "…";
  else if (update?.latest_version) latest = update.latest_version;

  return (
    <section className="settings-panel version-v3" aria-label={t("settings.tabCore")}>
      {cores.coreError !== null && <ErrorDialog message={cores.coreError} onClose={cores.clearCoreError} />}
      <div className="version-core-grid">
        {CORE_KINDS.map((kind) => (
          <KernelCard key={kind} kind={kind} frame={frame} cores={cores} />
        ))}
      </div>
      <div className="card core-card app-card app-bar">
        <div className="app-bar-main">
          <span className="ver-mark app-mark">◈</span>
          <div className="app-bar-id">
            <span className="ver-name">Brevanto</span>
            <span className="ver-sub muted">{t("settings.appTagline")}</span>
          </div>
          <div className="app-bar-ver">
            <span className="stat-label">{t("settings.coreCurrent")}</span>
            <span className="app-bar-value mono">{cores.appVersion ?? "…"}</span>
          </div>
          <div className="app-bar-latest">
            <span className="stat-label">{t("settings.appLatest")}</span>
            <span className="app-bar-value mono">
              {latest}
              {update?.update_available ? (
                <span className="pill warn">{t("settings.coreUpdateAvail")}</span>
              ) : (
                update && <span className="pill ok">{t("settings.appUpToDate")}</span>
              )}
            </span>
          </div>
          <div className="app-bar-actions">
            <GlassButton icon="↻" disabled={cores.appChecking} onClick={() => void cores.checkApp(true, true)}>
              {cores.appChecking ? t("settings.coreChecking") : t("settings.coreCheck")}
            </GlassButton>
            <GlassButton icon="⤓" onClick={() => void open(LATEST_RELEASE_URL)}>
              {t("settings.coreRedownload")}
            </GlassButton>
          </div>
        </div>
        {cores.appCheckError !== null && <ErrorDialog message={cores.appCheckError} onClose={cores.clearAppCheckError} />}
        <div className="app-bar-foot">
          <span className="app-bar-meta">
            {t("settings.appCheckedLabel")} {cores.appChecking ? "…" : age ? t(age.key, { n: age.n ?? 0 }) : "—"}
          </span>
          <span className="app-bar-meta">
            {t("settings.appPlatformLabel")} {platform}
          </span>
          <span className="app-bar-meta">sing-box · Xray · mihomo</span>
          {cores.installPath && <PathLine path={cores.installPath} of="Brevanto" cores={cores} />}
        </div>
        <div className="ver-links">
          <button type="button" className="corner-link project-link" onClick={() => void open(PROJECT_HOME_URL)}>
            {t("settings.projectHome")}
          </button>
        </div>
      </div>
    </section>
  );
}
