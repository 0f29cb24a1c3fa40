// A stand-in for the program's bridge, for browser tests before (and beside)
// the real program: serves the built UI, answers a few commands with plausible
// data, refuses unknown ones with an error text, speaks the events socket and
// the result channels, and emulates the window operations.
//
// It prints one line, as the headless program does:
//   http://127.0.0.1:<port>/#secret=<secret>
//
// Usage: node e2e/fake-bridge.mjs [--dist <dir>] [--port <n>]

import { randomBytes, timingSafeEqual } from "node:crypto";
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
// "--only a,b" keeps just those commands, as an early program would have them.
const only = option("--only", "");
const secret = randomBytes(32).toString("hex");

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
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

// ---- Events ---------------------------------------------------------------

const sockets = new Set();
const broadcast = (message) => {
  const text = JSON.stringify(message);
  for (const socket of sockets) if (socket.authed) socket.send(text);
};
const emit = (event, payload) => broadcast({ event, payload });

// ---- Commands -------------------------------------------------------------

const snake = (key) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const patchKeyMap = { glowColor: "glow_color" };

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function transition(next) {
  Object.assign(status, next);
  emit("core-status-changed", { running: status.running, core_state: status.core_state });
  return { ...status };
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
      settings[patchKeyMap[key] ?? snake(key)] = value;
    }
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
    return { ...settings };
  },
  set_ui_mode_pref: () => null,
  peek_pending_import_urls: () => [...pendingUrls],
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
  list_all_nodes: () => nodes,
  list_nodes_page: (a) => ({ nodes: nodes.slice(a.offset ?? 0, (a.offset ?? 0) + (a.limit ?? 200)), total: nodes.length, offset: a.offset ?? 0 }),
  list_subscriptions: () => subscriptions,
  test_nodes_latency: async (a) => {
    const ids = Array.isArray(a.ids) ? a.ids : nodes.map((node) => node.id);
    const results = ids.map((id, index) => ({ id, name: nodes.find((n) => n.id === id)?.name ?? id, latency_ms: 50 + index * 10, method: "real" }));
    // Channel messages may overtake each other; the page puts them in order.
    results.forEach((message, index) => broadcast({ channel: a.onResult, index, message }));
    await sleep(20);
    broadcast({ channel: a.onResult, end: results.length });
    return { results, tested: results.length, ok: results.length, failed: 0, method: "real" };
  },
};

if (only) {
  const keep = new Set(only.split(","));
  for (const name of Object.keys(commands)) if (!keep.has(name)) delete commands[name];
}

const windowOps = {
  is_maximized: () => false,
  current_monitor: () => null,
  set_size: (a) => (windowCalls.push(["set_size", a.size]), null),
  set_min_size: (a) => (windowCalls.push(["set_min_size", a.size]), null),
  set_max_size: (a) => (windowCalls.push(["set_max_size", a.size]), null),
  set_resizable: (a) => (windowCalls.push(["set_resizable", a.resizable]), null),
  app_version: () => "1.0.47",
  open_url: () => null,
  open_file_dialog: () => null,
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

function send(res, code, body, type = "application/json; charset=utf-8") {
  res.writeHead(code, { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" });
  res.end(body);
}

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
    if (size > 1 << 20) throw "request too large";
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : {};
}

async function serveFile(res, path) {
  let key = path.replace(/\/$/, "");
  if (!key) key = "/index.html";
  const candidates = [key, `${key}.html`, `${key}/index.html`, "/index.html"];
  for (const candidate of candidates) {
    const file = normalize(join(distDir, candidate));
    if (!file.startsWith(distDir + sep)) continue;
    try {
      const data = await readFile(file);
      res.writeHead(200, {
        "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": CSP,
        "X-Content-Type-Options": "nosniff",
        "Cache-Control": "no-store",
      });
      res.end(data);
      return;
    } catch {
      /* next candidate */
    }
  }
  send(res, 404, JSON.stringify("not found"));
}

const server = createServer(async (req, res) => {
  if (req.headers.host !== hostHeader) return send(res, 403, JSON.stringify("forbidden host"));
  if (req.headers.origin && req.headers.origin !== origin) return send(res, 403, JSON.stringify("forbidden origin"));
  const url = new URL(req.url ?? "/", origin);
  if (req.method === "GET") return serveFile(res, decodeURIComponent(url.pathname));
  if (req.method !== "POST") return send(res, 405, JSON.stringify("method not allowed"));
  if (!authorised(req)) return send(res, 401, JSON.stringify("unauthorised"));

  const [, kind, name] = url.pathname.split("/");
  const table = kind === "invoke" ? commands : kind === "window" ? windowOps : kind === "__test" ? testOps : null;
  if (!table) return send(res, 404, JSON.stringify("not found"));
  try {
    const body = await readBody(req);
    const handler = table[decodeURIComponent(name ?? "")];
    if (!handler) return send(res, 404, JSON.stringify(`command ${name} not found`));
    const result = await handler(body);
    send(res, 200, JSON.stringify(result ?? null));
  } catch (error) {
    send(res, 400, JSON.stringify(typeof error === "string" ? error : String(error?.message ?? error)));
  }
});

const upgrades = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url ?? "/", origin);
  const badOrigin = req.headers.origin && req.headers.origin !== origin;
  if (url.pathname !== "/events" || req.headers.host !== hostHeader || badOrigin) {
    socket.destroy();
    return;
  }
  upgrades.handleUpgrade(req, socket, head, (ws) => {
    ws.authed = false;
    const deadline = setTimeout(() => ws.close(), 5000);
    ws.on("message", (data) => {
      if (ws.authed) return;
      let message = null;
      try {
        message = JSON.parse(String(data));
      } catch {
        /* refused below */
      }
      if (message?.auth !== secret) {
        ws.close();
        return;
      }
      clearTimeout(deadline);
      ws.authed = true;
      sockets.add(ws);
      ws.send(JSON.stringify({ auth: "ok" }));
    });
    ws.on("close", () => {
      clearTimeout(deadline);
      sockets.delete(ws);
    });
  });
});

server.listen(requestedPort, "127.0.0.1", () => {
  const { port } = server.address();
  origin = `http://127.0.0.1:${port}`;
  hostHeader = `127.0.0.1:${port}`;
  process.stdout.write(`${origin}/#secret=${secret}\n`);
});

const stop = () => {
  for (const ws of upgrades.clients) ws.terminate();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
