import { useCallback, useEffect, useRef, useState } from "react";
import { clearCoreLog, getCoreLogTail } from "../../api/logs";
import type { CoreKind } from "../../api/types";
import { useI18n } from "../../i18n/LocaleProvider";
import type { CoreLogLine } from "./coreLogLine";

const TAIL_LINES = 400;

/** The tail of one core's own output file: its raw lines (oldest first) and the file's path. */
export function useCoreLog(kind: CoreKind | null) {
  const [lines, setLines] = useState<string[]>([]);
  const [path, setPath] = useState<string | null>(null);
  const shownKind = useRef(kind);
  shownKind.current = kind;

  // A failed read changes nothing and shows nothing: the file may not exist yet.
  const load = useCallback(async () => {
    const asked = shownKind.current;
    if (asked === null) return;
    try {
      const tail = await getCoreLogTail(TAIL_LINES, asked);
      if (shownKind.current !== asked) return;
      setLines(tail.lines);
      setPath(tail.path);
    } catch {
      /* kept as it was */
    }
  }, []);

  // Another core starts from an empty view.
  useEffect(() => {
    setLines([]);
    setPath(null);
    void load();
  }, [kind, load]);

  const clear = async () => {
    if (kind === null) return;
    await clearCoreLog(kind);
    setLines([]);
    setPath(null);
    await load();
  };

  return { lines, path, load, clear };
}

/** One core's shown lines, newest first. */
export function CoreLogList({ shown }: { shown: CoreLogLine[] }) {
  const { t } = useI18n();
  return shown.length === 0 ? (
    <p className="logs-empty muted">{t("logs.coreEmpty")}</p>
  ) : (
    <ul className="logs-list mono">
      {shown.map((line) => (
        <li key={line.id} className={`log-line core-log-line log-${line.level}`} data-level={line.level} title={line.msg}>
          <span className="log-ts">{line.ts}</span>
          <span className={`log-lvl log-lvl-${line.level}`}>{line.level}</span>
          <span className="log-msg">{line.msg}</span>
        </li>
      ))}
    </ul>
  );
}
