import { listNodesPage } from "../../api/nodes";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import { nodeTooltipAttrs } from "../../lib/nodeText";

export default function SimpleServersPage() {
  const { t } = useI18n();
  const { data, loading, error, clearError } = useCommandLoad(() => listNodesPage({ query: "", limit: 200 }));
  const nodes = data?.nodes ?? [];
  return (
    <div className="simple-page simple-servers">
      <PageHeader title={t("nodes.title")} desc={data ? t("nodes.count", { n: data.total }) : undefined} />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : nodes.length === 0 ? (
        <div className="empty card muted">{t("nodes.empty")}</div>
      ) : (
        <div className="card simple-node-list">
          {nodes.map((node) => (
            <div key={node.id} className="simple-node-row" {...nodeTooltipAttrs(node, t)}>
              <span className="simple-node-name">{node.name}</span>
              <span className="mono muted">{node.protocol}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
