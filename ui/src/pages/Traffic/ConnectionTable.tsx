import type { ConnectionRecord } from "../../api/types";
import { useI18n } from "../../i18n/LocaleProvider";

function text(value: unknown): string {
  return typeof value === "string" && value ? value : "—";
}

function bytes(value: unknown): string {
  const n = typeof value === "number" && Number.isFinite(value) ? value : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(2)} MB`;
}

/** Active connections as text cells; hosts and process paths come from the network and stay text. */
export function ConnectionTable({ rows }: { rows: ConnectionRecord[] }) {
  const { t } = useI18n();
  return (
    <div className="card table-wrap">
      <table className="conn-table">
        <thead>
          <tr>
            <th className="conn-th-time">{t("conn.time")}</th>
            <th>{t("conn.dest")}</th>
            <th className="conn-th-node">{t("conn.node")}</th>
            <th className="conn-th-rule">{t("conn.rule")}</th>
            <th className="conn-th-process">{t("conn.process")}</th>
            <th className="conn-th-traffic">{t("conn.traffic")}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <tr key={row.id}>
              <td className="conn-time mono">{text(row.start)}</td>
              <td className="conn-dest" title={text(row.host ?? row.destination)}>
                {text(row.destination)}
              </td>
              <td className="conn-node">{text(row.node_name ?? row.node_tag)}</td>
              <td className="conn-rule" title={text(row.rule)}>
                {text(row.rule)}
              </td>
              <td title={text(row.process)}>{text(row.process)}</td>
              <td className="mono">
                ↓ {bytes(row.download)} · ↑ {bytes(row.upload)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
