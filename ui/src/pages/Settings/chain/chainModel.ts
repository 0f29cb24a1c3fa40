// The rules of the chain tab and the chain editor that need no page: pool
// membership by keywords, the labels of hops, and the one shape a drawn chain
// may have (a single straight path).

import type { ChainHop, NodePool, NodeView, PoolMode, ProxyChain } from "../../../api/types";
import { splitTokens } from "../rules/rulePayload";

export { splitTokens };

/** Whether a node name belongs to a keyword pool: one include keyword (or none given) and no exclude keyword. */
export function matchesPoolKeywords(name: string, include: ReadonlyArray<string>, exclude: ReadonlyArray<string>): boolean {
  const lower = name.toLowerCase();
  if (include.length > 0 && !include.some((keyword) => lower.includes(keyword.toLowerCase()))) return false;
  return !exclude.some((keyword) => lower.includes(keyword.toLowerCase()));
}

/** "+HK −IPLC": include keywords with a plus, exclude keywords with a minus sign. */
export function keywordSummary(include: ReadonlyArray<string>, exclude: ReadonlyArray<string>): string {
  return [...include.map((k) => `+${k}`), ...exclude.map((k) => `\u2212${k}`)].join(" ");
}

export function keywordMembers(mode: PoolMode, nodes: ReadonlyArray<NodeView>): NodeView[] {
  if (mode.mode !== "keyword") return [];
  return nodes.filter((node) => matchesPoolKeywords(node.name, mode.include, mode.exclude));
}

export function poolMemberCount(pool: NodePool, nodes: ReadonlyArray<NodeView>): number {
  return pool.mode.mode === "explicit" ? pool.mode.node_ids.length : keywordMembers(pool.mode, nodes).length;
}

/** Per pool id, how many chain hops name it (twice in one chain counts twice). */
export function poolHopCounts(chains: ReadonlyArray<ProxyChain>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const chain of chains) {
    for (const hop of chain.hops) {
      if (hop.kind === "pool") counts.set(hop.pool_id, (counts.get(hop.pool_id) ?? 0) + 1);
    }
  }
  return counts;
}

/** Rows from half the list on (rounded up) open their menu upwards. */
export function menuOpensUp(index: number, length: number): boolean {
  return index >= Math.ceil(length / 2);
}

export interface HopLabel {
  label: string;
  pool: boolean;
  stale: boolean;
}

/** A hop's name, or its bare id marked stale when its node or pool is gone. */
export function hopLabel(
  hop: ChainHop,
  nodes: ReadonlyMap<string, NodeView>,
  pools: ReadonlyMap<string, NodePool>,
): HopLabel {
  if (hop.kind === "node") {
    const node = nodes.get(hop.node_id);
    return { label: node ? node.name : hop.node_id, pool: false, stale: !node };
  }
  const pool = pools.get(hop.pool_id);
  return { label: pool ? pool.name : hop.pool_id, pool: true, stale: !pool };
}

export const MEMBER_DOTS = 12;

export interface HopCardData {
  kind: "node" | "pool";
  label: string;
  stale: boolean;
  protocol?: string;
  latency?: number | null;
  mode?: "explicit" | "keyword";
  memberCount?: number;
  /** One per shown member: whether that node still exists. */
  memberDots?: boolean[];
  overflow?: number;
  include?: string[];
  exclude?: string[];
}

/** What a hop's card on the canvas shows. */
export function hopCardData(
  hop: ChainHop,
  nodes: ReadonlyArray<NodeView>,
  nodeMap: ReadonlyMap<string, NodeView>,
  poolMap: ReadonlyMap<string, NodePool>,
): HopCardData {
  if (hop.kind === "node") {
    const node = nodeMap.get(hop.node_id);
    if (!node) return { kind: "node", label: hop.node_id, stale: true };
    return { kind: "node", label: node.name, stale: false, protocol: node.protocol, latency: node.latency_ms ?? null };
  }
  const pool = poolMap.get(hop.pool_id);
  if (!pool) return { kind: "pool", label: hop.pool_id, stale: true };
  if (pool.mode.mode === "explicit") {
    const ids = pool.mode.node_ids;
    return {
      kind: "pool",
      label: pool.name,
      stale: false,
      mode: "explicit",
      memberCount: ids.length,
      memberDots: ids.slice(0, MEMBER_DOTS).map((id) => nodeMap.has(id)),
      overflow: Math.max(0, ids.length - MEMBER_DOTS),
    };
  }
  const members = keywordMembers(pool.mode, nodes);
  return {
    kind: "pool",
    label: pool.name,
    stale: false,
    mode: "keyword",
    memberCount: members.length,
    memberDots: members.slice(0, MEMBER_DOTS).map(() => true),
    overflow: Math.max(0, members.length - MEMBER_DOTS),
    include: pool.mode.include,
    exclude: pool.mode.exclude,
  };
}

/** The canvas item id of a hop: one item per node or pool. */
export function hopItemId(hop: ChainHop): string {
  return hop.kind === "node" ? `node:${hop.node_id}` : `pool:${hop.pool_id}`;
}

export interface GraphItem {
  id: string;
  hop: ChainHop;
}

export interface GraphEdge {
  source: string;
  target: string;
}

export function edgeId(source: string, target: string): string {
  return `${source}->${target}`;
}

/**
 * The items in path order when they form one straight path (every item
 * visited, no branch, no join, no cycle); the empty list for no items; null
 * otherwise. Edges naming a missing item are ignored.
 */
export function linearHopPath<I extends GraphItem>(items: ReadonlyArray<I>, edges: ReadonlyArray<GraphEdge>): I[] | null {
  if (items.length === 0) return [];
  const byId = new Map(items.map((item) => [item.id, item]));
  const next = new Map<string, string>();
  const incoming = new Map<string, number>();
  for (const edge of edges) {
    if (!byId.has(edge.source) || !byId.has(edge.target)) continue;
    if (next.has(edge.source)) return null;
    next.set(edge.source, edge.target);
    const count = (incoming.get(edge.target) ?? 0) + 1;
    if (count > 1) return null;
    incoming.set(edge.target, count);
  }
  const entries = items.filter((item) => !incoming.has(item.id));
  if (entries.length !== 1) return null;
  const path: I[] = [];
  const seen = new Set<string>();
  let at: string | undefined = entries[0].id;
  while (at !== undefined) {
    if (seen.has(at)) return null;
    seen.add(at);
    path.push(byId.get(at)!);
    at = next.get(at);
  }
  return path.length === items.length ? path : null;
}

/**
 * Whether an edge from `source` to `target` may be drawn: both exist and
 * differ, the edge is new, neither end already has another edge on that
 * side, and it closes no cycle.
 */
export function canConnect(
  itemIds: ReadonlySet<string>,
  edges: ReadonlyArray<GraphEdge>,
  source: string | null | undefined,
  target: string | null | undefined,
): boolean {
  if (!source || !target || source === target) return false;
  if (!itemIds.has(source) || !itemIds.has(target)) return false;
  for (const edge of edges) {
    if (edge.source === source && edge.target === target) return false;
    if (edge.source === source) return false;
    if (edge.target === target) return false;
  }
  const next = new Map(edges.map((edge) => [edge.source, edge.target]));
  const seen = new Set<string>();
  let at: string | undefined = target;
  while (at !== undefined && !seen.has(at)) {
    if (at === source) return false;
    seen.add(at);
    at = next.get(at);
  }
  return true;
}

export const HOP_SPACING = 320;
export const HOP_ORIGIN = { x: 40, y: 60 };
export const MAX_NAME = 64;

/** Where "Tidy layout" and a new chain put hop `index`. */
export function tidyPosition(index: number): { x: number; y: number } {
  return { x: HOP_ORIGIN.x + index * HOP_SPACING, y: HOP_ORIGIN.y };
}

/** The name a new chain proposes for its path: the labels joined by arrows, cut to 64 characters. */
export function proposedName(labels: ReadonlyArray<string>): string {
  return [...labels.join(" → ")].slice(0, MAX_NAME).join("");
}

export type PoolFormProblem = "needPoolName" | "needPoolNodes";

export interface PoolForm {
  name: string;
  mode: "explicit" | "keyword";
  nodeIds: ReadonlyArray<string>;
  include: string;
  exclude: string;
}

/** The pool record a form sends, or the first problem that stops it. */
export function poolFromForm(form: PoolForm): { name: string; mode: PoolMode } | PoolFormProblem {
  const name = form.name.trim();
  if (name === "") return "needPoolName";
  if (form.mode === "explicit") {
    if (form.nodeIds.length === 0) return "needPoolNodes";
    return { name, mode: { mode: "explicit", node_ids: [...form.nodeIds] } };
  }
  return { name, mode: { mode: "keyword", include: splitTokens(form.include), exclude: splitTokens(form.exclude) } };
}
