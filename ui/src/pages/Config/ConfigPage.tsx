import { listSubscriptions } from "../../api/subscriptions";
import type { SubscriptionSummary } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useI18n } from "../../i18n/LocaleProvider";
import type { TextKey } from "../../i18n/translate";
import { subscriptionLabel } from "../../lib/nodeText";

const TYPE_LABELS: Record<string, TextKey> = {
  clash_yaml: "config.typeMihomo",
  singbox_json: "config.typeSingbox",
  uri_list: "config.typeUri",
  base64_uri_list: "config.typeBase64Uri",
};

function SubscriptionCard({ sub }: { sub: SubscriptionSummary }) {
  const { t } = useI18n();
  const custom = sub.source_kind === "custom";
  const typeKey = sub.format ? TYPE_LABELS[sub.format] : undefined;
  return (
    <article className="card glass sub-card">
      <div className="sub-card-top">
        <span className="node-dot" aria-label={t(sub.enabled ? "common.enabled" : "common.disabled")}>
          {sub.enabled ? "●" : "○"}
        </span>
        <h3 title={subscriptionLabel(sub.name, sub.id) ?? undefined}>{sub.name}</h3>
      </div>
      <div className="sub-card-meta muted">
        <span>{custom ? t("config.customReadonly") : t("config.nodes", { n: sub.node_count })}</span>
        {(sub.skipped_count ?? 0) > 0 && <span className="warn">{t("config.skipped", { n: sub.skipped_count ?? 0 })}</span>}
        {typeKey && <span className="sub-type-tag">{t(typeKey)}</span>}
      </div>
    </article>
  );
}

/** The profiles: remote subscriptions, local profiles and custom configs. */
export default function ConfigPage() {
  const { t } = useI18n();
  const { data, loading, error, clearError } = useCommandLoad(listSubscriptions);
  const subs = data ?? [];
  return (
    <div className="page config-page">
      <PageHeader title={t("config.title")} desc={t("config.desc")} />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : subs.length === 0 ? (
        <div className="empty card">
          <p>{t("config.empty")}</p>
          <p className="muted">{t("config.emptyHint")}</p>
        </div>
      ) : (
        <div className="config-groups">
          {subs.map((sub) => (
            <SubscriptionCard key={sub.id} sub={sub} />
          ))}
        </div>
      )}
    </div>
  );
}
