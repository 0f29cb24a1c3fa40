import { useEffect, useRef, useState } from "react";
import { errorText } from "../../api/client";
import { listConnectionChanges } from "../../api/connections";
import { getProxyStatus } from "../../api/proxy";
import type { ConnectionRecord } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { PageHeader } from "../../components/PageHeader";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { mergeConnectionChanges } from "../../lib/connections";
import { formatBytes } from "../../lib/format";
import { connectionHost, connectionNode, filterConnections } from "./trafficModel";
import { NamedInput } from "../../components/NamedInput";

const POLL_MS = 1500;

/** The active connections as a short, searchable list. */
export default function SimpleTrafficPage() {
  const { t } = useI18n();
  const [rows, setRows] = useState<ConnectionRecord[]>([]);
  const [running, setRunning] = useState(false);
  const [query, setQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const revisions = useRef<{ revision: number | null; order: number | null }>({ revision: null, order: null });
  // A poll that keeps failing the same way shows its error once, not every 1.5 s.
  const lastFailure = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The status and the changes are asked together; a failed status read counts as a stopped core.
  const poll = () =>
    Promise.all([
      getProxyStatus().catch(() => null),
      listConnectionChanges(revisions.current.revision, revisions.current.order).then(
        (changes) => ({ changes }),
        (failure: unknown) => ({ failure }),
      ),
    ]).then(([status, answer]) => {
      if (!mounted.current) return;
      setRunning(status?.running === true);
      if ("failure" in answer) {
        const text = errorText(answer.failure);
        if (text !== lastFailure.current) setError(text);
        lastFailure.current = text;
        return;
      }
      lastFailure.current = null;
      const { changes } = answer;
      revisions.current = { revision: changes.revision, order: changes.order_revision };
      if (!changes.unchanged) setRows((current) => mergeConnectionChanges(current, changes));
      setError(null);
    });
  useVisibleInterval(poll, POLL_MS);
  useEffect(() => {
    void poll();
    // The first read at mount; the interval takes over from there.
  }, []);

  const shown = filterConnections(rows, query);

  return (
    <div className="page simple-page simple-traffic">
      <PageHeader
        title={t("traffic.title")}
        desc={
          <>
            {t("conn.desc")} · <span className="mono">{running ? t("conn.active", { n: shown.length }) : t("simple.notRunning")}</span>
          </>
        }
      />
      <NamedInput
        className="search simple-search"
        type="search"
        value={query}
        placeholder={t("conn.filter")}
        onChange={(event) => setQuery(event.target.value)}
      />
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      {!running ? (
        <div className="empty card muted">{t("conn.needStart")}</div>
      ) : shown.length === 0 ? (
        <div className="empty card muted">{t("conn.empty")}</div>
      ) : (
        <ul className="simple-conn-list">
          {shown.map((row) => {
            const host = connectionHost(row);
            return (
              <li key={row.id} className="simple-conn-item">
                <span className="simple-conn-host" title={host.tooltip || undefined}>
                  {host.label}
                </span>
                <span className="simple-conn-meta muted">
                  <span>{connectionNode(row)}</span>
                  <span className="mono">
                    <span className="tr-dir up">↑</span>
                    {formatBytes(row.upload)} <span className="tr-dir down">↓</span>
                    {formatBytes(row.download)}
                  </span>
                </span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
