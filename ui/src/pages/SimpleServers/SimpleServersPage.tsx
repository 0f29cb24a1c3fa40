import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, onNodeLatency, onStatus, waitForConfigApply } from "../../api/client";
import { testCustomNodesLatency, testNodesLatency } from "../../api/latency";
import { listCustomConfigNodes, listNodeIds, listNodesPage } from "../../api/nodes";
import { getProxyStatus } from "../../api/proxy";
import { getSettings, setCurrentNode } from "../../api/settings";
import { DEFAULT_AUTO_UPDATE_MIN } from "../../api/subscriptions";
import type { LatencyProgress, NodeView } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { GlassButton } from "../../components/GlassButton";
import { SegmentedControl } from "../../components/SegmentedControl";
import { Spinner } from "../../components/Spinner";
import { useVirtualRange } from "../../hooks/useVirtualRange";
import { useI18n } from "../../i18n/LocaleProvider";
import { nodeBadges, nodeTooltipAttrs } from "../../lib/nodeText";
import { usePendingImport } from "../../state/pendingImport/PendingImportProvider";
import { writeStored } from "../../state/storage";
import { AddConfigModal, type AddConfigInitial, type AddConfigPayload } from "../Config/AddConfigModal";
import { sendAddPayload } from "../Config/addConfigCommands";
import {
  applyLatencyEntry,
  applyLatencyOverrides,
  createLatencyBatcher,
  filterNodeRows,
  type LatencyBatcher,
  type LatencyOverride,
  type SortMode,
} from "../Nodes/latencyStream";
import {
  FIRST_LOAD_MS,
  MANUAL_SWITCH_WAIT_MS,
  PAGE_SIZE,
  ROW_PX,
  SORT_KEY,
  TEST_TIMEOUT_MS,
  VIRTUAL_FROM,
  isCustomSource,
  latencyBadge,
  readSortMode,
} from "./serversModel";

function SimpleLatencyBadge({ node, awaiting }: { node: NodeView; awaiting: boolean }) {
  const { t } = useI18n();
  const view = latencyBadge(node, awaiting);
  if (view.kind === "testing") return <Spinner className="lat" label={t("simple.testingAria")} />;
  return <span className={view.className}>{view.text}</span>;
}

/** Pick a node, test latencies, add a profile: the nodes page of the simple mode. */
export default function SimpleServersPage() {
  const { t } = useI18n();
  const [rows, setRows] = useState<NodeView[]>([]);
  const [total, setTotal] = useState(0);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [runtimeSource, setRuntimeSource] = useState("generated");
  const [coreIsXray, setCoreIsXray] = useState(false);
  const [autoSelect, setAutoSelect] = useState("off");
  const [sortMode, setSortMode] = useState<SortMode>(readSortMode);
  const [awaiting, setAwaiting] = useState<ReadonlySet<string>>(new Set());
  const [loadingMore, setLoadingMore] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const custom = isCustomSource(runtimeSource);

  // Latencies measured in custom mode live only here: the program keeps none for those nodes.
  const customLatencies = useRef(new Map<string, LatencyOverride>());
  const rowsRef = useRef(rows);
  const sortRef = useRef(sortMode);
  useEffect(() => {
    rowsRef.current = rows;
    sortRef.current = sortMode;
  });
  const loadSeq = useRef(0);
  const mounted = useRef(true);
  const batcher = useRef<LatencyBatcher<LatencyProgress> | null>(null);

  useEffect(() => {
    mounted.current = true;
    const releaseStatus = onStatus((status) => setCoreIsXray((status.core_type ?? "singbox") === "xray"));
    return () => {
      mounted.current = false;
      batcher.current?.stop();
      releaseStatus();
    };
  }, []);

  const load = useCallback(async (append: boolean) => {
    // Only the newest load may change the page: a reload overtakes a slow page.
    const seq = ++loadSeq.current;
    if (append) setLoadingMore(true);
    try {
      const settings = await getSettings();
      const source = settings.runtime_source ?? "generated";
      const inCustom = isCustomSource(source);
      const offset = append ? rowsRef.current.length : 0;
      const mode = sortRef.current;
      const page = inCustom
        ? filterNodeRows(applyLatencyOverrides(await listCustomConfigNodes(), customLatencies.current), "", mode, offset, PAGE_SIZE)
        : await listNodesPage({ query: "", sortMode: mode, offset, limit: PAGE_SIZE });
      if (!mounted.current || seq !== loadSeq.current) return;
      setCurrentId(settings.current_node_id ?? null);
      setRuntimeSource(source);
      setCoreIsXray((settings.core_type ?? "singbox") === "xray");
      setAutoSelect(settings.auto_select ?? "off");
      setRows((current) => (append ? [...current, ...page.nodes] : page.nodes));
      setTotal(page.total);
    } catch (failure) {
      if (mounted.current && seq === loadSeq.current) setError(errorText(failure));
    } finally {
      if (mounted.current && seq === loadSeq.current) setLoadingMore(false);
    }
  }, []);

  // The first page 150 ms after mount and after the last change of the order.
  useEffect(() => {
    const timer = setTimeout(() => void load(false), FIRST_LOAD_MS);
    return () => clearTimeout(timer);
  }, [sortMode, load]);

  // Latencies that other pages or the program report; custom rows have no stored latency.
  useEffect(() => {
    if (custom) return;
    return onNodeLatency((entry) => setRows((current) => current.map((row) => applyLatencyEntry(row, entry))));
  }, [custom]);

  const changeSort = (next: SortMode) => {
    setSortMode(next);
    writeStored(SORT_KEY, next);
  };

  const choose = async (node: NodeView) => {
    if (custom || switching || restarting || node.id === currentId) return;
    setSwitching(true);
    setError(null);
    const wasKernel = autoSelect === "kernel";
    try {
      await setCurrentNode(node.id);
      setCurrentId(node.id);
      setAutoSelect("off");
      if (wasKernel) {
        // The core selected nodes itself: leaving that needs a restart of the core.
        const status = await getProxyStatus().catch(() => null);
        if (status?.running && mounted.current) {
          setRestarting(true);
          await waitForConfigApply(MANUAL_SWITCH_WAIT_MS);
        }
      }
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) {
        setRestarting(false);
        setSwitching(false);
      }
    }
  };

  const testAll = async () => {
    if (testing || total === 0 || coreIsXray) return;
    const inCustom = custom;
    let ids: string[];
    try {
      ids = inCustom ? rowsRef.current.map((row) => row.id) : await listNodeIds("", sortMode);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (!mounted.current) return;
    const idSet = new Set(ids);
    setTesting(true);
    setAwaiting(idSet);
    setError(null);
    setRows((current) =>
      current.map((row) => (idSet.has(row.id) ? { ...row, latency_ms: undefined, latency_at: undefined } : row)),
    );
    const stream = createLatencyBatcher<LatencyProgress>((batch) => {
      if (!mounted.current) return;
      if (inCustom) {
        for (const record of batch.values()) {
          customLatencies.current.set(record.id, { ms: record.latency_ms ?? undefined, at: record.tested_at });
        }
      }
      setAwaiting((current) => new Set([...current].filter((id) => !batch.has(id))));
      setRows((current) =>
        current.map((row) => {
          const record = batch.get(row.id);
          return record ? { ...row, latency_ms: record.latency_ms ?? undefined, latency_at: record.tested_at } : row;
        }),
      );
    });
    batcher.current?.stop();
    batcher.current = stream;
    try {
      if (inCustom) await testCustomNodesLatency(TEST_TIMEOUT_MS, stream.push);
      else await testNodesLatency(ids, TEST_TIMEOUT_MS, stream.push);
      stream.flushNow();
    } catch (failure) {
      stream.flushNow();
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) {
        setTesting(false);
        setAwaiting(new Set());
        // The stored latencies replace what streamed in.
        if (!inCustom) void load(false);
      }
    }
  };

  // A subscription link handed to the program opens the add dialog, filled in.
  const { prefill, token, consume, dismiss } = usePendingImport();
  const [initial, setInitial] = useState<AddConfigInitial | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  useEffect(() => {
    if (!prefill) return;
    setDialogError(null);
    setInitial({
      name: prefill.name ?? "",
      kind: "url",
      url: prefill.url,
      autoUpdate: true,
      autoUpdateIntervalMin: DEFAULT_AUTO_UPDATE_MIN,
    });
    setDialogOpen(true);
    consume();
    // A new token is a new link; the prefill alone may be the same text again.
  }, [token, prefill, consume]);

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
      if (!mounted.current) return;
      setDialogOpen(false);
      setInitial(null);
      dismiss();
      void load(false);
    } catch (failure) {
      if (mounted.current) setDialogError(errorText(failure));
    } finally {
      if (mounted.current) setDialogBusy(false);
    }
  };

  const virtual = rows.length > VIRTUAL_FROM;
  const band = useVirtualRange({ itemCount: rows.length, itemSize: ROW_PX, enabled: virtual });
  const shown = virtual ? rows.slice(band.start, band.end) : rows;
  const testTitle = coreIsXray ? t("nodes.realLatencyXrayUnsupported") : t("nodes.testRealLatency");

  return (
    <div className="page simple-page simple-servers">
      {custom && (
        <div className="banner" role="status">
          {t("nodes.customReadOnly")}
        </div>
      )}
      <div className="page-header">
        <div>
          <h1>{t("nodes.title")}</h1>
          <div className="page-desc">
            {t("nodes.desc")} · <span className="mono">{t("nodes.count", { n: total })}</span>
          </div>
        </div>
        <div className="header-actions simple-head-actions">
          <GlassButton
            variant="primary"
            icon="⚡"
            title={testTitle}
            disabled={testing || total === 0 || coreIsXray}
            onClick={() => void testAll()}
          >
            {testing ? t("nodes.testing") : t("nodes.testRealLatency")}
          </GlassButton>
        </div>
      </div>
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      {restarting && (
        <div className="banner busy" role="status">
          <Spinner />
          {t("nodes.switchingManual")}
        </div>
      )}
      <section className="simple-section">
        <div className="simple-sort-row">
          <span className="dash-inline-label">{t("nodes.sortLatency")}</span>
          <SegmentedControl<SortMode>
            ariaLabel={t("nodes.sortLatency")}
            value={sortMode}
            options={[
              { value: "latency", label: t("nodes.sortLatency") },
              { value: "name", label: t("nodes.sortName") },
              { value: "default", label: t("nodes.sortDefault") },
            ]}
            onChange={changeSort}
          />
        </div>
        {rows.length === 0 ? (
          <div className="empty card muted">{custom ? t("nodes.customEmpty") : t("nodes.empty")}</div>
        ) : (
          <ul className={`simple-node-list${virtual ? " virtualized" : ""}`} ref={band.containerRef}>
            {virtual && <li className="node-virtual-spacer" aria-hidden="true" style={{ height: band.paddingTop }} />}
            {shown.map((node) => {
              const active = node.id === currentId;
              return (
                <li key={node.id}>
                  <button
                    type="button"
                    className={`simple-node-item${active ? " active" : ""}`}
                    disabled={switching || custom}
                    aria-pressed={active}
                    {...nodeTooltipAttrs(node, t)}
                    onClick={() => void choose(node)}
                  >
                    <span className="simple-radio node-dot" aria-hidden="true">
                      {active ? "●" : "○"}
                    </span>
                    <span className="simple-node-proto mono">
                      {node.protocol.toUpperCase()}
                      {nodeBadges(node).map((badge) => (
                        <span key={badge} className="node-proto-feat">
                          {badge}
                        </span>
                      ))}
                    </span>
                    <span className="simple-node-item-name">{node.name}</span>
                    <SimpleLatencyBadge node={node} awaiting={awaiting.has(node.id)} />
                  </button>
                </li>
              );
            })}
            {virtual && <li className="node-virtual-spacer" aria-hidden="true" style={{ height: band.paddingBottom }} />}
          </ul>
        )}
        {rows.length > 0 && rows.length < total && (
          <GlassButton className="simple-load-more" disabled={loadingMore} onClick={() => void load(true)}>
            {loadingMore ? t("common.loading") : t("simple.loadMore", { shown: rows.length, total })}
          </GlassButton>
        )}
      </section>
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
