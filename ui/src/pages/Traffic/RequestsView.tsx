import { useState, type ReactNode } from "react";
import { ErrorDialog } from "../../components/ErrorDialog";
import { FilterInput } from "../../components/FilterInput";
import { GlassButton } from "../../components/GlassButton";
import { SegmentedControl } from "../../components/SegmentedControl";
import { useI18n } from "../../i18n/LocaleProvider";
import type { ConnectionRecord } from "../../api/types";
import { QuickRuleDialog } from "./QuickRuleDialog";
import { RecordTable } from "./RecordTable";
import { baseDomain, filterByScope, requestHost, type Scope } from "./trafficText";
import { useRequestHistory } from "./useRequestHistory";

/** Closed connections, or the ones among them that look failed. */
export function RequestsView({ kind }: { kind: "history" | "failures" }) {
  const { t } = useI18n();
  const [query, setQuery] = useState("");
  const [scope, setScope] = useState<Scope>("all");
  const { entries, loading, error, clearError, reload, clear } = useRequestHistory(kind, query);
  const [quickRule, setQuickRule] = useState<{ host: string; suffix: string } | null>(null);
  const [ruleError, setRuleError] = useState<string | null>(null);
  const openQuickRule = (row: ConnectionRecord) => {
    setRuleError(null);
    const host = requestHost(row);
    setQuickRule({ host, suffix: baseDomain(host) });
  };
  const shown = filterByScope(entries, scope);
  const prefix = kind === "failures" ? "fails" : "req";
  const trimmed = query.trim();

  const onClear = () => {
    if (window.confirm(t("req.clearConfirm"))) void clear();
  };

  return (
    <>
      <TrafficToolbar query={query} placeholder={t(`${prefix}.filter`)} onQuery={setQuery} scope={scope} onScope={setScope}>
        <GlassButton icon="↻" onClick={() => void reload()}>
          {t("common.refresh")}
        </GlassButton>
        <GlassButton icon="⌫" variant="danger" onClick={onClear}>
          {t("common.clear")}
        </GlassButton>
      </TrafficToolbar>
      {error !== null && <ErrorDialog message={error} onClose={clearError} />}
      {ruleError !== null && <ErrorDialog message={ruleError} onClose={() => setRuleError(null)} />}
      {quickRule && (
        <QuickRuleDialog
          sourceHost={quickRule.host}
          suffix={quickRule.suffix}
          onClose={() => setQuickRule(null)}
          onError={setRuleError}
        />
      )}
      <div className="muted mono traffic-meta">
        {t(`${prefix}.count`, { n: shown.length })}
        {trimmed ? t("req.filterLabel", { q: trimmed }) : ""}
      </div>
      {loading ? (
        <div className="empty">{t("common.loading")}</div>
      ) : shown.length === 0 ? (
        <div className="empty card muted">{t(`${prefix}.empty`)}</div>
      ) : (
        <RecordTable rows={shown} kind={kind} onAddRule={kind === "failures" ? openQuickRule : undefined} />
      )}
    </>
  );
}

/** The filter field and the direct/proxy scope above a traffic list, then the view's own controls. */
export function TrafficToolbar(props: {
  query: string;
  placeholder: string;
  onQuery: (query: string) => void;
  scope: Scope;
  onScope: (scope: Scope) => void;
  children: ReactNode;
}) {
  return (
    <div className="traffic-toolbar">
      <div className="header-actions traffic-toolbar-actions">
        <FilterInput value={props.query} placeholder={props.placeholder} onText={props.onQuery} />
        <ScopeControl scope={props.scope} onChange={props.onScope} />
        {props.children}
      </div>
    </div>
  );
}

function ScopeControl({ scope, onChange }: { scope: Scope; onChange: (s: Scope) => void }) {
  const { t } = useI18n();
  return (
    <SegmentedControl
      value={scope}
      ariaLabel={t("traffic.scopeLabel")}
      onChange={onChange}
      options={[
        { value: "all", label: t("traffic.scopeAll") },
        { value: "direct", label: t("traffic.scopeDirect") },
        { value: "proxy", label: t("traffic.scopeProxy") },
      ]}
    />
  );
}
