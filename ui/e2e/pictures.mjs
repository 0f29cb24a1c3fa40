// The README's pictures: the real program (BREVANTO_BIN, headless, the
// stand-in core in its bin folder, a small store of made-up nodes) shown in
// headless Chromium, each main view in the light and the dark theme, written
// as PNG files into the folder named by the first argument.
//
//   BREVANTO_BIN=<program> BREVANTO_STAND_IN_CORE=<stand-in-core> node e2e/pictures.mjs <folder>
//
// `make screenshots` builds what this needs and runs it (scripts/screenshots).

import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { resolve } from "node:path";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const out = process.argv[2];
const bin = realProgramPath();
const standIn = standInCorePath(bin);
if (!out || !bin || !standIn) {
  process.stderr.write(
    "usage: BREVANTO_BIN=<program> [BREVANTO_STAND_IN_CORE=<stand-in core>] node e2e/pictures.mjs <folder>\n" +
      (bin && !standIn ? `no stand-in core beside ${bin}: name it in BREVANTO_STAND_IN_CORE\n` : ""),
  );
  process.exit(2);
}

// Made-up servers under example.com: the pictures show no real address.
const NODES = [
  ["home", "Hong Kong 01", 48],
  ["home", "Hong Kong 02", 61],
  ["home", "Tokyo 01", 83],
  ["home", "Tokyo 02", 97],
  ["home", "Singapore 01", 112],
  ["home", "Frankfurt 01", 236],
  ["home", "Seattle 01", 164],
  ["home", "Los Angeles 01", 171],
  ["work", "Office gateway", 22],
  ["work", "Office backup", 35],
];

function storeText(probeUrl) {
  const nodes = NODES.map(([subscription, name, latency], i) =>
    trojanNode({
      subscription,
      id: `${(i + 1).toString(16).padStart(2, "0")}${"0".repeat(30)}`,
      name,
      server: `${name.toLowerCase().replace(/ /g, "-")}.example.com`,
      port: 443,
      password: `password-${i}`,
      latency_ms: latency,
      latency_at: Math.floor(Date.now() / 1000) - 60,
    }),
  );
  const count = (id) => NODES.filter(([s]) => s === id).length;
  const store = JSON.parse(
    providerStoreText(
      [
        { ...providerSubscription("home", count("home")), name: "Home provider", last_update: Math.floor(Date.now() / 1000) - 3600 },
        { ...providerSubscription("work", count("work"), false), name: "Work", last_update: Math.floor(Date.now() / 1000) - 7200 },
      ],
      nodes,
    ),
  );
  store.settings.current_node_id = nodes[0].id;
  store.settings.probe_url = probeUrl;
  return JSON.stringify(store);
}

const VIEWS = [
  { name: "overview", tab: 0, ready: ".topnav-status-text" },
  { name: "nodes", tab: 1, ready: ".nodes-page .node-list-row" },
  { name: "profiles", tab: 2, ready: ".config-page" },
  { name: "settings", tab: 5, ready: ".settings-page" },
];

const THEMES = [
  { name: "light", button: 0, attribute: "day" },
  { name: "dark", button: 1, attribute: "aerospace" },
];

// What the latency tests fetch through the stand-in core, which relays to
// this machine only: answered after a delay a real server might take.
const probeTarget = createServer((_request, response) => {
  setTimeout(() => {
    response.statusCode = 204;
    response.end();
  }, 45);
});
await new Promise((done) => probeTarget.listen(0, "127.0.0.1", done));
const probeUrl = `http://127.0.0.1:${probeTarget.address().port}/generate_204`;

mkdirSync(out, { recursive: true });
const session = await startSession("pictures", { storeText: storeText(probeUrl), standInCores: standIn });
const { program, page, driver } = session;
const written = [];
try {
  // A profile of pasted links beside the subscriptions.
  const links = ["Laptop relay", "Home server"].map(
    (name) => `trojan://password@${name.toLowerCase().replace(/ /g, "-")}.example.com:443#${encodeURIComponent(name)}`,
  );
  await program.call("add_subscription_text", { name: "Pasted links", content: links.join("\n") });
  // A running core, as a user sees the program most of the time.
  await program.call("start_proxy", { enableSystemProxy: false });
  await program.waitForAnswer("get_proxy_status", (status) => status?.running === true, STEP_MS);
  await driver.open(program.url);
  for (const theme of THEMES) {
    await driver.click(page.locator(".topnav-theme-btn").nth(theme.button));
    await page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme.attribute);
    for (const view of VIEWS) {
      await driver.goToTab(view.tab);
      await page.waitForFunction(() => !document.querySelector("[aria-busy='true'].page-fallback"));
      await page.waitForSelector(view.ready, { timeout: STEP_MS });
      await driver.closeErrors();
      await page.mouse.move(1, 1); // no hover on what the last click left under the pointer
      await driver.settle(500);
      await driver.animationsDone(1500);
      const path = resolve(out, `${view.name}-${theme.name}.png`);
      await page.screenshot({ path });
      written.push(path);
    }
  }
} finally {
  await endSession(session);
  probeTarget.close();
}
for (const path of written) process.stdout.write(`${path}\n`);
