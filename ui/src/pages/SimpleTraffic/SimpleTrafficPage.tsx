import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useProxyStatus } from "../../hooks/useProxyStatus";
import { useI18n } from "../../i18n/LocaleProvider";
import { useLiveConnections } from "../Traffic/useLiveConnections";

export default function SimpleTrafficPage() {
  const { t } = useI18n();
  const { status } = useProxyStatus();
  const running = status?.running === true;
  const { rows, error, clearError } = useLiveConnections(running);
  return (
    <div className="simple-page simple-traffic">
      <PageHeader
        title={t("traffic.title")}
        desc={
          <>
            {t("conn.desc")} · <span className="mono">{running ? t("conn.active", { n: rows.length }) : t("simple.notRunning")}</span>
          </>
        }
      />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {!running ? (
        <div className="empty card muted">{t("conn.needStart")}</div>
      ) : rows.length === 0 ? (
        <div className="empty card muted">{t("conn.empty")}</div>
      ) : (
        <div className="card simple-conn-list">
          {rows.map((row) => (
            <div key={row.id} className="simple-conn-row">
              <span className="simple-conn-host">{typeof row.host === "string" && row.host ? row.host : "—"}</span>
              <span className="muted mono">{typeof row.node_name === "string" ? row.node_name : "—"}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
