import type { ConnectionRecord } from "../../api/types";
import { useVirtualRange } from "../../hooks/useVirtualRange";
import { useI18n } from "../../i18n/LocaleProvider";
import { formatBytes } from "../../lib/format";
import { baseDomain, formatTimestamp, requestHost } from "./trafficText";

const VIRTUAL_FROM = 200;
const ROW_HEIGHT = 35;

function text(value: string | null | undefined): string {
  return value ? value : "—";
}

/** Rows of the live, closed or failed views; hosts and processes come from the network and stay text. */
export function RecordTable({
  rows,
  kind,
  onAddRule,
}: {
  rows: ConnectionRecord[];
  kind: "live" | "history" | "failures";
  /** Failures only: opens the quick rule dialog for a row's domain. */
  onAddRule?: (row: ConnectionRecord) => void;
}) {
  const { t } = useI18n();
  const virtual = rows.length > VIRTUAL_FROM;
  const range = useVirtualRange({ itemCount: rows.length, itemSize: ROW_HEIGHT, enabled: virtual });
  const shown = virtual ? rows.slice(range.start, range.end) : rows;

  const when = (row: ConnectionRecord) => (kind === "live" ? row.start : (row.closed_at ?? row.last_seen));
  const key = (row: ConnectionRecord) =>
    kind === "live" ? row.id : `${row.id}-${kind === "failures" ? (row.closed_at ?? row.last_seen ?? 0) : (row.last_seen ?? 0)}`;
  const destTitle = (row: ConnectionRecord) => {
    const extra = kind === "live" ? row.source : kind === "failures" ? requestHost(row) : row.host || row.source;
    return extra ? `${row.destination} · ${extra}` : row.destination;
  };
  const timeTitle = (row: ConnectionRecord) => {
    const at = formatTimestamp(when(row));
    if (kind === "history" && row.first_seen && row.first_seen !== when(row))
      return `${at} · ${t("req.first", { t: formatTimestamp(row.first_seen) })}`;
    return at;
  };
  const columns = kind === "failures" ? 7 : 6;
  const sizes = (row: ConnectionRecord) =>
    `↑ ${formatBytes(row.upload)} ↓ ${formatBytes(row.download)}`;

  return (
    <div className="card table-wrap">
      <table
        className={kind === "failures" ? "conn-table fails-table" : "conn-table"}
        aria-label={t(kind === "live" ? "conn.title" : kind === "history" ? "req.title" : "fails.title")}
      >
        <thead>
          <tr>
            <th className="conn-th-time">{kind === "live" ? t("conn.time") : t("req.time")}</th>
            <th>{t("conn.dest")}</th>
            <th className="conn-th-node">{t("conn.node")}</th>
            <th className="conn-th-rule">{t("conn.rule")}</th>
            <th className="conn-th-process">{t("conn.process")}</th>
            <th className="conn-th-traffic">{t("conn.traffic")}</th>
            {kind === "failures" && (
              <th className="conn-th-action">
                <span className="visually-hidden">{t("fails.addRule")}</span>
              </th>
            )}
          </tr>
        </thead>
        {/* The rows' own box: the header above them is no row of the window. */}
        <tbody ref={range.containerRef}>
          {virtual && (
            <tr className="virt-pad" aria-hidden="true">
              <td colSpan={columns} style={{ height: range.paddingTop }} />
            </tr>
          )}
          {shown.map((row) => (
            <tr key={key(row)}>
              <td className="conn-time mono">
                <div className="conn-cell" title={timeTitle(row)}>
                  {kind === "live" ? text(row.start) : formatTimestamp(when(row))}
                </div>
              </td>
              <td className="conn-dest">
                <div className="conn-cell" title={destTitle(row)}>
                  {text(row.destination)}
                </div>
              </td>
              <td className="conn-node">
                <div
                  className="conn-cell"
                  title={row.subscription_name ? `${row.subscription_name} · ${row.node_name}` : row.node_name}
                >
                  {text(row.node_name || row.node_tag)}
                </div>
              </td>
              <td className="conn-rule">
                <div className="conn-cell" title={row.rule}>
                  {text(row.rule)}
                </div>
              </td>
              <td>
                <div className="conn-cell" title={row.process}>
                  {text(row.process)}
                </div>
              </td>
              <td className="conn-traffic mono" title={sizes(row)}>
                <span className="tr-dir up">↑</span> {formatBytes(row.upload)}{" "}
                <span className="tr-dir down">↓</span> {formatBytes(row.download)}
              </td>
              {kind === "failures" && <AddRuleCell row={row} onAddRule={onAddRule} />}
            </tr>
          ))}
          {virtual && (
            <tr className="virt-pad" aria-hidden="true">
              <td colSpan={columns} style={{ height: range.paddingBottom }} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}

function AddRuleCell({ row, onAddRule }: { row: ConnectionRecord; onAddRule?: (row: ConnectionRecord) => void }) {
  const { t } = useI18n();
  const suffix = baseDomain(requestHost(row));
  return (
    <td className="conn-action">
      <button
        type="button"
        className="compact"
        disabled={!suffix}
        title={suffix ? `DOMAIN-SUFFIX, ${suffix}` : t("fails.noSuffix")}
        onClick={() => onAddRule?.(row)}
      >
        {t("fails.addRule")}
      </button>
    </td>
  );
}
