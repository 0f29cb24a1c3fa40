import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { listConnectionChanges } from "../../api/connections";
import type { ConnectionRecord } from "../../api/types";
import { useModalFocus } from "../../hooks/useModalFocus";
import { useVisibleInterval } from "../../hooks/useVisibleInterval";
import { useI18n } from "../../i18n/LocaleProvider";
import { mergeConnectionChanges } from "../../lib/connections";
import { formatSpeed } from "../../lib/format";
import type { ActivitySample } from "./dashboardModel";
import { arcPath, buildFlows, sparkArea, sparkLine, sparkScale, SPARK_HEIGHT, SPARK_WIDTH } from "./spark";

interface ActivitySparkProps {
  samples: ActivitySample[];
  up: number;
  down: number;
  conns: number;
  running: boolean;
  label: string;
  idleLabel: string;
  idleConnsLabel: string;
  connsLabel: string;
  onOpen: () => void;
}

const FETCH_MS = 2000;

/** The open connections, fetched incrementally while the core runs. */
function useOpenConnections(running: boolean): ConnectionRecord[] {
  const [rows, setRows] = useState<ConnectionRecord[]>([]);
  const revisions = useRef<{ revision: number | null; order: number | null }>({ revision: null, order: null });
  const fetchRows = useCallback(async () => {
    if (!running) return;
    try {
      const changes = await listConnectionChanges(revisions.current.revision, revisions.current.order);
      revisions.current = { revision: changes.revision, order: changes.order_revision };
      if (!changes.unchanged) setRows((current) => mergeConnectionChanges(current, changes));
    } catch {
      // The next round asks again.
    }
  }, [running]);
  useEffect(() => {
    revisions.current = { revision: null, order: null };
    setRows([]);
    void fetchRows();
  }, [fetchRows]);
  useVisibleInterval(fetchRows, running ? FETCH_MS : null);
  return rows;
}

function ExpandIcon({ expanded }: { expanded: boolean }) {
  const d = expanded
    ? "M6 2v4H2M10 2v4h4M6 14v-4H2M10 14v-4h4"
    : "M2 6V2h4M14 6V2h-4M2 10v4h4M14 10v4h-4";
  return (
    <svg viewBox="0 0 16 16" width="13" height="13" aria-hidden="true">
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

/** The dashboard's activity card: speed curves and the busiest program → node flows. */
export function ActivitySpark(props: ActivitySparkProps) {
  const { samples, up, down, conns, running, label, idleLabel, idleConnsLabel, connsLabel, onOpen } = props;
  const { t } = useI18n();
  const [expanded, setExpanded] = useState(false);
  const shrink = useCallback(() => setExpanded(false), []);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const fsButtonRef = useRef<HTMLButtonElement | null>(null);
  const rows = useOpenConnections(running);
  const flowView = buildFlows(rows, t("simple.sparkDirect"));
  const flowRef = useRef<HTMLDivElement | null>(null);
  const [arcs, setArcs] = useState<{ d: string; hot: boolean; direct: boolean }[]>([]);

  const live = up > 0 || down > 0 || samples.some((s) => s.up + s.down > 0);
  const hasConns = conns > 0 || samples.some((s) => s.conns > 0);
  const quiet = running && hasConns && !live;
  const idle = !running || (!live && !hasConns);
  const scale = sparkScale(samples);
  const downs = samples.map((s) => s.down);
  const ups = samples.map((s) => s.up);

  const flowKey = flowView.flows.map((f) => `${f.app}>${f.node}:${f.bytes > 0 ? 1 : 0}`).join("|");
  const layoutArcs = useCallback(() => {
    const area = flowRef.current;
    if (!area) return;
    if (flowView.flows.length === 0) return setArcs([]);
    const box = area.getBoundingClientRect();
    if (box.width < 2 || box.height < 2) return;
    const next: typeof arcs = [];
    for (const flow of flowView.flows) {
      const app = area.querySelector<HTMLElement>(`[data-app="${CSS.escape(flow.app)}"]`);
      const node = area.querySelector<HTMLElement>(`[data-node="${CSS.escape(flow.node)}"]`);
      if (!app || !node) continue;
      const a = app.getBoundingClientRect();
      const n = node.getBoundingClientRect();
      const d = arcPath(a.right - box.left, a.top + a.height / 2 - box.top, n.left - box.left, n.top + n.height / 2 - box.top);
      if (d) next.push({ d, hot: flow.bytes > 0, direct: flow.direct });
    }
    setArcs(next);
    // flowKey stands for the flows the arcs depend on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [flowKey]);
  useLayoutEffect(layoutArcs, [layoutArcs, expanded]);
  useEffect(() => {
    const area = flowRef.current;
    if (!area || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => layoutArcs());
    observer.observe(area);
    return () => observer.disconnect();
  }, [layoutArcs]);

  useEffect(() => {
    if (!expanded) return;
    document.documentElement.classList.add("spark-fullscreen-open");
    return () => document.documentElement.classList.remove("spark-fullscreen-open");
  }, [expanded]);

  const open = () => {
    if (!expanded) onOpen();
  };
  const toggleLabel = expanded ? t("simple.sparkShrink") : t("simple.sparkExpand");
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();

  // In full screen the card is a modal dialog: focus stays inside it, Escape
  // closes it, and focus goes back to the button that opened it.
  const card = (
    <div
      ref={cardRef}
      className={`simple-spark${live ? " live" : ""}${quiet ? " quiet" : ""}${expanded ? " expanded" : ""}`}
      role={expanded ? "dialog" : undefined}
      aria-modal={expanded || undefined}
      aria-label={expanded ? t("announce.sparkDialog") : undefined}
      tabIndex={expanded ? -1 : undefined}
      onClick={open}
    >
      <div className="simple-spark-head">
        <span className="instrument-label">
          {/* The whole card opens the traffic page on a click; from the keyboard
              its title is the button, so that no control sits inside another. */}
          <button
            type="button"
            className="simple-spark-open"
            // Named in the words of its label, not in the capitals its style draws.
            aria-label={label}
            onClick={(e) => {
              stop(e);
              open();
            }}
          >
            {label}
          </button>
          {quiet && <span className="simple-spark-tag muted">{idleConnsLabel}</span>}
        </span>
        <span className="simple-spark-head-right">
          <span className="simple-spark-legend mono">
            <span className="simple-spark-conns">{connsLabel}</span>
            <span className="tr-dir down">↓ {formatSpeed(down)}</span>
            <span className="tr-dir up">↑ {formatSpeed(up)}</span>
          </span>
          <button
            type="button"
            ref={fsButtonRef}
            className="icon-btn simple-spark-fs"
            aria-label={toggleLabel}
            title={toggleLabel}
            aria-pressed={expanded}
            onClick={(e) => {
              stop(e);
              setExpanded((v) => !v);
            }}
          >
            <ExpandIcon expanded={expanded} />
          </button>
        </span>
      </div>
      <div className="simple-spark-plot">
        <svg className="simple-spark-bg" viewBox={`0 0 ${SPARK_WIDTH} ${SPARK_HEIGHT}`} preserveAspectRatio="none" aria-hidden="true">
          <path className="simple-spark-area down" d={sparkArea(downs, scale)} />
          <path className="simple-spark-area up" d={sparkArea(ups, scale)} />
          <path className="simple-spark-line down" d={sparkLine(downs, scale)} />
          <path className="simple-spark-line up" d={sparkLine(ups, scale)} />
        </svg>
        <div className="simple-spark-flow" ref={flowRef}>
          <div className="simple-spark-rail left">
            <span className="simple-spark-rail-kicker">{t("simple.sparkApps")}</span>
            <ul className="simple-spark-col left">
              {flowView.apps.map((app) => (
                <li key={app.name} data-app={app.name} title={`${app.name}:${app.count}`}>
                  <span className="simple-spark-app-name">{app.name}</span>
                  <span className="simple-spark-app-count">:{app.count}</span>
                </li>
              ))}
            </ul>
          </div>
          <div className="simple-spark-mid">{idle && <span className="simple-spark-idle muted">{idleLabel}</span>}</div>
          <div className="simple-spark-rail right">
            <span className="simple-spark-rail-kicker">{t("simple.sparkNodes")}</span>
            <ul className="simple-spark-col right">
              {flowView.nodes.map((node) => (
                <li key={node.label} data-node={node.label} title={node.label}>
                  {node.label}
                </li>
              ))}
            </ul>
          </div>
          <svg className="simple-spark-arcs" aria-hidden="true">
            {arcs.map((arc, i) => (
              <path
                key={i}
                className={`simple-spark-arc${arc.hot ? " hot" : ""}${arc.direct ? " direct" : ""}`}
                d={arc.d}
              />
            ))}
          </svg>
        </div>
      </div>
    </div>
  );

  // The same tree open or not, so that the card (and the focus in it) stays.
  return (
    <>
      {expanded && <div className="simple-spark-placeholder" />}
      {expanded && <div className="simple-spark-backdrop" onClick={() => setExpanded(false)} />}
      {card}
      {expanded && <ModalFocus dialog={cardRef} close={shrink} initial={fsButtonRef} />}
    </>
  );
}

/** The focus of a modal dialog, for as long as it is rendered. */
function ModalFocus({ dialog, close, initial }: {
  dialog: RefObject<HTMLElement | null>;
  close: () => void;
  initial: RefObject<HTMLElement | null>;
}) {
  useModalFocus(dialog, close, initial);
  return null;
}
