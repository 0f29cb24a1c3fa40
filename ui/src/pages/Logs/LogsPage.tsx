import { useEffect, useRef, useState } from "react";
import { listAppLogs } from "../../api/logs";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { SolidSelect } from "../../components/SolidSelect";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";

const LEVELS = ["trace", "debug", "info", "warn", "error"];

function time(ms: number): string {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "—" : date.toLocaleTimeString();
}

/** The application log; messages are shown as text. */
export default function LogsPage() {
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
