import {
  Background,
  BackgroundVariant,
  Controls,
  Handle,
  MarkerType,
  Position,
  ReactFlow,
  ReactFlowProvider,
  applyEdgeChanges,
  applyNodeChanges,
  useNodesInitialized,
  useReactFlow,
  type Connection,
  type DefaultEdgeOptions,
  type Edge,
  type EdgeChange,
  type Node,
  type NodeChange,
  type NodeProps,
  type XYPosition,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from "react";
import { errorText } from "../../../api/client";
import { createChain, updateChain } from "../../../api/nodes";
import type { ChainHop, NodePool, NodeView, ProxyChain } from "../../../api/types";
import { Dialog } from "../../../components/Dialog";
import { ErrorDialog } from "../../../components/ErrorDialog";
import { Field } from "../../../components/Field";
import { GlassButton } from "../../../components/GlassButton";
import { SegmentedControl } from "../../../components/SegmentedControl";
import { useI18n } from "../../../i18n/LocaleProvider";
import { PoolGlyph } from "./ChainParts";
import {
  HOP_SPACING,
  MAX_NAME,
  canConnect,
  edgeId,
  hopCardData,
  hopItemId,
  keywordSummary,
  linearHopPath,
  proposedName,
  tidyPosition,
  type HopCardData,
} from "./chainModel";
import { NamedInput } from "../../../components/NamedInput";

type HopData = { hop: ChainHop; card: HopCardData; index?: number; total?: number };
type HopNode = Node<HopData, "hop">;

const HOP_BOX = { width: 260, height: 100, margin: 48 };
const DROP_OFFSET = { x: 95, y: 30 };
const CLICK_DISTANCE = 5;
const FIT = { padding: 0.3, duration: 250, maxZoom: 1.1 };
const EDGE_DEFAULTS: DefaultEdgeOptions = {
  animated: true,
  markerEnd: { type: MarkerType.ArrowClosed, strokeWidth: 2 },
};
const DELETE_KEYS = ["Backspace", "Delete"];

function makeEdge(source: string, target: string): Edge {
  return { id: edgeId(source, target), source, target, ...EDGE_DEFAULTS };
}

const HopCard = memo(function HopCard({ data }: NodeProps<HopNode>) {
  const { t } = useI18n();
  const { card, index, total } = data;
  const known = index !== undefined && total !== undefined && total >= 2;
  const place = known && index === 1 ? "entry" : known && index === total ? "exit" : "";
  const classes = ["chain-hop-node", card.kind === "pool" ? "pool-card" : "node-card", card.stale ? "stale" : "", place]
    .filter(Boolean)
    .join(" ");
  let sub: ReactNode;
  if (card.stale) sub = t("rules.nodeStale");
  else if (card.kind === "pool") {
    const filter =
      card.mode === "keyword"
        ? keywordSummary(card.include ?? [], card.exclude ?? []) || t("chain.poolKeywordAll")
        : t("chain.poolModeExplicit");
    sub = `${filter} · ${t("chain.poolMembers", { n: card.memberCount ?? 0 })}`;
  } else {
    sub = (
      <>
        {(card.protocol ?? "").toUpperCase()}
        {typeof card.latency === "number" && card.latency > 0 && (
          <>
            {" "}
            <span className="chain-hop-latency">{card.latency} ms</span>
          </>
        )}
      </>
    );
  }
  return (
    <div className={classes} data-hop-label={card.label}>
      <Handle type="target" position={Position.Left} isConnectableStart={false} />
      <div className="chain-hop-head">
        {card.kind === "pool" && <PoolGlyph className="chain-hop-glyph" />}
        <span className="chain-hop-name" title={card.label}>
          {card.label}
        </span>
        {index !== undefined && (
          <span
            className="chain-hop-badge"
            title={place === "entry" ? t("chain.entryHop") : place === "exit" ? t("chain.exitHop") : undefined}
          >
            {index}
          </span>
        )}
      </div>
      {card.kind === "pool" && !card.stale && (card.memberDots?.length ?? 0) > 0 && (
        <div className="chain-hop-members">
          {card.memberDots!.map((present, i) => (
            <span key={i} className={`chain-hop-dot${present ? "" : " miss"}`} />
          ))}
          {(card.overflow ?? 0) > 0 && <span className="chain-hop-overflow">+{card.overflow}</span>}
        </div>
      )}
      <div className="chain-hop-sub">{sub}</div>
      <Handle type="source" position={Position.Right} isConnectableEnd={false} />
    </div>
  );
});

const NODE_TYPES = { hop: HopCard };

interface Candidate {
  hop: ChainHop;
  label: string;
  pool: boolean;
}

interface SidebarDrag extends Candidate {
  x: number;
  y: number;
  startX: number;
  startY: number;
}

interface EditorProps {
  chain: ProxyChain | null;
  nodes: ReadonlyArray<NodeView>;
  pools: ReadonlyArray<NodePool>;
  nodeMap: ReadonlyMap<string, NodeView>;
  poolMap: ReadonlyMap<string, NodePool>;
  busy: boolean;
  onSubmit: (items: HopNode[], edges: Edge[]) => void;
  onClose: () => void;
  onProposeName?: (name: string) => void;
}

function initialGraph(
  chain: ProxyChain | null,
  nodes: ReadonlyArray<NodeView>,
  nodeMap: ReadonlyMap<string, NodeView>,
  poolMap: ReadonlyMap<string, NodePool>,
): { items: HopNode[]; edges: Edge[] } {
  const items: HopNode[] = [];
  const edges: Edge[] = [];
  for (const hop of chain?.hops ?? []) {
    const id = hopItemId(hop);
    // A node or pool is one item; a chain naming one twice keeps its first place.
    if (items.some((item) => item.id === id)) continue;
    const previous = items[items.length - 1];
    items.push({
      id,
      type: "hop",
      position: tidyPosition(items.length),
      data: { hop, card: hopCardData(hop, nodes, nodeMap, poolMap) },
    });
    if (previous) edges.push(makeEdge(previous.id, id));
  }
  return { items, edges };
}

/** The sidebar of candidates and the canvas on which hops are joined into one path. */
function ChainGraphEditor({ chain, nodes, pools, nodeMap, poolMap, busy, onSubmit, onClose, onProposeName }: EditorProps) {
  const { t } = useI18n();
  const flow = useReactFlow<HopNode, Edge>();
  const measured = useNodesInitialized();
  const [initial] = useState(() => initialGraph(chain, nodes, nodeMap, poolMap));
  const [items, setItems] = useState<HopNode[]>(initial.items);
  const [edges, setEdges] = useState<Edge[]>(initial.edges);
  const [kind, setKind] = useState<"node" | "pool">("node");
  const [search, setSearch] = useState("");
  const [drag, setDrag] = useState<SidebarDrag | null>(null);
  const canvas = useRef<HTMLDivElement | null>(null);
  const fitted = useRef(false);

  const path = useMemo(
    () => linearHopPath(items.map((item) => ({ id: item.id, hop: item.data.hop, item })), edges),
    [items, edges],
  );
  const pathKey = path === null ? null : path.map((step) => step.id).join("|");

  // Number the hops of the path; only items whose numbers change are replaced.
  useEffect(() => {
    const order = new Map((path ?? []).map((step, at) => [step.id, at + 1]));
    const total = path?.length;
    setItems((current) => {
      let changed = false;
      const next = current.map((item) => {
        const index = order.get(item.id);
        const wanted = index === undefined ? undefined : total;
        if (item.data.index === index && item.data.total === wanted) return item;
        changed = true;
        return { ...item, data: { ...item.data, index, total: wanted } };
      });
      return changed ? next : current;
    });
    if (path !== null && onProposeName) onProposeName(proposedName(path.map((step) => step.item.data.card.label)));
    // Runs when the path itself changes, not on every move of an item.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathKey]);

  // An existing chain is fitted into view once the canvas and its items have sizes.
  useEffect(() => {
    if (fitted.current || initial.items.length === 0) return;
    const element = canvas.current;
    if (!element) return;
    const tryFit = () => {
      if (fitted.current || !measured) return;
      const { width, height } = element.getBoundingClientRect();
      if (width < 2 || height < 2) return;
      fitted.current = true;
      void flow.fitView(FIT);
    };
    tryFit();
    if (fitted.current || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(tryFit);
    observer.observe(element);
    return () => observer.disconnect();
  }, [measured, flow, initial.items.length]);

  const itemIds = useMemo(() => new Set(items.map((item) => item.id)), [items]);

  const onNodesChange = useCallback((changes: NodeChange<HopNode>[]) => setItems((current) => applyNodeChanges(changes, current)), []);
  const onEdgesChange = useCallback((changes: EdgeChange[]) => setEdges((current) => applyEdgeChanges(changes, current)), []);
  const isValidConnection = useCallback(
    (connection: Connection | Edge) => canConnect(itemIds, edges, connection.source, connection.target),
    [itemIds, edges],
  );
  const onConnect = useCallback(
    (connection: Connection) => {
      if (!canConnect(itemIds, edges, connection.source, connection.target)) return;
      setEdges((current) => [...current, makeEdge(connection.source, connection.target)]);
    },
    [itemIds, edges],
  );

  const selectOne = (id: string) => {
    setItems((current) => current.map((item) => (item.selected === (item.id === id) ? item : { ...item, selected: item.id === id })));
    setEdges((current) => current.map((edge) => (edge.selected ? { ...edge, selected: false } : edge)));
  };

  const bringIntoView = (position: XYPosition) => {
    const element = canvas.current;
    if (!element) return;
    const { x, y, zoom } = flow.getViewport();
    const rect = element.getBoundingClientRect();
    const left = -x / zoom;
    const top = -y / zoom;
    const inside =
      position.x - HOP_BOX.margin >= left &&
      position.y - HOP_BOX.margin >= top &&
      position.x + HOP_BOX.width + HOP_BOX.margin <= left + rect.width / zoom &&
      position.y + HOP_BOX.height + HOP_BOX.margin <= top + rect.height / zoom;
    if (inside) return;
    void flow.setCenter(position.x + HOP_BOX.width / 2, position.y + HOP_BOX.height / 2, { zoom, duration: 250 });
  };

  const newItem = (hop: ChainHop, position: XYPosition, selected: boolean): HopNode => ({
    id: hopItemId(hop),
    type: "hop",
    position,
    selected,
    data: { hop, card: hopCardData(hop, nodes, nodeMap, poolMap) },
  });

  /** A hop already on the canvas is selected and brought into view instead of added again. */
  const focusExisting = (id: string): boolean => {
    const existing = items.find((item) => item.id === id);
    if (!existing) return false;
    selectOne(id);
    bringIntoView(existing.position);
    return true;
  };

  const append = (hop: ChainHop) => {
    const id = hopItemId(hop);
    if (focusExisting(id)) return;
    const last = path && path.length > 0 ? path[path.length - 1].item : null;
    let position: XYPosition;
    if (last) position = { x: last.position.x + HOP_SPACING, y: last.position.y };
    else if (items.length > 0) position = { x: Math.max(...items.map((item) => item.position.x)) + HOP_SPACING, y: 60 };
    else if (canvas.current) {
      const rect = canvas.current.getBoundingClientRect();
      position = flow.screenToFlowPosition({ x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 });
    } else position = { x: 60, y: 60 };
    setItems((current) => [...current.map((item) => (item.selected ? { ...item, selected: false } : item)), newItem(hop, position, true)]);
    setEdges((current) => {
      const cleared = current.map((edge) => (edge.selected ? { ...edge, selected: false } : edge));
      if (!last || cleared.some((edge) => edge.source === last.id && edge.target === id)) return cleared;
      return [...cleared, makeEdge(last.id, id)];
    });
    bringIntoView(position);
  };

  const drop = (hop: ChainHop, screen: XYPosition) => {
    if (focusExisting(hopItemId(hop))) return;
    const { zoom } = flow.getViewport();
    const at = flow.screenToFlowPosition(screen);
    setItems((current) => [...current, newItem(hop, { x: at.x - DROP_OFFSET.x / zoom, y: at.y - DROP_OFFSET.y / zoom }, false)]);
  };

  const tidy = () => {
    const order = path ? path.map((step) => step.item) : [...items].sort((a, b) => a.position.x - b.position.x || a.position.y - b.position.y);
    const place = new Map(order.map((item, at) => [item.id, tidyPosition(at)]));
    setItems((current) => current.map((item) => ({ ...item, position: place.get(item.id) ?? item.position })));
    requestAnimationFrame(() => void flow.fitView(FIT));
  };

  const removeSelected = () => {
    const removed = new Set(items.filter((item) => item.selected).map((item) => item.id));
    setItems((current) => current.filter((item) => !item.selected));
    setEdges((current) => current.filter((edge) => !edge.selected && !removed.has(edge.source) && !removed.has(edge.target)));
  };

  // The sidebar drag follows the pointer over the whole document; its end
  // reads the newest append and drop through this ref.
  const finish = useRef({ append, drop });
  finish.current = { append, drop };
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    const move = (event: PointerEvent) => setDrag((current) => (current ? { ...current, x: event.clientX, y: event.clientY } : current));
    const up = (event: PointerEvent) => {
      const current = dragRef.current;
      setDrag(null);
      if (!current) return;
      const distance = Math.hypot(event.clientX - current.startX, event.clientY - current.startY);
      if (distance < CLICK_DISTANCE) finish.current.append(current.hop);
      else {
        const under = document.elementFromPoint(event.clientX, event.clientY);
        if (under && canvas.current?.contains(under)) finish.current.drop(current.hop, { x: event.clientX, y: event.clientY });
      }
    };
    const cancel = () => setDrag(null);
    // Escape ends the drag only; seen first, so the dialog stays open.
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      cancel();
    };
    document.addEventListener("pointermove", move);
    document.addEventListener("pointerup", up);
    document.addEventListener("pointercancel", cancel);
    window.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("pointermove", move);
      document.removeEventListener("pointerup", up);
      document.removeEventListener("pointercancel", cancel);
      window.removeEventListener("keydown", key, true);
    };
  }, [dragging]);

  const startDrag = (candidate: Candidate) => (event: ReactPointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    setDrag({ ...candidate, x: event.clientX, y: event.clientY, startX: event.clientX, startY: event.clientY });
  };

  const needle = search.trim().toLowerCase();
  const all: Candidate[] =
    kind === "node"
      ? nodes.map((node) => ({ hop: { kind: "node", node_id: node.id }, label: node.name, pool: false }))
      : pools.map((pool) => ({ hop: { kind: "pool", pool_id: pool.id }, label: pool.name, pool: true }));
  const candidates = needle === "" ? all : all.filter((candidate) => candidate.label.toLowerCase().includes(needle));

  let status: { text: string; className: string };
  if (path === null) status = { text: t("chain.graphInvalid"), className: "bad" };
  else if (items.length === 0) status = { text: t("chain.graphEmpty"), className: "" };
  else status = { text: t("chain.graphValid", { n: path.length }), className: "ok" };

  return (
    <>
      <div className="modal-body">
        <div className="chain-editor-body">
          <div className="muted chain-editor-hint" title={t("chain.editorHint")}>
            {t("chain.editorHint")}
          </div>
          <div className="chain-editor-layout">
            <div className="chain-editor-sidebar">
              <SegmentedControl
                ariaLabel={t("chain.candidateKind")}
                value={kind}
                onChange={setKind}
                options={[
                  { value: "node", label: t("rules.pickNode") },
                  { value: "pool", label: t("chain.pool") },
                ]}
              />
              <NamedInput
                className="search chain-candidate-search"
                value={search}
                placeholder={kind === "node" ? t("rules.pickNodePh") : t("chain.searchPoolPh")}
                onChange={(event) => setSearch(event.target.value)}
              />
              <div className="chain-candidate-list">
                {candidates.map((candidate) => (
                  <button
                    key={hopItemId(candidate.hop)}
                    type="button"
                    className="chain-candidate-item"
                    title={t("chain.dragHint")}
                    onPointerDown={startDrag(candidate)}
                    onKeyDown={(event) => {
                      if (event.key === "Enter" || event.key === " ") {
                        event.preventDefault();
                        append(candidate.hop);
                      }
                    }}
                  >
                    {candidate.pool && <PoolGlyph className="chain-candidate-glyph" />}
                    {candidate.label}
                  </button>
                ))}
                {all.length === 0 && <div className="muted">{kind === "node" ? t("rules.noNodes") : t("chain.noPools")}</div>}
                {all.length > 0 && candidates.length === 0 && <div className="muted">{t("chain.noMatch")}</div>}
              </div>
              <div className="chain-editor-sidebar-actions">
                <GlassButton onClick={removeSelected}>{t("chain.removeSelected")}</GlassButton>
                <GlassButton onClick={tidy}>{t("chain.tidyLayout")}</GlassButton>
              </div>
            </div>
            <div className="chain-editor-canvas-col">
              <div ref={canvas} className="chain-editor-canvas">
                <ReactFlow<HopNode, Edge>
                  nodes={items}
                  edges={edges}
                  nodeTypes={NODE_TYPES}
                  onNodesChange={onNodesChange}
                  onEdgesChange={onEdgesChange}
                  onConnect={onConnect}
                  isValidConnection={isValidConnection}
                  defaultEdgeOptions={EDGE_DEFAULTS}
                  defaultViewport={{ x: 0, y: 0, zoom: 1 }}
                  minZoom={0.2}
                  maxZoom={2}
                  panOnScroll
                  zoomOnScroll={false}
                  deleteKeyCode={DELETE_KEYS}
                  proOptions={{ hideAttribution: true }}
                >
                  <Background variant={BackgroundVariant.Dots} gap={20} />
                  <Controls showInteractive={false} />
                </ReactFlow>
              </div>
              <div className={`chain-graph-status ${status.className}`} role="status">
                {status.text}
              </div>
            </div>
          </div>
        </div>
      </div>
      <div className="modal-footer">
        <GlassButton onClick={onClose}>{t("common.cancel")}</GlassButton>
        <GlassButton variant="primary" disabled={busy} onClick={() => onSubmit(items, edges)}>
          {t("common.save")}
        </GlassButton>
      </div>
      {drag && (
        <div className="chain-drag-ghost" style={{ left: drag.x, top: drag.y }}>
          {drag.pool && <PoolGlyph className="chain-drag-glyph" />}
          {drag.label}
        </div>
      )}
    </>
  );
}

/** Creates or edits one proxy chain, drawn as a path of hops on a canvas. */
export default function ChainEditorDialog({
  chain,
  nodes,
  pools,
  onClose,
  onSaved,
}: {
  chain: ProxyChain | null;
  nodes: ReadonlyArray<NodeView>;
  pools: ReadonlyArray<NodePool>;
  onClose: () => void;
  onSaved: () => void;
}) {
  const { t } = useI18n();
  const [name, setName] = useState(chain?.name ?? "");
  const [nameTyped, setNameTyped] = useState(chain !== null);
  const [nameInvalid, setNameInvalid] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement | null>(null);
  const nodeMap = useMemo(() => new Map(nodes.map((node) => [node.id, node])), [nodes]);
  const poolMap = useMemo(() => new Map(pools.map((pool) => [pool.id, pool])), [pools]);
  const typed = useRef(nameTyped);
  typed.current = nameTyped;

  const propose = useCallback((proposal: string) => {
    if (!typed.current) setName(proposal);
  }, []);

  const typeName = (text: string) => {
    setName(text);
    setNameTyped(text.trim() !== "");
    if (text.trim() !== "") setNameInvalid(false);
  };

  const submit = async (items: HopNode[], edges: Edge[]) => {
    if (busy) return;
    const trimmed = name.trim();
    if (trimmed === "") {
      setNameInvalid(true);
      nameField.current?.focus();
      nameField.current?.select();
      return;
    }
    const path = linearHopPath(items.map((item) => ({ id: item.id, hop: item.data.hop })), edges);
    if (path === null) {
      setError(t("chain.needLinearChain"));
      return;
    }
    if (path.length < 2) {
      setError(t("chain.needAtLeastTwoHops"));
      return;
    }
    const hops = path.map((step) => step.hop);
    setBusy(true);
    setError(null);
    try {
      if (chain) await updateChain(chain.id, trimmed, hops);
      else await createChain(trimmed, hops);
      onSaved();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Dialog
        className="chain-editor-modal"
        title={t(chain ? "chain.editChain" : "chain.newChain")}
        onClose={onClose}
        initialFocus={nameField}
      >
        <Field className={`field chain-editor-name-field${nameInvalid ? " field-invalid" : ""}`} label={t("chain.chainName")}>
          {(id) => (
            <>
              <input
                id={id}
                ref={nameField}
                value={name}
                maxLength={MAX_NAME}
                placeholder={t("chain.chainNamePh")}
                aria-invalid={nameInvalid}
                aria-describedby={nameInvalid ? `${id}-invalid` : undefined}
                onChange={(event) => typeName(event.target.value)}
              />
              {nameInvalid && (
                <span id={`${id}-invalid`} className="field-invalid-msg">
                  {t("chain.needChainName")}
                </span>
              )}
            </>
          )}
        </Field>
        <ReactFlowProvider>
          <ChainGraphEditor
            chain={chain}
            nodes={nodes}
            pools={pools}
            nodeMap={nodeMap}
            poolMap={poolMap}
            busy={busy}
            onSubmit={submit}
            onClose={onClose}
            onProposeName={chain ? undefined : propose}
          />
        </ReactFlowProvider>
      </Dialog>
      {error !== null && <ErrorDialog message={error} onClose={() => setError(null)} />}
    </>
  );
}
