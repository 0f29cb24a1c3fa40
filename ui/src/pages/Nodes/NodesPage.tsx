import { useMemo, useState } from "react";
import { listAllNodes } from "../../api/nodes";
import type { NodeView } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useCommandLoad } from "../../hooks/useCommandLoad";
import { useVirtualRange } from "../../hooks/useVirtualRange";
import { useI18n } from "../../i18n/LocaleProvider";
import { nodeBadges, nodeTooltipAttrs } from "../../lib/nodeText";

const ROW_PX = 49;
const VIRTUAL_FROM = 120;

function latencyClass(ms: number | null | undefined): string {
  if (typeof ms !== "number" || ms < 0) return "lat-none";
  return ms < 200 ? "lat-good" : ms < 300 ? "lat-ok" : "lat-slow";
}

function matches(node: NodeView, query: string): boolean {
  if (!query) return true;
  return [node.name, node.server, node.protocol, node.subscription_name ?? ""].some((field) =>
    field.toLowerCase().includes(query),
  );
}

/** The node list: every node of the active profiles, searchable. */
export default function NodesPage() {
  const { t } = useI18n();
  const { data, loading, error, clearError } = useCommandLoad(listAllNodes);
  const [search, setSearch] = useState("");
  const query = search.trim().toLowerCase();
  const nodes = useMemo(() => data ?? [], [data]);
  const shown = useMemo(() => nodes.filter((node) => matches(node, query)), [nodes, query]);
  const range = useVirtualRange({ itemCount: shown.length, itemSize: ROW_PX, enabled: shown.length > VIRTUAL_FROM });

  const count = query ? t("nodes.countFiltered", { shown: shown.length, total: nodes.length }) : t("nodes.count", { n: nodes.length });
  return (
    <div className="page nodes-page">
      <PageHeader
        title={t("nodes.title")}
        desc={
          <>
            {t("nodes.desc")} · <span className="mono">{count}</span>
          </>
        }
        actions={
          <input
            className="search"
            type="search"
            placeholder={t("nodes.search")}
            value={search}
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            onChange={(event) => setSearch(event.target.value)}
          />
        }
      />
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {loading && data === null ? (
        <div className="empty">{t("common.loading")}</div>
      ) : shown.length === 0 ? (
        <div className="empty card muted">{nodes.length === 0 ? t("nodes.empty") : "—"}</div>
      ) : (
        <div className="card table-wrap node-list" ref={range.containerRef}>
          {range.paddingTop > 0 && <div className="virt-pad" aria-hidden="true" style={{ height: range.paddingTop }} />}
          {shown.slice(range.start, range.end).map((node) => (
            <div key={node.id} className="node-list-row" {...nodeTooltipAttrs(node, t)}>
              <span className="node-list-name">{node.name}</span>
              <span className="node-list-sub muted">{node.subscription_name ?? ""}</span>
              <span className="node-list-proto mono">{node.protocol}</span>
              <span className="node-list-badges">
                {nodeBadges(node).map((badge) => (
                  <span key={badge} className="pill">
                    {badge}
                  </span>
                ))}
              </span>
              <span className={`lat mono ${latencyClass(node.latency_ms)}`}>
                {typeof node.latency_ms === "number" && node.latency_ms >= 0 ? `${node.latency_ms}ms` : "—"}
              </span>
            </div>
          ))}
          {range.paddingBottom > 0 && <div className="virt-pad" aria-hidden="true" style={{ height: range.paddingBottom }} />}
        </div>
      )}
    </div>
  );
}
