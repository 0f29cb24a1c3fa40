import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from "react";
import { onNodeLatency, onStatus, waitForConfigApply } from "../../api/client";
import { onConfigApplyStatus, onNodesChanged } from "../../api/events";
import { DEFAULT_LATENCY_TIMEOUT_MS, pingNodesLatency, testCustomNodesLatency, testNodesLatency } from "../../api/latency";
import { listAllNodesShared, listCustomConfigNodes, listNodeIds, toggleFavoriteNode } from "../../api/nodes";
import { getProxyStatus } from "../../api/proxy";
import { generateSingboxConfig, setCurrentNode } from "../../api/settings";
import type { LatencyBatchResult, LatencyProgress, NodeListPage, NodeView } from "../../api/types";
import { ErrorDialog } from "../../components/ErrorDialog";
import { FilterInput } from "../../components/FilterInput";
import { GlassButton } from "../../components/GlassButton";
import { GlassSwitch } from "../../components/GlassSwitch";
import { PageHeader } from "../../components/PageHeader";
import { SegmentedControl } from "../../components/SegmentedControl";
import { Spinner } from "../../components/Spinner";
import { useProgramEvent } from "../../hooks/useProgramEvent";
import { useI18n } from "../../i18n/LocaleProvider";
import { announce } from "../../lib/announce";
import { readStored, writeStored } from "../../state/storage";
import {
  applyLatencyEntry,
  applyLatencyOverrides,
  createLatencyBatcher,
  filterNodeRows,
  latencyAnnouncement,
  type LatencyBatcher,
  type LatencyOverride,
  type SortMode,
} from "./latencyStream";
import { NodeDetailDialog } from "./NodeDetailDialog";
import {
  askForReload,
  isCustomSource,
  knownList,
  shownAtOnce,
  storedChoice,
  storedListChoices,
  takeOpeningAsks,
} from "./openingAsks";
import { NodeEditDialog } from "./NodeEditDialog";
import { buildNodeGroups, type GroupBy, type NodeGroup } from "./nodeGroups";
import { NodeCard, NodeListRow, VirtualItems, type LatencyMark, type RowActions, type TestKind } from "./NodeRows";
import "./nodes.css";

const VIRTUAL_FROM = 200;
const NODE_PX = 49;
const CARD_ROW_PX = 94;
const HEAD_PX = 30;
const GRID_HEAD_PX = 40;
const LOAD_DELAY_MS = 150;
// Reads a vanished row may take before one is not overtaken by a newer one.
const VANISHED_READS = 3;
const TEST_TIMEOUT_MS = DEFAULT_LATENCY_TIMEOUT_MS;

type ViewMode = "list" | "grid";

type Item =
  | { kind: "head"; group: NodeGroup; height: number }
  | { kind: "node"; node: NodeView; height: number }
  // `first`: the index of the row's first card in its group; `of`: the group's size.
  | { kind: "cards"; nodes: NodeView[]; height: number; key: string; first: number; of: number };

function itemKey(item: Item): string {
  return item.kind === "head" ? `head:${item.group.key}` : item.kind === "node" ? item.node.id : item.key;
}

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

function collapsedKey(groupBy: GroupBy): string {
  return `nodes.collapsedGroups.${groupBy}`;
}

function readCollapsed(groupBy: GroupBy): Set<string> {
  if (groupBy === "none") return new Set();
  try {
    const parsed: unknown = JSON.parse(readStored(collapsedKey(groupBy)) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((k): k is string => typeof k === "string") : []);
  } catch {
    return new Set();
  }
}

function sameEntries<K, V>(a: ReadonlyMap<K, V>, b: ReadonlyMap<K, V>): boolean {
  return a.size === b.size && [...a].every(([key, value]) => b.get(key) === value);
}

function gridColumnCount(): number {
  const width = window.innerWidth;
  return width <= 720 ? 2 : width <= 900 ? 3 : 4;
}

/** The node list: every node of the active profiles, searchable, sortable, grouped, with favourites. */
export default function NodesPage() {
  const { t, locale } = useI18n();
  const [opening] = useState(storedListChoices);
  // Rows that can be shown in the first render, with no wait for a render
  // after the first answers.
  const [atOnce] = useState(() => shownAtOnce(opening));
  const [allRows, setAllRows] = useState<readonly NodeView[]>(() => (atOnce && "rows" in atOnce ? atOnce.rows : []));
  // The first screen of rows, searched and sorted by the program, shown until
  // the whole list has come: it answers in a fraction of the whole list's time.
  const [firstScreen, setFirstScreen] = useState<NodeListPage | null>(() =>
    atOnce && "screen" in atOnce ? atOnce.screen : null,
  );
  const [query, setQuery] = useState("");
  const [loading, setLoading] = useState(atOnce === null);
  // Why the list could not be read, while no read has succeeded: the page
  // then shows that, never "no nodes".
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [customMode, setCustomMode] = useState(false);
  const [currentNodeId, setCurrentNodeId] = useState<string | null>(null);
  const [sidecarByProtocol, setSidecarByProtocol] = useState<Map<string, string>>(new Map());
  const [viewMode, setViewMode] = useState<ViewMode>(() => storedChoice("nodes.viewMode", ["list", "grid"], "list"));
  const [sortMode, setSortMode] = useState<SortMode>(opening.sortMode);
  const [favoritesOnly, setFavoritesOnly] = useState(opening.favoritesOnly);
  const [groupBy, setGroupBy] = useState<GroupBy>(opening.groupBy);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => readCollapsed(groupBy));
  const [openMenuId, setOpenMenuId] = useState<string | null>(null);
  const [detailNode, setDetailNode] = useState<NodeView | null>(null);
  const [editNode, setEditNode] = useState<NodeView | null>(null);
  const [gridColumns, setGridColumns] = useState(gridColumnCount);
  const [coreIsXray, setCoreIsXray] = useState(false);
  const [autoSelect, setAutoSelect] = useState("off");
  const [selectingId, setSelectingId] = useState<string | null>(null);
  const [manualSwitchWait, setManualSwitchWait] = useState(false);
  const [batchRunning, setBatchRunning] = useState(false);
  const [testingIds, setTestingIds] = useState<ReadonlySet<string>>(new Set());
  const [testingGroupKey, setTestingGroupKey] = useState<string | null>(null);
  const [testKind, setTestKind] = useState<TestKind>("real");
  const [unsupportedIds, setUnsupportedIds] = useState<ReadonlySet<string>>(new Set());
  // Latencies measured in custom mode live only here: the program keeps none for those nodes.
  const customLatencies = useRef(new Map<string, LatencyOverride>());
  const batcher = useRef<LatencyBatcher<LatencyProgress> | null>(null);
  const mounted = useRef(true);
  const loadedOnce = useRef(false);
  // Only the newest load's answer is shown: an older one may arrive later.
  const loadSeq = useRef(0);
  // What the first screen is asked for with: the choices the page opened with.
  const firstScreenFor = useRef(opening);
  const openingAsked = useRef(false);

  useEffect(() => writeStored("nodes.viewMode", viewMode), [viewMode]);
  useEffect(() => writeStored("nodes.sortMode", sortMode), [sortMode]);
  useEffect(() => writeStored("nodes.favoritesOnly", favoritesOnly ? "1" : "0"), [favoritesOnly]);
  useEffect(() => {
    if (groupBy !== "none") writeStored(collapsedKey(groupBy), JSON.stringify([...collapsed]));
  }, [groupBy, collapsed]);
  useEffect(() => {
    mounted.current = true;
    const onResize = () => setGridColumns(gridColumnCount());
    window.addEventListener("resize", onResize);
    const releaseStatus = onStatus((status) => setCoreIsXray((status.core_type ?? "singbox") === "xray"));
    return () => {
      mounted.current = false;
      batcher.current?.stop();
      releaseStatus();
      window.removeEventListener("resize", onResize);
    };
  }, []);

  // A quiet load follows the store (an event, the window's focus): it leaves
  // an error on screen as it is and shows none of its own. Answers the rows
  // it put on the page, or nothing when it failed or a newer load overtook it.
  const load = useCallback(async ({ quiet = false }: { quiet?: boolean } = {}): Promise<readonly NodeView[] | null> => {
    const seq = ++loadSeq.current;
    if (!quiet) setError(null);
    try {
      // The first load takes up what the opening asked for (sent ahead while
      // the page's chunk loaded, if it had to): the node list at once, beside
      // the settings, unless the last settings seen name a custom
      // configuration, whose nodes are others; and the first screen of rows.
      // Later loads ask for the list and the settings alone.
      const first = !openingAsked.current;
      openingAsked.current = true;
      const asks = first ? takeOpeningAsks(firstScreenFor.current) : askForReload(firstScreenFor.current);
      firstScreenFor.current = asks.choices;
      const early = asks.whole;
      const asked = asks.settings;
      // A whole list another page read is shown at once, and replaced by the
      // answer asked for here. Else the first screen is shown once the
      // settings say the list is the store's own.
      const known = early && !loadedOnce.current ? knownList() : undefined;
      if (known) {
        setAllRows(known);
        setLoading(false);
      } else if (asks.firstScreen) {
        Promise.all([asks.firstScreen, asked]).then(
          ([screen, known]) => {
            if (mounted.current && seq === loadSeq.current && !loadedOnce.current && !isCustomSource(known)) {
              setFirstScreen(screen);
              setLoading(false);
            }
          },
          () => undefined,
        );
      }
      const settings = await asked;
      const custom = isCustomSource(settings);
      const rows = custom
        ? applyLatencyOverrides(await listCustomConfigNodes(), customLatencies.current)
        : await (early ?? listAllNodesShared());
      if (!mounted.current || seq !== loadSeq.current) return null;
      setCustomMode(custom);
      setCoreIsXray((settings.core_type ?? "singbox") === "xray");
      setAutoSelect(settings.auto_select ?? "off");
      setCurrentNodeId(settings.current_node_id ?? null);
      const sidecars = new Map(
        settings.multi_core_enabled ? (settings.protocol_cores ?? []).map((p) => [p.protocol, p.core]) : [],
      );
      // The same map while nothing in it changed: a reload that finds the
      // store as it was then renders nothing again.
      setSidecarByProtocol((current) => (sameEntries(current, sidecars) ? current : sidecars));
      setAllRows(rows);
      setFirstScreen(null);
      loadedOnce.current = true;
      setLoadError(null);
      return rows;
    } catch (failure) {
      // Keep the last good list on error: an empty table reads as "no nodes".
      if (mounted.current && seq === loadSeq.current) {
        if (!quiet) setError(errorText(failure));
        if (!loadedOnce.current) setLoadError(errorText(failure));
      }
      return null;
    } finally {
      if (mounted.current && seq === loadSeq.current) setLoading(false);
    }
  }, []);

  // The list loads at once, then again 150 ms after the last change of the
  // search or the sort, so that it follows the store. Meanwhile the rows it
  // has are searched and sorted here, in the program's orders.
  const loadRequested = useRef(false);
  useEffect(() => {
    if (!loadRequested.current) {
      loadRequested.current = true;
      void load();
      return;
    }
    const timer = setTimeout(() => void load(), LOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, sortMode, load]);

  // The store's nodes change under an open page (a subscription update, an
  // edit in another window), with a core running or not: the program says
  // so, and the list is asked for again, once for changes that come close
  // together; also when the core's configuration was applied and when the
  // window comes back into view. While nothing moved the program answers
  // that the list stands, so asking costs little. A latency batch reads the
  // list again when it ends.
  const batchActive = useRef(false);
  batchActive.current = batchRunning;
  const follow = useCallback(() => {
    if (batchActive.current || !loadedOnce.current) return;
    void load({ quiet: true });
  }, [load]);
  useProgramEvent(onConfigApplyStatus, (status) => {
    if (status && status.status !== "restarting") follow();
  });
  const changedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useProgramEvent(onNodesChanged, () => {
    if (changedTimer.current !== null) clearTimeout(changedTimer.current);
    changedTimer.current = setTimeout(() => {
      changedTimer.current = null;
      follow();
    }, LOAD_DELAY_MS);
  });
  useEffect(
    () => () => {
      if (changedTimer.current !== null) clearTimeout(changedTimer.current);
    },
    [],
  );
  useEffect(() => {
    const onVisible = () => document.visibilityState === "visible" && follow();
    window.addEventListener("focus", follow);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", follow);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [follow]);

  // A command that finds no such node met a row the store no longer holds:
  // the list is read again, and the row, gone from it, needs no error. A read
  // the program's own cue of the same change starts meanwhile makes this one
  // stale (it answers nothing): the newest read then decides.
  const vanished = async (failure: unknown, id: string): Promise<boolean> => {
    if (!errorText(failure).startsWith("item not found")) return false;
    for (let tries = 0; tries < VANISHED_READS; tries++) {
      const rows = await load({ quiet: true });
      if (rows !== null) return !rows.some((row) => row.id === id);
      if (!mounted.current) return true;
    }
    return false;
  };

  // Results other windows or the program report; a result older than the row's own is stale.
  useEffect(() => {
    if (customMode) return;
    return onNodeLatency((entry) => setAllRows((current) => current.map((row) => applyLatencyEntry(row, entry))));
  }, [customMode]);

  useEffect(() => {
    if (openMenuId === null) return;
    const onPointer = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest("[data-node-menu]")) setOpenMenuId(null);
    };
    const onKey = (event: globalThis.KeyboardEvent) => event.key === "Escape" && setOpenMenuId(null);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [openMenuId]);

  // Until the whole list has come, the first screen stands for it while the
  // page shows what it was asked for with; after any other choice the page
  // waits for the whole list.
  const previewing =
    firstScreen !== null && !query && sortMode === firstScreenFor.current.sortMode && groupBy === "none" && !favoritesOnly;
  const { nodes: rows, total } = useMemo(
    () =>
      previewing && firstScreen
        ? { nodes: firstScreen.nodes, total: firstScreen.total }
        : filterNodeRows(allRows, query, sortMode, 0, Number.MAX_SAFE_INTEGER),
    [allRows, firstScreen, previewing, query, sortMode],
  );
  const visible = useMemo(() => (favoritesOnly ? rows.filter((r) => r.favorite === true) : rows), [rows, favoritesOnly]);
  const groups = useMemo(
    () => buildNodeGroups(visible, groupBy, locale, { other: t("nodes.groupOther"), noSub: t("nodes.groupNoSub") }),
    [visible, groupBy, locale, t],
  );

  const items = useMemo<Item[]>(() => {
    const out: Item[] = [];
    const addNodes = (nodes: NodeView[], key: string) => {
      if (viewMode === "list") {
        for (const node of nodes) out.push({ kind: "node", node, height: NODE_PX });
      } else {
        for (let i = 0; i < nodes.length; i += gridColumns) {
          out.push({
            kind: "cards",
            nodes: nodes.slice(i, i + gridColumns),
            height: CARD_ROW_PX,
            key: `${key}:${i}`,
            first: i,
            of: nodes.length,
          });
        }
      }
    };
    if (groups.length === 0) {
      addNodes(visible, "all");
    } else {
      for (const group of groups) {
        out.push({ kind: "head", group, height: viewMode === "list" ? HEAD_PX : GRID_HEAD_PX });
        if (!collapsed.has(group.key)) addNodes(group.nodes, group.key);
      }
    }
    return out;
  }, [groups, visible, viewMode, gridColumns, collapsed]);

  const prefix = useMemo(() => {
    const sums = [0];
    for (const item of items) sums.push(sums[sums.length - 1] + item.height);
    return sums;
  }, [items]);
  const virtual = visible.length > VIRTUAL_FROM;

  const setMeasured = (records: Iterable<LatencyProgress>) => {
    const byId = new Map([...records].map((r) => [r.id, r]));
    if (byId.size === 0) return;
    setAllRows((current) =>
      current.map((row) => {
        const r = byId.get(row.id);
        return r ? { ...row, latency_ms: r.latency_ms ?? undefined, latency_at: r.tested_at ?? undefined } : row;
      }),
    );
  };
  const clearLatency = (ids: ReadonlySet<string>) =>
    setAllRows((current) =>
      current.map((row) => (ids.has(row.id) ? { ...row, latency_ms: undefined, latency_at: undefined } : row)),
    );

  const runBatch = async (kind: TestKind, ids: string[], groupKey: string | null) => {
    setBatchRunning(true);
    setTestKind(kind);
    setTestingGroupKey(groupKey);
    setError(null);
    const idSet = new Set(ids);
    setTestingIds(idSet);
    clearLatency(idSet);
    const custom = customMode;
    const stream = createLatencyBatcher<LatencyProgress>((batch) => {
      if (!mounted.current) return;
      const records = [...batch.values()];
      setUnsupportedIds((current) => {
        const next = new Set(current);
        for (const r of records) if (r.method === "unsupported") next.add(r.id);
        return next;
      });
      if (custom) for (const r of records) customLatencies.current.set(r.id, { ms: r.latency_ms, at: r.tested_at });
      setTestingIds((current) => new Set([...current].filter((id) => !batch.has(id))));
      setMeasured(records);
    });
    batcher.current = stream;
    try {
      let result: LatencyBatchResult;
      if (custom) result = await testCustomNodesLatency(TEST_TIMEOUT_MS, stream.push);
      else if (kind === "ping") result = await pingNodesLatency(ids, TEST_TIMEOUT_MS, stream.push);
      else result = await testNodesLatency(ids, TEST_TIMEOUT_MS, stream.push);
      stream.flushNow();
      announce(latencyAnnouncement(result.results ?? [], t));
      if (mounted.current) {
        setUnsupportedIds((current) => {
          const next = new Set([...current].filter((id) => !idSet.has(id)));
          for (const r of result.results ?? []) if (r.method === "unsupported") next.add(r.id);
          return next;
        });
      }
    } catch (failure) {
      stream.flushNow();
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) {
        setBatchRunning(false);
        setTestingIds(new Set());
        setTestingGroupKey(null);
        if (!custom) void load();
      }
    }
  };

  const testAll = async (kind: TestKind) => {
    if (batchRunning || visible.length === 0 || (kind === "real" && coreIsXray)) return;
    try {
      // Every match of the search, also those the favourites filter hides.
      const ids = customMode ? allRows.map((r) => r.id) : await listNodeIds(query, sortMode);
      await runBatch(kind, ids, null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const testGroup = (event: MouseEvent, group: NodeGroup, kind: TestKind) => {
    event.stopPropagation();
    if (batchRunning || group.nodes.length === 0 || (kind === "real" && coreIsXray)) return;
    void runBatch(kind, group.nodes.map((n) => n.id), group.key);
  };

  const testOne = async (node: NodeView, kind: TestKind) => {
    if (batchRunning || testingIds.size > 0 || selectingId !== null || manualSwitchWait) return;
    if (kind === "real" && coreIsXray) return;
    setTestKind(kind);
    setError(null);
    const one = new Set([node.id]);
    setTestingIds(one);
    clearLatency(one);
    try {
      const run = kind === "ping" ? pingNodesLatency : testNodesLatency;
      const result = await run([node.id], TEST_TIMEOUT_MS, () => {});
      const record = result.results?.find((r) => r.id === node.id);
      if (record) announce(latencyAnnouncement([record], t));
      setUnsupportedIds((current) => {
        const next = new Set(current);
        if (record?.method === "unsupported") next.add(node.id);
        else next.delete(node.id);
        return next;
      });
      if (record) setMeasured([record]);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      if (mounted.current) setTestingIds(new Set());
    }
  };

  const select = async (node: NodeView) => {
    if (customMode || selectingId !== null || manualSwitchWait) return;
    setSelectingId(node.id);
    setError(null);
    const wasKernel = autoSelect === "kernel";
    try {
      await setCurrentNode(node.id);
      setCurrentNodeId(node.id);
      setAutoSelect("off");
      const running = await getProxyStatus().then(
        (status) => status.running,
        () => false,
      );
      if (running && wasKernel) {
        setManualSwitchWait(true);
        await waitForConfigApply();
      } else if (!running) {
        await generateSingboxConfig();
      }
    } catch (failure) {
      if (!(await vanished(failure, node.id))) setError(errorText(failure));
    } finally {
      if (mounted.current) {
        setManualSwitchWait(false);
        setSelectingId(null);
      }
    }
  };

  const changeGroupBy = (next: GroupBy) => {
    setGroupBy(next);
    writeStored("nodes.groupBy.v2", next);
    setCollapsed(readCollapsed(next));
  };
  const toggleGroup = (key: string) =>
    setCollapsed((current) => {
      const next = new Set(current);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const toggleFavorite = async (event: MouseEvent, node: NodeView) => {
    event.stopPropagation();
    const old = node.favorite === true;
    const mark = (favorite: boolean) =>
      setAllRows((current) => current.map((r) => (r.id === node.id ? { ...r, favorite } : r)));
    mark(!old);
    try {
      mark(await toggleFavoriteNode(node.id));
    } catch (failure) {
      mark(old);
      if (!(await vanished(failure, node.id))) setError(errorText(failure));
    }
  };

  const groupHeader = (group: NodeGroup, grid: boolean, tabbable = false) => {
    const open = !collapsed.has(group.key);
    // Said in words: the flag, the count and the test marks read as "▾🇫🇷France20◉∿".
    const name = t("names.nodeGroup", { name: group.label, n: group.nodes.length });
    const inside = (
      <>
        {/* The caret is the fold's own button; a click anywhere on the header folds as well. */}
        <button
          type="button"
          className={`node-group-caret${open ? "" : " closed"}`}
          aria-expanded={open}
          aria-label={name}
          tabIndex={grid && tabbable ? 0 : -1}
          onClick={(event) => {
            event.stopPropagation();
            toggleGroup(group.key);
          }}
        >
          ▾
        </button>
        {group.flag && <span className="node-group-flag">{group.flag}</span>}
        <span className="node-group-label">{group.label}</span>
        <span className="node-group-count mono">{group.nodes.length}</span>
        {!customMode && group.nodes.length > 0 && (
          <span className="node-group-actions">
            <button
              type="button"
              className="node-group-test-btn"
              disabled={batchRunning || coreIsXray}
              title={t(coreIsXray ? "nodes.realLatencyXrayUnsupported" : "nodes.groupTestRealHint")}
              aria-label={t("nodes.groupTestRealHint")}
              tabIndex={-1}
              onClick={(event) => testGroup(event, group, "real")}
            >
              {batchRunning && testingGroupKey === group.key && testKind === "real" ? <Spinner /> : "◉"}
            </button>
            <button
              type="button"
              className="node-group-test-btn"
              disabled={batchRunning}
              title={t("nodes.groupTestPingHint")}
              aria-label={t("nodes.groupTestPingHint")}
              tabIndex={-1}
              onClick={(event) => testGroup(event, group, "ping")}
            >
              {batchRunning && testingGroupKey === group.key && testKind === "ping" ? <Spinner /> : "∿"}
            </button>
          </span>
        )}
      </>
    );
    if (grid) {
      return (
        <div
          key={`head:${group.key}`}
          className="node-group-head"
          role="listitem"
          data-row-key={`head:${group.key}`}
          title={t("nodes.groupToggleHint")}
          onClick={() => toggleGroup(group.key)}
        >
          {inside}
        </div>
      );
    }
    // In the list a header is a row of the grid: the arrow keys reach it, Enter or Space folds it.
    return (
      <div
        key={`head:${group.key}`}
        className="node-list-group-row"
        role="row"
        aria-expanded={open}
        aria-label={name}
        tabIndex={tabbable ? 0 : -1}
        data-row-key={`head:${group.key}`}
        title={t("nodes.groupToggleHint")}
        onClick={() => toggleGroup(group.key)}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
          event.preventDefault();
          toggleGroup(group.key);
        }}
      >
        <span className="node-group-cell" role="gridcell">
          {inside}
        </span>
      </div>
    );
  };

  // The rows call the handlers of the page's latest render through one object
  // that stays the same, so that a row renders again only when what it shows changed.
  type Latest = Pick<RowActions, "select" | "toggleFavorite" | "test">;
  const latest = useRef<Latest | null>(null);
  useLayoutEffect(() => {
    latest.current = {
      select: (node) => void select(node),
      toggleFavorite: (event, node) => void toggleFavorite(event, node),
      test: (node, kind) => void testOne(node, kind),
    };
  });
  const actions = useMemo<RowActions>(
    () => ({
      select: (node) => latest.current?.select(node),
      toggleFavorite: (event, node) => latest.current?.toggleFavorite(event, node),
      test: (node, kind) => latest.current?.test(node, kind),
      setMenu: setOpenMenuId,
      showDetail: setDetailNode,
      edit: setEditNode,
    }),
    [],
  );

  // The list view's keyboard: Up and Down move between rows, Right and Left
  // between a row and the buttons inside it; the window of drawn rows follows.
  const [focusKey, setFocusKey] = useState<string | null>(null);
  const onListFocus = (event: FocusEvent<HTMLElement>) => {
    const row = (event.target as HTMLElement).closest<HTMLElement>("[data-row-key]");
    if (row?.dataset.rowKey) setFocusKey(row.dataset.rowKey);
  };
  const onListKey = (event: KeyboardEvent<HTMLElement>) => {
    const target = event.target as HTMLElement;
    const row = target.closest<HTMLElement>("[data-row-key]");
    if (!row) return;
    const rows = [...event.currentTarget.querySelectorAll<HTMLElement>("[data-row-key]")];
    const stops = [row, ...row.querySelectorAll<HTMLElement>("button:not(:disabled)")];
    const at = rows.indexOf(row);
    let next: HTMLElement | undefined;
    if (event.key === "ArrowDown") next = rows[at + 1];
    else if (event.key === "ArrowUp") next = rows[at - 1];
    else if (event.key === "ArrowRight") next = stops[stops.indexOf(target) + 1];
    else if (event.key === "ArrowLeft") next = stops[stops.indexOf(target) - 1];
    else return;
    event.preventDefault();
    if (!next) return;
    next.focus();
    next.scrollIntoView({ block: "nearest" });
  };

  // The grid view's keyboard: one Tab stop for the whole grid; Left and Right
  // walk the controls of a card (its name first) and on into the next or
  // previous card or group header; Up and Down go to the card drawn above or
  // below. An open card menu keeps its own keys.
  const onGridKey = (event: KeyboardEvent<HTMLElement>) => {
    const target = event.target as HTMLElement;
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || target.closest("[role=menu]")) return;
    const unit = target.closest<HTMLElement>("[data-row-key]");
    if (!unit) return;
    const units = [...event.currentTarget.querySelectorAll<HTMLElement>("[data-row-key]")];
    const stopsOf = (of: HTMLElement) =>
      [...of.querySelectorAll<HTMLElement>(".node-card-pick, .node-fav-btn, .sub-menu-trigger, .node-group-caret, .node-group-test-btn")]
        .filter((el) => !el.matches(":disabled"))
        .sort((a, b) => Number(b.classList.contains("node-card-pick")) - Number(a.classList.contains("node-card-pick")));
    const at = units.indexOf(unit);
    let next: HTMLElement | undefined;
    if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
      const step = event.key === "ArrowRight" ? 1 : -1;
      const stops = stopsOf(unit);
      next = stops[stops.indexOf(target) + step];
      for (let i = at + step; !next && i >= 0 && i < units.length; i += step) {
        const around = stopsOf(units[i]);
        next = step > 0 ? around[0] : around[around.length - 1];
      }
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const down = event.key === "ArrowDown";
      const box = unit.getBoundingClientRect();
      const middle = box.left + box.width / 2;
      const rows = units
        .map((u) => ({ u, box: u.getBoundingClientRect() }))
        .filter(({ box: b }) => (down ? b.top > box.top + 2 : b.top < box.top - 2));
      if (rows.length > 0) {
        const rowTop = down ? Math.min(...rows.map((r) => r.box.top)) : Math.max(...rows.map((r) => r.box.top));
        const row = rows.filter((r) => Math.abs(r.box.top - rowTop) <= 2);
        const distance = (b: DOMRect) => Math.abs(b.left + b.width / 2 - middle);
        const nearest = row.reduce((best, r) => (distance(r.box) < distance(best.box) ? r : best));
        next = stopsOf(nearest.u)[0];
      }
    } else return;
    event.preventDefault();
    if (!next) return;
    next.focus();
    next.scrollIntoView({ block: "nearest" });
  };

  const markOf = (node: NodeView): LatencyMark =>
    testingIds.has(node.id) ? "testing" : unsupportedIds.has(node.id) ? "unsupported" : null;
  const rowProps = (node: NodeView) => ({
    node,
    active: node.id === currentNodeId,
    readonly: customMode,
    mark: markOf(node),
    testKind,
    sidecar: sidecarByProtocol.get(node.protocol),
    actions,
  });
  const listRow = (node: NodeView, tabbable: boolean) => <NodeListRow key={node.id} {...rowProps(node)} tabbable={tabbable} />;
  const card = (node: NodeView, tabbable: boolean, position: number, of: number) => (
    <NodeCard
      key={node.id}
      {...rowProps(node)}
      tabbable={tabbable}
      position={position}
      of={of}
      menuOpen={openMenuId === node.id}
      selecting={selectingId === node.id}
      coreIsXray={coreIsXray}
    />
  );

  const count =
    loadError !== null
      ? "—"
      : query.trim()
        ? t("nodes.countFiltered", { shown: visible.length, total })
        : t("nodes.count", { n: total });
  const groupOff = groupBy === "none";

  const listColumns = [
    t("nodes.favoriteToggleHint"),
    t("nodes.sortName"),
    t("nodes.groupSub"),
    "proto",
    "host",
    "port",
    t("nodes.sortLatency"),
  ];
  let body: ReactNode;
  if (loading || (firstScreen !== null && !previewing && loadError === null)) {
    body = <div className="empty">{t("common.loading")}</div>;
  } else if (loadError !== null) {
    body = (
      <div className="empty card muted nodes-load-error" role="alert">
        <p>{t("nodes.loadFailed", { error: loadError })}</p>
        <GlassButton icon="↻" onClick={() => void load()}>
          {t("common.retry")}
        </GlassButton>
      </div>
    );
  } else if (visible.length === 0) {
    body = (
      <div className="empty card muted">{rows.length === 0 ? t(customMode ? "nodes.customEmpty" : "nodes.empty") : "—"}</div>
    );
  } else if (viewMode === "list") {
    body = (
      <div className="card table-wrap">
        <div className="node-list" role="grid" aria-label={t("nodes.title")}>
          {/* Named in so many words as the rows are; the hearts' column has no title drawn, only read. */}
          <div className="node-list-head" role="row" aria-label={listColumns.join(", ")}>
            {listColumns.map((name, i) => (
              <span key={name} role="columnheader" aria-label={name}>
                {i === 0 ? <span className="visually-hidden">{name}</span> : name}
              </span>
            ))}
          </div>
          <VirtualItems items={items} prefix={prefix} virtual={virtual}>
            {({ containerRef, shown, topPad, bottomPad }) => {
              // Tab stops at one row: the one focused last while it is drawn,
              // else the current node's, else the first drawn.
              const keys = shown.map(itemKey);
              const tabKey = keys.includes(focusKey ?? "") ? focusKey : keys.includes(currentNodeId ?? "") ? currentNodeId : keys[0];
              return (
                <div ref={containerRef} role="rowgroup" onKeyDown={onListKey} onFocus={onListFocus}>
                  {topPad > 0 && <div className="node-virtual-spacer" aria-hidden="true" style={{ height: topPad }} />}
                  {shown.map((item, i) =>
                    item.kind === "head"
                      ? groupHeader(item.group, false, keys[i] === tabKey)
                      : item.kind === "node"
                        ? listRow(item.node, keys[i] === tabKey)
                        : null,
                  )}
                  {bottomPad > 0 && <div className="node-virtual-spacer" aria-hidden="true" style={{ height: bottomPad }} />}
                </div>
              );
            }}
          </VirtualItems>
        </div>
      </div>
    );
  } else {
    body = (
      <VirtualItems items={items} prefix={prefix} virtual={virtual}>
        {({ containerRef, shown, topPad, bottomPad }) => {
          // Tab stops at one card or header, chosen as in the list.
          const keys = shown.flatMap((item) => (item.kind === "cards" ? item.nodes.map((n) => n.id) : [itemKey(item)]));
          const tabKey = keys.includes(focusKey ?? "") ? focusKey : keys.includes(currentNodeId ?? "") ? currentNodeId : keys[0];
          return (
            <div className={virtual ? "node-grid-window" : undefined} ref={containerRef}>
              {topPad > 0 && <div aria-hidden="true" style={{ height: topPad }} />}
              <div
                className={`node-grid${virtual ? " node-grid-virtual" : ""}`}
                role="list"
                aria-label={t("nodes.title")}
                style={{ gridTemplateColumns: `repeat(${gridColumns}, minmax(0, 1fr))` }}
                onKeyDown={onGridKey}
                onFocus={onListFocus}
              >
                {shown.map((item) =>
                  item.kind === "head"
                    ? groupHeader(item.group, true, itemKey(item) === tabKey)
                    : item.kind === "cards"
                      ? item.nodes.map((node, i) => card(node, node.id === tabKey, item.first + i + 1, item.of))
                      : null,
                )}
              </div>
              {bottomPad > 0 && <div aria-hidden="true" style={{ height: bottomPad }} />}
            </div>
          );
        }}
      </VirtualItems>
    );
  }

  return (
    <div className="page nodes-page">
      {customMode && (
        <div className="banner" role="status">
          {t("nodes.customReadOnly")}
        </div>
      )}
      <PageHeader
        title={t("nodes.title")}
        desc={
          <>
            {t("nodes.desc")} · <span className="mono">{count}</span>
          </>
        }
        actions={
          <div className="nodes-toolbar">
            <FilterInput type="search" placeholder={t("nodes.search")} value={query} onText={setQuery} />
            <SegmentedControl
              ariaLabel="sort"
              value={sortMode}
              onChange={setSortMode}
              options={[
                { value: "default", label: t("nodes.sortDefault") },
                { value: "name", label: t("nodes.sortName") },
                { value: "latency", label: t("nodes.sortLatency") },
              ]}
            />
            {/* Busy with its batch, the button keeps focus: aria-disabled, not disabled. */}
            <GlassButton
              icon="◉"
              className={`nodes-test-real${batchRunning ? " is-busy" : ""}`}
              aria-disabled={batchRunning || undefined}
              disabled={!batchRunning && (visible.length === 0 || coreIsXray)}
              title={t(coreIsXray ? "nodes.realLatencyXrayUnsupported" : "nodes.testRealLatencyHint")}
              onClick={() => void testAll("real")}
            >
              {batchRunning && testKind === "real" ? t("nodes.testing") : t("nodes.testRealLatency")}
            </GlassButton>
            {!customMode && (
              <GlassButton
                icon="∿"
                className={`nodes-test-ping${batchRunning ? " is-busy" : ""}`}
                aria-disabled={batchRunning || undefined}
                disabled={!batchRunning && visible.length === 0}
                title={t("nodes.pingTestHint")}
                onClick={() => void testAll("ping")}
              >
                {batchRunning && testKind === "ping" ? t("nodes.pinging") : t("nodes.pingTest")}
              </GlassButton>
            )}
            <div className="nodes-view-segs">
              <GlassSwitch
                checked={favoritesOnly}
                onChange={setFavoritesOnly}
                label={`♥ ${t("nodes.favoritesOnly")}`}
                title={t("nodes.favoritesOnlyHint")}
              />
              <SegmentedControl
                ariaLabel={t("nodes.groupBy")}
                value={groupBy}
                onChange={changeGroupBy}
                options={[
                  { value: "none", label: t("nodes.groupDefault") },
                  { value: "sub", label: t("nodes.groupSub") },
                  { value: "proto", label: t("nodes.groupProto") },
                  { value: "country", label: t("nodes.groupCountry") },
                ]}
              />
              <span className="node-group-fold" role="group" aria-label={t("nodes.groupBy")}>
                <button
                  type="button"
                  className="node-group-fold-label minus"
                  title={t("nodes.collapseAll")}
                  aria-label={t("nodes.collapseAll")}
                  disabled={groupOff}
                  onClick={() => setCollapsed(new Set(groups.map((g) => g.key)))}
                >
                  −
                </button>
                <button
                  type="button"
                  className="node-group-fold-label plus"
                  title={t("nodes.expandAll")}
                  aria-label={t("nodes.expandAll")}
                  disabled={groupOff}
                  onClick={() => setCollapsed(new Set())}
                >
                  +
                </button>
              </span>
              <SegmentedControl
                ariaLabel={t("nodes.viewAria")}
                value={viewMode}
                onChange={setViewMode}
                options={[
                  { value: "list", label: t("nodes.viewList") },
                  { value: "grid", label: t("nodes.viewGrid") },
                ]}
              />
            </div>
          </div>
        }
      />
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
      {manualSwitchWait && (
        <div className="banner busy" role="status">
          <Spinner /> {t("nodes.switchingManual")}
        </div>
      )}
      {body}
      {detailNode && <NodeDetailDialog node={detailNode} onClose={() => setDetailNode(null)} />}
      {editNode && (
        <NodeEditDialog
          node={editNode}
          onClose={() => setEditNode(null)}
          onSaved={() => {
            setEditNode(null);
            void load();
          }}
        />
      )}
    </div>
  );
}
