import { useState } from "react";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useProxyStatus } from "../../hooks/useProxyStatus";
import { useI18n } from "../../i18n/LocaleProvider";
import { RecordTable } from "./RecordTable";
import { RequestsView, TrafficToolbar } from "./RequestsView";
import { filterByScope, liveRowMatches, type Scope } from "./trafficText";
import { useLiveConnections } from "./useLiveConnections";

type View = "live" | "history" | "failures";

/** What passes through the running core: active, closed and failed connections. */
export default function TrafficPage() {
  const { t } = useI18n();
  const { status } = useProxyStatus();
  const [view, setView] = useState<View>("live");

  return (
    <div className="page traffic-page">
      <PageHeader
        title={t("traffic.title")}
        desc={status?.core_type === "xray" ? t("traffic.xrayHint") : t("traffic.desc")}
        actions={
          <SegmentedControl
            value={view}
            ariaLabel={t("traffic.title")}
            onChange={setView}
            options={[
              { value: "live", label: t("traffic.tabLive") },
              { value: "history", label: t("traffic.tabHistory") },
              { value: "failures", label: t("traffic.tabFailures") },
            ]}
          />
        }
      />
      {/* Keyed by the view: a switch mounts it afresh and loads its data anew. */}
      <div key={view} className="traffic-panel page-enter" role="tabpanel">
        {view === "live" ? <LiveView /> : <RequestsView kind={view} />}
      </div>
    </div>
  );
}

function LiveView() {
  const { t } = useI18n();
  const { status } = useProxyStatus();
  const running = status?.running === true;
  const { rows, error, clearError } = useLiveConnections(running);
  const [query, setQuery] = useState("");
  const [scope, setScope] = useState<Scope>("all");
  const shown = filterByScope(rows, scope).filter((row) => liveRowMatches(row, query));

  return (
    <>
      <TrafficToolbar query={query} placeholder={t("conn.filter")} onQuery={setQuery} scope={scope} onScope={setScope}>
        {running ? (
          <span className="pill ok">{t("conn.active", { n: shown.length })}</span>
        ) : (
          <span className="pill warn">{t("common.coreStopped")}</span>
        )}
      </TrafficToolbar>
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {!running ? (
        <div className="empty card muted">{t("conn.needStart")}</div>
      ) : shown.length === 0 ? (
        <div className="empty card muted">{t("conn.empty")}</div>
      ) : (
        <RecordTable rows={shown} kind="live" />
      )}
    </>
  );
}
