// Nodes, node pools and proxy chains.

import { lastKept } from "./bridge";
import { call, callKept } from "./client";
import type {
  ChainHop,
  ManualNodeDraft,
  NodeListPage,
  NodePool,
  NodeView,
  PoolMode,
  ProxyChain,
  ProxyNode,
} from "./types";

export function listAllNodes(): Promise<NodeView[]> {
  return call<NodeView[]>("list_all_nodes");
}

/**
 * The same list for a page that reloads it often (on every search or sort
 * change): read in a worker, and while the store gives the same answer the
 * same array comes back. It is shared: read it, never change it in place.
 */
export function listAllNodesShared(): Promise<readonly NodeView[]> {
  return callKept<NodeView[]>("list_all_nodes");
}

/**
 * The whole list as the last `listAllNodesShared` answer had it, if one came
 * (another page may have asked): a page can show it at once while it asks
 * again. Shared and read-only too.
 */
export function lastListedNodes(): readonly NodeView[] | undefined {
  return lastKept<NodeView[]>("list_all_nodes");
}

export interface NodePageQuery {
  query?: string | null;
  sortMode?: string | null;
  offset?: number;
  limit?: number;
}

export function listNodesPage({ query = null, sortMode = null, offset = 0, limit = 200 }: NodePageQuery = {}) {
  return call<NodeListPage>("list_nodes_page", { query, sortMode, offset, limit });
}

export function listNodeIds(query: string = "", sortMode: string | null = null): Promise<string[]> {
  return call<string[]>("list_node_ids", { query, sortMode });
}

export function listCustomConfigNodes(): Promise<NodeView[]> {
  return call<NodeView[]>("list_custom_config_nodes");
}

export function renameNode(id: string, name: string): Promise<ProxyNode> {
  return call<ProxyNode>("rename_node", { id, name });
}

export function getNodeDraft(id: string): Promise<ManualNodeDraft> {
  return call<ManualNodeDraft>("get_node_draft", { id });
}

export function updateNode(id: string, draft: ManualNodeDraft): Promise<ProxyNode> {
  return call<ProxyNode>("update_node", { id, draft });
}

export function toggleFavoriteNode(id: string): Promise<boolean> {
  return call<boolean>("toggle_favorite_node", { id });
}

export function listPools(): Promise<NodePool[]> {
  return call<NodePool[]>("list_pools");
}

export function createPool(name: string, mode: PoolMode): Promise<NodePool> {
  return call<NodePool>("create_pool", { name, mode });
}

export function updatePool(id: string, name: string, mode: PoolMode): Promise<NodePool> {
  return call<NodePool>("update_pool", { id, name, mode });
}

export function deletePool(id: string): Promise<null> {
  return call<null>("delete_pool", { id });
}

export function listChains(): Promise<ProxyChain[]> {
  return call<ProxyChain[]>("list_chains");
}

/** Chain id to the names of the rule sets that route through it. */
export function listChainUsage(): Promise<Record<string, string[]>> {
  return call<Record<string, string[]>>("list_chain_usage");
}

export function createChain(name: string, hops: ChainHop[]): Promise<ProxyChain> {
  return call<ProxyChain>("create_chain", { name, hops });
}

export function updateChain(id: string, name: string, hops: ChainHop[]): Promise<ProxyChain> {
  return call<ProxyChain>("update_chain", { id, name, hops });
}

export function deleteChain(id: string): Promise<null> {
  return call<null>("delete_chain", { id });
}
