import { useEffect, useRef, useState } from "react";
import { getCoreLogTail } from "../../api/logs";
import type { CoreKind } from "../../api/types";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { shownCoreLines, type CoreLevel } from "./coreLogLine";

const TAIL_LINES = 400;
const POLL_MS = 1200;

/** The tail of one core's own output file, newest first. */
export function CoreLogView({
  kind,
  level,
  query,
  autoScroll,
  clearSignal,
}: {
  kind: CoreKind;
  level: CoreLevel;
  query: string;
  autoScroll: boolean;
  clearSignal: number;
}) {
  const { t } = useI18n();
  const [lines, setLines] = useState<string[]>([]);
  const [path, setPath] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement | null>(null);

  // A failed read changes nothing and shows nothing: the file may not exist yet.
  const load = () =>
    getCoreLogTail(TAIL_LINES, kind).then(
      (tail) => {
        setLines(tail.lines);
        setPath(tail.path);
      },
      () => undefined,
    );
  useEffect(() => {
    setLines([]);
    setPath(null);
    void load();
    // A new tab or a clear starts from an empty view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind, clearSignal]);
  useVisibleInterval(load, POLL_MS, false);

  const shown = shownCoreLines(lines, level, query);
  useEffect(() => {
    if (autoScroll) panel.current?.scrollTo({ top: 0 });
  }, [lines, autoScroll]);

  return (
    <>
      <div className="logs-panel card glass" ref={panel}>
        {shown.length === 0 ? (
          <p className="logs-empty muted">{t("logs.coreEmpty")}</p>
        ) : (
          <ul className="logs-list mono">
            {shown.map((line) => (
              <li
                key={line.id}
                className={`log-line core-log-line log-${line.level}`}
                data-level={line.level}
                title={line.msg}
              >
                <span className="log-ts">{line.ts}</span>
                <span className={`log-lvl log-lvl-${line.level}`}>{line.level}</span>
                <span className="log-msg">{line.msg}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {path && <p className="logs-core-path muted mono">{path}</p>}
    </>
  );
}
