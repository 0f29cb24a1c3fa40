import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useProxyStatus } from "../../hooks/useProxyStatus";
import { useI18n } from "../../i18n/LocaleProvider";
import { ConnectionTable } from "./ConnectionTable";
import { useLiveConnections } from "./useLiveConnections";

/** Active connections of the running core. */
export default function TrafficPage() {
  const { t } = useI18n();
  const { status } = useProxyStatus();
  const running = status?.running === true;
  const { rows, error, clearError } = useLiveConnections(running);

  return (
    <div className="page traffic-page">
      <PageHeader
        title={t("traffic.title")}
        desc={status?.core_type === "xray" ? t("traffic.xrayHint") : t("traffic.desc")}
        actions={
          running ? (
            <span className="pill ok">{t("conn.active", { n: rows.length })}</span>
          ) : (
            <span className="pill warn">{t("common.coreStopped")}</span>
          )
        }
      />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {!running ? (
        <div className="empty card muted">{t("conn.needStart")}</div>
      ) : rows.length === 0 ? (
        <div className="empty card muted">{t("conn.empty")}</div>
      ) : (
        <ConnectionTable rows={rows} />
      )}
    </div>
  );
}
