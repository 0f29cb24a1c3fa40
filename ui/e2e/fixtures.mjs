// Stores the browser tests start the real program with.

/** A URL subscription "Provider <ID>" holding `nodeCount` nodes. */
export function providerSubscription(id, nodeCount, enabled = true) {
  return {
    id,
    name: `Provider ${id.toUpperCase()}`,
    source: { kind: "url", url: `https://${id}.example.com/sub` },
    last_update: 1_700_000_000,
    node_count: nodeCount,
    enabled,
  };
}

/** A stored trojan node of a subscription; `extra` adds fields such as a stored latency. */
export function trojanNode({ subscription, id, name, server, port, password, ...extra }) {
  return {
    subscription_id: subscription,
    id,
    name,
    protocol: "trojan",
    server,
    port,
    config: { protocol: "trojan", password },
    ...extra,
  };
}

/** The store text of these subscriptions and nodes, on the default ports, with English texts. */
export function providerStoreText(subscriptions, nodes) {
  return JSON.stringify({
    schema_version: 12,
    subscriptions,
    nodes,
    settings: { mixed_port: 2080, api_port: 19090, locale: "en" },
  });
}

/**
 * A store with the "home" subscription and its one trojan node, HK 01, on the
 * given settings; `moreSubscriptions` follow home (they bring no nodes).
 */
export function oneNodeStore(settings, moreSubscriptions = []) {
  return {
    subscriptions: [
      { id: "sub-home", name: "home", source: { kind: "url", url: "https://sub.example.com/home" }, last_update: 1650000000, node_count: 1, enabled: true, auto_update: false },
      ...moreSubscriptions,
    ],
    nodes: [
      {
        subscription_id: "sub-home",
        id: "11111111111111111111111111111111",
        name: "HK 01",
        protocol: "trojan",
        server: "127.0.0.1",
        port: 1443,
        config: { protocol: "trojan", password: "hk-secret" },
      },
    ],
    settings,
  };
}
