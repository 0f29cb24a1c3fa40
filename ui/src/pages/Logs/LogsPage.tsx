import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { getProxyStatus } from "../../api/proxy";
import type { AppLogEntry, CoreKind, ProxyStatus } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { FilterInput } from "../../components/FilterInput";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useVirtualRange } from "../../hooks/useVirtualRange";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { CORE_LEVELS, shownCoreLines, type CoreLevel } from "./coreLogLine";
import { CoreLogList, useCoreLog } from "./CoreLogView";
import { logTime } from "./logTime";
import { useAppLog } from "./useAppLog";

const APP_LEVELS = ["trace", "debug", "info", "warn", "error"] as const;
type AppLevel = (typeof APP_LEVELS)[number];
/** Shown strongest first, as the control lists them. */
const APP_LEVEL_OPTIONS = [...APP_LEVELS].reverse();
/** One poll brings the running marks and what is new in the log shown. */
export const LOGS_POLL_MS = 1200;
const WINDOW_FROM = 200;
/**
 * The height of one application log line, as the style sheet draws it at the
 * default font size; a larger font makes lines taller, and the list measures them.
 */
const LINE_PX = 25;

type Tab = "app" | CoreKind;

/** The core kinds that run now, by the status: the main core and every sidecar. */
export function runningKinds(status: ProxyStatus | null): Set<string> {
  const kinds = new Set<string>();
  if (!status) return kinds;
  if (status.running && status.core_type) kinds.add(status.core_type);
  if (Array.isArray(status.sidecar_kinds)) for (const kind of status.sidecar_kinds) kinds.add(kind);
  else if (status.sidecar_running) kinds.add("xray");
  return kinds;
}

/** The application log, or the output of one core; every line is shown as text. */
export default function LogsPage() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>("app");
  const [appLevel, setAppLevel] = useState<AppLevel>("info");
  const [coreLevel, setCoreLevel] = useState<CoreLevel>("info");
  const [query, setQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [autoScroll, setAutoScroll] = useState(true);
  const [running, setRunning] = useState<Set<string>>(new Set());
  const panel = useRef<HTMLDivElement | null>(null);
  const app = useAppLog(appLevel, query, setError);
  const core = useCoreLog(tab === "app" ? null : tab);
  const shownCore = useMemo(
    () => (tab === "app" ? [] : shownCoreLines(core.lines, coreLevel, query)),
    [tab, core.lines, coreLevel, query],
  );

  useVisibleInterval(async () => {
    const status = await getProxyStatus().catch(() => null);
    setRunning(runningKinds(status));
    await (tab === "app" ? app.loadNew() : core.load());
  }, LOGS_POLL_MS);

  // The newest lines are at the top.
  useEffect(() => {
    if (autoScroll) panel.current?.scrollTo({ top: 0 });
  }, [app.entries, core.lines, autoScroll]);

  const refresh = () => void (tab === "app" ? app.loadAll() : core.load());
  const clear = () =>
    void (tab === "app" ? app.clear() : core.clear().catch((failure: unknown) => setError(errorText(failure))));
  const count = tab === "app" ? app.entries.length : shownCore.length;
  const dot = (kind: string) => <span className={`seg-dot${running.has(kind) ? " on" : ""}`} aria-hidden="true" />;

  return (
    <div className="page logs-page">
      <PageHeader
        className="traffic-header"
        title={t("logs.title")}
        desc={t(tab === "app" ? "logs.desc" : "logs.coreDesc")}
        actions={
          <>
            <span className="logs-count muted mono">{count}</span>
            <GlassSwitch size="sm" checked={autoScroll} onChange={setAutoScroll} label={t("logs.autoScroll")} />
            <GlassButton icon="↻" onClick={refresh}>
              {t("common.refresh")}
            </GlassButton>
            <GlassButton icon="⌫" onClick={clear}>
              {t("common.clear")}
            </GlassButton>
          </>
        }
      />
      <div className="logs-toolbar">
        <SegmentedControl
          value={tab}
          ariaLabel={t("logs.title")}
          onChange={setTab}
          options={[
            { value: "app", label: t("logs.tabApp") },
            { value: "singbox", label: <>{dot("singbox")}sing-box</> },
            { value: "xray", label: <>{dot("xray")}Xray</> },
            { value: "mihomo", label: <>{dot("mihomo")}mihomo</> },
          ]}
        />
        {tab === "app" ? (
          <SegmentedControl
            value={appLevel}
            ariaLabel={t("logs.level")}
            onChange={setAppLevel}
            options={APP_LEVEL_OPTIONS.map((value) => ({ value, label: value }))}
          />
        ) : (
          <SegmentedControl
            value={coreLevel}
            ariaLabel={t("logs.level")}
            onChange={setCoreLevel}
            options={CORE_LEVELS.map((value) => ({ value, label: value }))}
          />
        )}
        <FilterInput value={query} placeholder={t("logs.filter")} onText={setQuery} />
      </div>
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      <div className="logs-panel card glass" ref={panel}>
        {tab === "app" ? <AppLogList entries={app.entries} level={appLevel} /> : <CoreLogList shown={shownCore} />}
      </div>
      {tab !== "app" && core.path && <p className="logs-core-path muted mono">{core.path}</p>}
    </div>
  );
}

function AppLogList({ entries, level }: { entries: AppLogEntry[]; level: AppLevel }) {
  const { t } = useI18n();
  const windowed = entries.length > WINDOW_FROM;
  const [linePx, setLinePx] = useState(LINE_PX);
  const list = useRef<HTMLUListElement | null>(null);
  useLayoutEffect(() => {
    const line = list.current?.querySelector<HTMLElement>(".log-line");
    const height = line?.getBoundingClientRect().height ?? 0;
    if (height > 0 && Math.abs(height - linePx) > 0.5) setLinePx(height);
  }, [linePx, entries]);
  const range = useVirtualRange({
    itemCount: entries.length,
    itemSize: linePx,
    enabled: windowed,
    scrollerSelector: ".logs-panel",
  });
  const containerRef = range.containerRef;
  const listRef = useCallback(
    (element: HTMLUListElement | null) => {
      list.current = element;
      containerRef(element);
    },
    [containerRef],
  );
  if (entries.length === 0) return <p className="logs-empty muted">{t("logs.empty")}</p>;
  const floor = APP_LEVELS.indexOf(level);
  const shown = windowed ? entries.slice(range.start, range.end) : entries;
  return (
    <ul
      className="logs-list mono"
      ref={listRef}
    >
      {windowed && range.paddingTop > 0 && <li className="virt-pad" aria-hidden="true" style={{ height: range.paddingTop }} />}
      {shown.map((entry) => (
        <li
          key={entry.id}
          className={`log-line log-${entry.level}`}
          data-level={entry.level}
          title={entry.message}
          style={{ opacity: APP_LEVELS.indexOf(entry.level) < floor ? 0.5 : 1 }}
        >
          <span className="log-ts">{logTime(entry.ts_ms)}</span>
          <span className={`log-lvl log-lvl-${entry.level}`}>{entry.level}</span>
          <span className="log-target">{entry.target}</span>
          <span className="log-msg">{entry.message}</span>
        </li>
      ))}
      {windowed && range.paddingBottom > 0 && <li className="virt-pad" aria-hidden="true" style={{ height: range.paddingBottom }} />}
    </ul>
  );
}
