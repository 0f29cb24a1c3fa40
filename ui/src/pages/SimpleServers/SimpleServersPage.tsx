import { useEffect, useState } from "react";
import { errorText } from "../../api/client";
import { listNodesPage } from "../../api/nodes";
import { DEFAULT_AUTO_UPDATE_MIN } from "../../api/subscriptions";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import { nodeTooltipAttrs } from "../../lib/nodeText";
import { usePendingImport } from "../../state/pendingImport/PendingImportProvider";
import { AddConfigModal, type AddConfigInitial, type AddConfigPayload } from "../Config/AddConfigModal";
import { sendAddPayload } from "../Config/addConfigCommands";

export default function SimpleServersPage() {
  const { t } = useI18n();
  const { data, loading, error, clearError, reload } = useCommandLoad(() => listNodesPage({ query: "", limit: 200 }));
  const nodes = data?.nodes ?? [];

  // A subscription link handed to the program opens the add dialog, filled in.
  const pending = usePendingImport();
  const { prefill, consume, dismiss } = pending;
  const [initial, setInitial] = useState<AddConfigInitial | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  useEffect(() => {
    if (!prefill) return;
    setDialogError(null);
    setInitial({ name: prefill.name ?? "", kind: "url", url: prefill.url, autoUpdate: true, autoUpdateIntervalMin: DEFAULT_AUTO_UPDATE_MIN });
    setDialogOpen(true);
    consume();
  }, [prefill, consume]);

  const closeAdd = () => {
    if (dialogBusy) return;
    setDialogOpen(false);
    setInitial(null);
    dismiss();
  };

  const add = async (payload: AddConfigPayload) => {
    setDialogBusy(true);
    setDialogError(null);
    try {
      await sendAddPayload(payload);
      setDialogOpen(false);
      setInitial(null);
      dismiss();
      reload();
    } catch (failure) {
      setDialogError(errorText(failure));
    } finally {
      setDialogBusy(false);
    }
  };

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
      <AddConfigModal
        open={dialogOpen}
        busy={dialogBusy}
        error={dialogError}
        onDismissError={() => setDialogError(null)}
        initial={initial}
        onClose={closeAdd}
        onSubmit={(payload) => void add(payload)}
      />
    </div>
  );
}
