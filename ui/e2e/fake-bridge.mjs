// A stand-in for the program's bridge, for UI development and for browser
// tests that need data the program cannot give yet. It speaks the program's
// wire protocol (src/bridge/protocol.hpp) exactly: the same paths, checks,
// statuses and error texts, the socket's ready message, result channels
// addressed to one socket, and the window operations as the headless program
// emulates them. It answers a few commands with plausible data and refuses
// the others as the program refuses an unknown command.
//
// It prints one line, as the headless program does:
//   http://127.0.0.1:<port>/#secret=<secret>
//
// Usage: node e2e/fake-bridge.mjs [--dist <dir>] [--port <n>] [--state <file>] [--only a,b]
//   --state keeps the settings in that file, so that they outlive a restart.
//   --only keeps just the named commands, as an early program would have them.

import { createHash, randomBytes, timingSafeEqual } from "node:crypto";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const here = fileURLToPath(new URL(".", import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? args[at + 1] : fallback;
};
const distDir = resolve(option("--dist", join(here, "..", "dist")));
const requestedPort = Number(option("--port", "0"));
const stateFile = option("--state", "");
const only = option("--only", "");
const secret = randomBytes(32).toString("hex");

const MAX_BODY_BYTES = 32 << 20;
const AUTH_TIMEOUT_MS = 5000;
const WS_MAX_MESSAGE_BYTES = 64 * 1024;
const POLICY_ERROR = 1008;

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".map": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".gif": "image/gif",
  ".webp": "image/webp",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".wasm": "application/wasm",
  ".txt": "text/plain; charset=utf-8",
};

// ---- Program state --------------------------------------------------------

const settings = {
  locale: "zh",
  theme: "day",
  accent: "green",
  glow_color: "accent",
  hero_style: "smiley",
  glass_frost: true,
  mixed_port: 2080,
  api_port: 19090,
  close_to_tray: true,
  launch_at_login: false,
  silent_start: false,
  auto_start_proxy: false,
  core_type: "singbox",
  runtime_source: "generated",
};

if (stateFile) {
  try {
    Object.assign(settings, JSON.parse(readFileSync(stateFile, "utf8")).settings ?? {});
  } catch {
    /* no saved state yet: the defaults above */
  }
}

function saveState() {
  if (!stateFile) return;
  writeFileSync(`${stateFile}.tmp`, JSON.stringify({ settings }, null, 2));
  renameSync(`${stateFile}.tmp`, stateFile);
}

const status = {
  running: false,
  core_state: "stopped",
  capture_mode: "off",
  outbound_mode: "rule",
  mixed_port: 2080,
  core_type: "singbox",
  error: null,
  upload_speed: 0,
  download_speed: 0,
  connections: 0,
};

const subscriptions = [
  { id: "sub-7f3a9c21", name: "Airport <b>One</b>", source_kind: "url", enabled: true, node_count: 3, format: "clash_yaml", skipped_count: 1 },
  { id: "sub-1d2e3f4a", name: "Local links", source_kind: "text", enabled: true, node_count: 1, format: "uri_list", skipped_count: 0 },
];

const nodes = [
  { id: "n1", name: "🇭🇰 Hong Kong 01", protocol: "vless", server: "hk1.example.net", port: 443, udp: true, tls: { enabled: true, server_name: "hk1.example.net", reality_public_key: "abc" }, transport: { type: "ws" }, latency_ms: 86, subscription_id: "sub-7f3a9c21", subscription_name: "Airport <b>One</b>" },
  { id: "n2", name: "🇯🇵 Tokyo 02", protocol: "trojan", server: "jp2.example.net", port: 443, udp: true, tls: { enabled: true }, transport: { type: "tcp" }, latency_ms: 241, subscription_id: "sub-7f3a9c21", subscription_name: "Airport <b>One</b>" },
  { id: "n3", name: "<img src=x onerror=alert(1)> US 03", protocol: "shadowsocks", server: "us3.example.net", port: 8388, udp: false, subscription_id: "sub-7f3a9c21", subscription_name: "Airport <b>One</b>" },
  { id: "n4", name: "Home relay", protocol: "hysteria2", server: "203.0.113.9", port: 8443, udp: true, tls: { enabled: true, insecure: true }, subscription_id: "sub-1d2e3f4a", subscription_name: "Local links" },
];

const logs = [];
let logId = 0;
const log = (level, target, message) => logs.push({ id: ++logId, ts_ms: Date.now(), level, target, message });
log("info", "app", "Brevanto started");
log("warn", "storage", "store.json: recovered 1 item");

let pendingUrls = [];
const windowCalls = [];

// ---- Sockets and events ---------------------------------------------------

/** Authenticated sockets by the id their ready message gave them. */
const sockets = new Map();
let nextSocket = 1;

const send = (ws, text) => {
  if (ws.readyState === ws.OPEN) ws.send(text);
};

const emit = (event, payload) => {
  const text = JSON.stringify({ event, payload: payload ?? null });
  for (const ws of sockets.values()) send(ws, text);
};

// ---- Commands -------------------------------------------------------------

const snake = (key) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function transition(next) {
  Object.assign(status, next);
  emit("core-status-changed", { running: status.running, core_state: status.core_state });
  return { ...status };
}

const CHANNEL_SHAPE = 'expected a result channel {"socket", "channel"}';

/**
 * The `onResult` argument as the program reads it: a channel on one of the
 * authenticated sockets. Its messages and its end go only to that socket.
 */
function openChannel(command, ref) {
  const fail = (why) => {
    throw `invalid args \`onResult\` for command \`${command}\`: ${why}`;
  };
  if (ref === undefined) throw `command ${command} missing required key onResult`;
  if (!ref || typeof ref !== "object" || Array.isArray(ref)) fail(CHANNEL_SHAPE);
  if (typeof ref.socket !== "string" || !Number.isSafeInteger(ref.channel) || ref.channel < 0) fail(CHANNEL_SHAPE);
  const ws = sockets.get(ref.socket);
  if (!ws) fail("unknown socket");
  let index = 0;
  let closed = false;
  return {
    send: (message) => {
      if (!closed) send(ws, JSON.stringify({ channel: ref.channel, index: index++, message }));
    },
    close: () => {
      if (!closed) send(ws, JSON.stringify({ channel: ref.channel, index: index++, end: true }));
      closed = true;
    },
  };
}

/** A command that streams: its channel is opened before it runs and closed before its reply. */
const streaming = (run) => async (a, name) => {
  const channel = openChannel(name, a.onResult);
  try {
    return await run(a, channel);
  } finally {
    channel.close();
  }
};

// Connections as the program answers them: two live rows while the core
// runs, a closed history and one failed request. Hosts come from the network,
// so one is markup that must stay text.
function connectionRecord(id, host, extra = {}) {
  return {
    id,
    destination: host ? `${host}:443` : "192.0.2.9:443",
    host,
    network: "tcp",
    conn_type: "mixed/mixed-in",
    node_tag: "node-0123456789abcdef",
    node_name: nodes[0]?.name ?? "node",
    subscription_name: subscriptions[0]?.name ?? "",
    chains: ["node-0123456789abcdef", "proxy"],
    chains_display: "node-0123456789abcdef → proxy",
    rule: "RuleSet(geosite-cn)",
    rule_payload: "geosite-cn",
    process: "firefox",
    source: "127.0.0.1:50000",
    upload: 2048,
    download: 1_572_864,
    start: "2026-12-17T04:00:00Z",
    first_seen: null,
    last_seen: null,
    closed: false,
    closed_at: null,
    ...extra,
  };
}

function connectionCommands() {
  let historyCleared = false;
  const closedAt = Date.now() - 60_000;
  const history = () =>
    historyCleared
      ? []
      : [
          connectionRecord("h1", "<img src=x onerror=alert(1)>.example", {
            first_seen: closedAt - 5000,
            last_seen: closedAt,
            closed: true,
            closed_at: closedAt,
          }),
          connectionRecord("h2", "", {
            upload: 0,
            download: 0,
            first_seen: closedAt - 800,
            last_seen: closedAt - 200,
            closed: true,
            closed_at: closedAt - 200,
          }),
        ];
  return {
    list_connection_changes: () => {
      const rows = status.running
        ? [connectionRecord("c1", "www.example.com"), connectionRecord("c2", "api.example.org", { chains: ["direct"] })]
        : [];
      return { rows, removed_ids: [], order_ids: rows.map((r) => r.id), order_revision: 1, revision: 1, unchanged: false, full: true };
    },
    list_requests: (a) => (a.afterSeq != null ? { entries: [], cursor: a.afterSeq } : { entries: history(), cursor: 2 }),
    list_request_failures: (a) =>
      a.afterSeq != null ? { entries: [], cursor: a.afterSeq } : { entries: history().filter((e) => e.upload === 0), cursor: 2 },
    clear_request_history: () => {
      historyCleared = true;
      return null;
    },
  };
}

const commands = {
  get_settings: () => ({ ...settings }),
  update_settings: (a) => {
    for (const [key, value] of Object.entries(a)) {
      if (value === null || value === undefined) continue;
      if (key === "locale") {
        const locale = String(value).trim().toLowerCase();
        if (locale === "zh" || locale === "en") settings.locale = locale;
        continue;
      }
      settings[snake(key)] = value;
    }
    saveState();
    return { ...settings };
  },
  get_proxy_status: () => ({ ...status }),
  start_proxy: async () => {
    await sleep(120);
    return transition({ running: true, core_state: "running", connections: 2 });
  },
  stop_proxy: async () => {
    await sleep(80);
    return transition({ running: false, core_state: "stopped", connections: 0 });
  },
  restart_proxy: async () => {
    await sleep(100);
    return transition({ running: true, core_state: "running" });
  },
  set_capture_mode: (a) => {
    if (!["off", "system", "tun"].includes(a.mode)) throw "capture mode must be off | system | tun";
    if (a.mode === "tun") throw "TUN 模式需要管理员权限以创建虚拟网卡";
    return transition({ capture_mode: a.mode });
  },
  set_outbound_mode: (a) => {
    if (!["rule", "global", "direct"].includes(a.mode)) throw "mode must be rule | global | direct";
    return transition({ outbound_mode: a.mode });
  },
  set_core_type: (a) => {
    settings.core_type = a.kind;
    status.core_type = a.kind;
    saveState();
    return { ...settings };
  },
  set_ui_mode_pref: () => null,
  peek_pending_import_urls: () => (pendingUrls.length ? [...pendingUrls] : null),
  clear_pending_import_urls: () => {
    pendingUrls = [];
    return null;
  },
  log_frontend_event: (a) => {
    log(typeof a.level === "string" ? a.level : "error", "webview", String(a.message ?? "").slice(0, 4000));
    return null;
  },
  list_app_logs: (a) => {
    const order = ["trace", "debug", "info", "warn", "error"];
    const min = Math.max(0, order.indexOf(a.minLevel ?? "info"));
    const entries = logs.filter((entry) => order.indexOf(entry.level) >= min).slice(-(a.limit ?? 500));
    return { entries, cursor: logId };
  },
  ...connectionCommands(),
  get_core_log_tail: (a) =>
    a.kind === "singbox"
      ? {
          path: "/home/user/.local/share/brevanto/logs/sing-box.log",
          lines: [
            "+0000 2026-12-17 04:00:00.123 INFO inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080",
            "\u001b[31m+0000 2026-12-17 04:00:01.456 ERROR outbound/vless[node-0123456789abcdef]: <b>dial</b> timeout\u001b[0m",
          ],
        }
      : { path: null, lines: [] },
  clear_core_log: () => null,
  list_all_nodes: () => nodes,
  list_nodes_page: (a) => ({ nodes: nodes.slice(a.offset ?? 0, (a.offset ?? 0) + (a.limit ?? 200)), total: nodes.length, offset: a.offset ?? 0 }),
  list_subscriptions: () => subscriptions,
  test_nodes_latency: streaming(async (a, channel) => {
    const ids = Array.isArray(a.ids) ? a.ids : nodes.map((node) => node.id);
    const results = ids.map((id, index) => ({ id, name: nodes.find((n) => n.id === id)?.name ?? id, latency_ms: 50 + index * 10, method: "real" }));
    for (const result of results) {
      channel.send(result);
      await sleep(5);
    }
    return { results, tested: results.length, ok: results.length, failed: 0, method: "real" };
  }),
};

if (only) {
  const keep = new Set(only.split(","));
  for (const name of Object.keys(commands)) if (!keep.has(name)) delete commands[name];
}

// ---- Window operations, as the headless program emulates them ----------------

const win = { size: { width: 960, height: 720 }, min: null, max: null };

class Reply {
  constructor(status, text) {
    this.status = status;
    this.text = text;
  }
}

function readSize(body, allowNull) {
  if (allowNull && body === null) return null;
  if (!body || typeof body !== "object" || Array.isArray(body)) throw new Reply(400, "invalid size: expected struct SizeArgs");
  for (const key of ["width", "height"]) {
    if (!(key in body)) throw new Reply(400, `invalid size: missing field \`${key}\``);
    if (typeof body[key] !== "number") throw new Reply(400, `invalid size: ${key} must be a number`);
  }
  const { width, height } = body;
  if (!(width > 0) || !(height > 0) || width > 100000 || height > 100000) {
    throw new Reply(400, "invalid size: width and height must be positive");
  }
  return { width, height };
}

/** Keeps the size within the limits and reports it when it differs from `before`. */
function clampAndNotify(before) {
  const size = win.size;
  if (win.min) size.width = Math.max(size.width, win.min.width);
  if (win.min) size.height = Math.max(size.height, win.min.height);
  if (win.max) size.width = Math.min(size.width, win.max.width);
  if (win.max) size.height = Math.min(size.height, win.max.height);
  if (size.width !== before.width || size.height !== before.height) emit("window:resized", physical(size));
  return null;
}

const physical = (size) => ({ width: Math.trunc(size.width), height: Math.trunc(size.height) });

const OPENABLE = /^(https?:|mailto:|tel:)/i;

const windowOps = {
  is_maximized: () => false,
  inner_size: () => physical(win.size),
  current_monitor: () => ({ name: "headless", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 }),
  set_size: (body) => {
    const size = readSize(body, false);
    windowCalls.push(["set_size", size]);
    const before = { ...win.size };
    win.size = { ...size };
    return clampAndNotify(before);
  },
  set_min_size: (body) => {
    win.min = readSize(body, true);
    windowCalls.push(["set_min_size", win.min]);
    return clampAndNotify({ ...win.size });
  },
  set_max_size: (body) => {
    win.max = readSize(body, true);
    windowCalls.push(["set_max_size", win.max]);
    return clampAndNotify({ ...win.size });
  },
  set_resizable: (body) => {
    if (typeof body?.resizable !== "boolean") throw new Reply(400, 'invalid body: expected {"resizable": bool}');
    windowCalls.push(["set_resizable", body.resizable]);
    return null;
  },
  app_version: () => "1.0.47",
  has_file_dialog: () => false,
  open_file_dialog: (body) => {
    if (!body || typeof body !== "object" || Array.isArray(body)) throw new Reply(400, "invalid body: expected an object");
    const types = { title: "string", multiple: "boolean", directory: "boolean" };
    for (const [key, value] of Object.entries(body)) {
      if (key === "filters" && Array.isArray(value)) continue;
      if (key === "filters") throw new Reply(400, "invalid filters: expected a sequence");
      if (types[key] !== typeof value) throw new Reply(400, `invalid body: unexpected \`${key}\``);
    }
    return null; // nobody to pick: cancelled
  },
  open_url: (body) => {
    if (typeof body?.url !== "string") throw new Reply(400, 'invalid body: expected {"url": text}');
    if (!OPENABLE.test(body.url)) throw new Reply(403, "url not allowed: only http, https, mailto and tel links open");
    return null;
  },
};

// Test controls, reachable with the secret only: let a test push an event or a pending link.
const testOps = {
  emit: (a) => (emit(a.event, a.payload), null),
  pending: (a) => ((pendingUrls = [...a.urls]), null),
  window_calls: () => windowCalls,
};

// ---- HTTP -----------------------------------------------------------------

let origin = "";
let hostHeader = "";
let contentSecurityPolicy = "";

const COMMON_HEADERS = { "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff", "Referrer-Policy": "no-referrer" };

function reply(res, code, body, type = "application/json", extra = {}) {
  res.writeHead(code, { "Content-Type": type, ...COMMON_HEADERS, ...extra });
  res.end(body);
}

const jsonError = (res, code, text) => reply(res, code, JSON.stringify(text));

function authorised(req) {
  const given = Buffer.from(String(req.headers.authorization ?? ""));
  const wanted = Buffer.from(`Bearer ${secret}`);
  return given.length === wanted.length && timingSafeEqual(given, wanted);
}

async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) return null;
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString("utf8");
}

// The policy the program sends with the page: its own origin only, the page's
// inline scripts by hash.
function policyFor(port) {
  let hashes = "";
  try {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    for (const [, attributes, body] of html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)) {
      if (/[\s]src=/.test(attributes)) continue;
      hashes += ` 'sha256-${createHash("sha256").update(body).digest("base64")}'`;
    }
  } catch {
    /* no page built: nothing to hash */
  }
  return (
    `default-src 'self'; script-src 'self'${hashes}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; ` +
    `font-src 'self' data:; connect-src 'self' ws://127.0.0.1:${port}; worker-src 'self' blob:; object-src 'none'; ` +
    "base-uri 'self'; form-action 'self'; frame-ancestors 'none'"
  );
}

function percentDecode(text) {
  return text.replace(/%([0-9a-fA-F]{2})/g, (_match, hex) => String.fromCharCode(parseInt(hex, 16)));
}

/** A file's path, or a route of the page (which yields index.html). */
async function serveFile(res, target) {
  let path = Buffer.from(percentDecode(target.split(/[?#]/)[0]), "latin1").toString("utf8");
  if (path.endsWith("/")) path = path.slice(0, -1);
  if (!path || path === "/") path = "index.html";
  if (!path.startsWith("/")) path = `/${path}`;
  for (const key of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
    const file = normalize(join(distDir, key));
    if (!file.startsWith(distDir + sep)) continue;
    let data;
    try {
      data = await readFile(file);
    } catch {
      continue;
    }
    const type = MIME[extname(file)] ?? "application/octet-stream";
    const extra = type.startsWith("text/html") ? { "Content-Security-Policy": contentSecurityPolicy, "X-Frame-Options": "DENY" } : {};
    return reply(res, 200, data, type, extra);
  }
  reply(res, 404, "not found", "text/plain; charset=utf-8");
}

/** The checks every request passes first; the text of the refusal, or null. */
function refusal(req) {
  if (req.headers.host !== hostHeader) return "forbidden host";
  if (req.headers.origin !== undefined && req.headers.origin !== origin) return "forbidden origin";
  return null;
}

// Commands are looked up before their arguments are read; window operations
// read their body first, as the program does.
async function call(res, table, name, req, unknown) {
  const text = await readBody(req);
  if (text === null) return jsonError(res, 413, "request body too large");
  const isCommand = table === commands;
  const handler = Object.hasOwn(table, name) ? table[name] : null;
  if (!handler && isCommand) return jsonError(res, 404, unknown(name));
  let body;
  try {
    body = JSON.parse(text || "{}");
  } catch (error) {
    return jsonError(res, 400, isCommand ? `invalid args for command \`${name}\`: ${error.message}` : `invalid body: ${error.message}`);
  }
  if (!handler) return jsonError(res, 404, unknown(name));
  try {
    const result = await handler(body, name);
    reply(res, 200, JSON.stringify(result ?? null));
  } catch (error) {
    if (error instanceof Reply) return jsonError(res, error.status, error.text);
    jsonError(res, 400, typeof error === "string" ? error : String(error?.message ?? error));
  }
}

const server = createServer(async (req, res) => {
  const refused = refusal(req);
  if (refused) return jsonError(res, 403, refused);
  const target = req.url ?? "/";
  const path = target.split("?")[0];
  if (path === "/events") return jsonError(res, 400, "expected a WebSocket upgrade");
  for (const [prefix, table, unknown] of [
    ["/invoke/", commands, (name) => `command ${name} not found`],
    ["/window/", windowOps, (name) => `unknown window operation ${name}`],
    ["/__test/", testOps, (name) => `unknown test operation ${name}`],
  ]) {
    if (!path.startsWith(prefix)) continue;
    if (req.method !== "POST") return jsonError(res, 405, "use POST");
    if (!authorised(req)) return jsonError(res, 401, "missing or wrong secret");
    return call(res, table, path.slice(prefix.length), req, unknown);
  }
  if (req.method !== "GET") return jsonError(res, 405, "method not allowed");
  return serveFile(res, target);
});

const upgrades = new WebSocketServer({ noServer: true, maxPayload: WS_MAX_MESSAGE_BYTES });
server.on("upgrade", (req, socket, head) => {
  const refused = refusal(req) ?? ((req.url ?? "/").split("?")[0] === "/events" ? null : "not found");
  if (refused) {
    const body = JSON.stringify(refused);
    const code = refused === "not found" ? "404 Not Found" : "403 Forbidden";
    socket.end(`HTTP/1.1 ${code}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    return;
  }
  upgrades.handleUpgrade(req, socket, head, (ws) => {
    let id = "";
    const deadline = setTimeout(() => ws.close(POLICY_ERROR), AUTH_TIMEOUT_MS);
    ws.on("message", (data, isBinary) => {
      // The page sends nothing after its secret.
      if (id) return;
      let message = null;
      try {
        message = isBinary ? null : JSON.parse(String(data));
      } catch {
        /* refused below */
      }
      const given = message && typeof message === "object" && !Array.isArray(message) ? message : {};
      const keys = Object.keys(given);
      const wanted = Buffer.from(secret);
      const offered = Buffer.from(typeof given.auth === "string" ? given.auth : "");
      if (keys.length !== 1 || offered.length !== wanted.length || !timingSafeEqual(offered, wanted)) {
        ws.close(POLICY_ERROR);
        return;
      }
      clearTimeout(deadline);
      id = `s${nextSocket++}`;
      sockets.set(id, ws);
      ws.send(JSON.stringify({ ready: true, socket: id }));
    });
    ws.on("close", () => {
      clearTimeout(deadline);
      if (id) sockets.delete(id);
    });
  });
});

server.listen(requestedPort, "127.0.0.1", () => {
  const { port } = server.address();
  origin = `http://127.0.0.1:${port}`;
  hostHeader = `127.0.0.1:${port}`;
  contentSecurityPolicy = policyFor(port);
  process.stdout.write(`${origin}/#secret=${secret}\n`);
});

const stop = () => {
  for (const ws of upgrades.clients) ws.terminate();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
