import { useEffect, type CSSProperties } from "react";
import { useI18n } from "../i18n/LocaleProvider";
import type { TextKey } from "../i18n/translate";
import { announce } from "../lib/announce";
import { formatBytes } from "../lib/format";
import { useCoreDownload } from "../state/coreDownloadStore";
import { CoreKindIcon } from "./CoreKindIcon";
import { Spinner } from "./Spinner";

const CORE_NAMES: Record<string, string> = { singbox: "sing-box", xray: "Xray", mihomo: "mihomo" };

export function coreDisplayName(kind: string | null | undefined): string {
  return CORE_NAMES[kind ?? ""] ?? "sing-box";
}

function stageKey(stage: string): TextKey {
  switch (stage) {
    case "preparing":
      return "settings.corePreparing";
    case "installing":
      return "settings.coreInstalling";
    case "assets":
      return "settings.coreAssets";
    default:
      return "settings.coreDownloading";
  }
}

/** The floating card of a running core download. */
export function CoreDownloadToast() {
  const { t } = useI18n();
  const state = useCoreDownload();
  // Heard through the page's status region: each stage once and a failure,
  // not every step of the percentage, which the progress bar holds.
  const stage = state && !state.error && state.progress ? `${coreDisplayName(state.kind)} · ${t(stageKey(state.progress.stage))}` : null;
  const failure = state?.error ? `${coreDisplayName(state.kind)} · ${state.error}` : null;
  useEffect(() => {
    if (stage) announce(stage);
  }, [stage]);
  useEffect(() => {
    if (failure) announce(failure);
  }, [failure]);
  if (!state) return null;
  const { kind, progress, error } = state;
  const percent = typeof progress?.percent === "number" ? progress.percent : null;
  const total = progress?.total ?? 0;
  const fill = { width: `${percent ?? 24}%` } as CSSProperties;

  return (
    <div className="core-download-toast">
      <div className="core-download-toast-head">
        <span className="ver-mark kernel-mark">
          <CoreKindIcon kind={kind} />
        </span>
        <span className="core-download-toast-name">
          {coreDisplayName(kind)}
          {progress?.version ? <span className="mono muted"> {progress.version}</span> : null}
        </span>
        {!error && <Spinner />}
      </div>
      {error ? (
        <div className="core-download-toast-error">{error}</div>
      ) : progress ? (
        <>
          <div className="core-download-progress-head">
            <span>{t(stageKey(progress.stage))}</span>
            <span className="mono core-download-percent">{percent === null ? "…" : `${percent}%`}</span>
          </div>
          <div
            className={`core-progress-track${percent === null ? " indeterminate" : ""}`}
            role="progressbar"
            aria-label={t(stageKey(progress.stage))}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <span style={fill} />
          </div>
          {progress.downloaded > 0 && (
            <div className="muted mono core-download-bytes">
              {formatBytes(progress.downloaded)}
              {total ? ` / ${formatBytes(total)}` : ""}
            </div>
          )}
        </>
      ) : null}
    </div>
  );
}
