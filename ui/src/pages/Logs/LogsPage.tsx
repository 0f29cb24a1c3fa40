import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../api/client";
import { clearCoreLog, listAppLogs } from "../../api/logs";
import type { CoreKind } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { FilterInput } from "../../components/FilterInput";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { SolidSelect } from "../../components/SolidSelect";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import { CORE_LEVELS, type CoreLevel } from "./coreLogLine";
import { CoreLogView } from "./CoreLogView";

const LEVELS = ["trace", "debug", "info", "warn", "error"];

function time(ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "—" : date.toLocaleTimeString();
}

type Tab = "app" | CoreKind;

/** The application log, or the output of one core; every line is shown as text. */
export default function LogsPage() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>("app");
  const [coreLevel, setCoreLevel] = useState<CoreLevel>("info");
  const [coreQuery, setCoreQuery] = useState("");
  const [coreSignal, setCoreSignal] = useState(0);
  const [coreError, setCoreError] = useState<string | null>(null);
  const [autoScrollCore, setAutoScrollCore] = useState(true);
  const tabs = (
    <SegmentedControl
      value={tab}
      ariaLabel={t("logs.title")}
      onChange={setTab}
      options={[
        { value: "app", label: t("logs.tabApp") },
        { value: "singbox", label: "sing-box" },
        { value: "xray", label: "Xray" },
        { value: "mihomo", label: "mihomo" },
      ]}
    />
  );
  if (tab !== "app") {
    const kind = tab;
    const clear = () =>
      clearCoreLog(kind).then(
        () => setCoreSignal((n) => n + 1),
        (failure: unknown) => setCoreError(errorText(failure)),
      );
    return (
      <div className="page logs-page">
        <PageHeader
          title={t("logs.title")}
          desc={t("logs.coreDesc")}
          actions={
            <>
              <GlassSwitch size="sm" checked={autoScrollCore} onChange={setAutoScrollCore} label={t("logs.autoScroll")} />
              <GlassButton icon="↻" onClick={() => setCoreSignal((n) => n + 1)}>
                {t("common.refresh")}
              </GlassButton>
              <GlassButton icon="⌫" onClick={() => void clear()}>
                {t("common.clear")}
              </GlassButton>
            </>
          }
        />
        <div className="logs-toolbar">
          {tabs}
          <SegmentedControl
            value={coreLevel}
            ariaLabel={t("logs.level")}
            onChange={setCoreLevel}
            options={CORE_LEVELS.map((value) => ({ value, label: value }))}
          />
          <FilterInput value={coreQuery} placeholder={t("logs.filter")} onText={setCoreQuery} />
        </div>
        {coreError !== null && <ErrorDialog message={coreError} onClose={() => setCoreError(null)} />}
        <CoreLogView kind={kind} level={coreLevel} query={coreQuery} autoScroll={autoScrollCore} clearSignal={coreSignal} />
      </div>
    );
  }
  return <AppLogView tabs={tabs} />;
}

function AppLogView({ tabs }: { tabs: ReactNode }) {
  const { t } = useI18n();
  const [level, setLevel] = useState("info");
  const [autoScroll, setAutoScroll] = useState(true);
  const { data, loading, error, clearError, reload } = useCommandLoad(() => listAppLogs({ minLevel: level }), [level]);
  const endRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    if (autoScroll) endRef.current?.scrollIntoView({ block: "end" });
  }, [data, autoScroll]);

  const entries = data?.entries ?? [];
  return (
    <div className="page logs-page">
      <PageHeader
        title={t("logs.title")}
        desc={t("logs.desc")}
        actions={
          <>
            <SolidSelect
              className="logs-level"
              aria-label={t("logs.level")}
              value={level}
              options={LEVELS.map((value) => ({ value, label: value }))}
              onChange={setLevel}
            />
            <GlassSwitch size="sm" checked={autoScroll} onChange={setAutoScroll} label={t("logs.autoScroll")} />
            <GlassButton icon="↻" onClick={reload}>
              {t("common.refresh")}
            </GlassButton>
          </>
        }
      />
      <div className="logs-toolbar">{tabs}</div>
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : entries.length === 0 ? (
        <div className="empty card muted">{t("logs.empty")}</div>
      ) : (
        <div className="card log-list">
          {entries.map((entry) => (
            <div key={entry.id} className={`log-line level-${entry.level}`}>
              <span className="mono muted">{time(entry.ts_ms)}</span>
              <span className="log-level mono">{entry.level}</span>
              <span className="log-target mono muted">{entry.target}</span>
              <span className="log-message">{entry.message}</span>
            </div>
          ))}
          <div ref={endRef} />
        </div>
      )}
    </div>
  );
}
