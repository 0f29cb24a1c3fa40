// The simple mode against the real program (BREVANTO_BIN) with the stand-in
// core in its `bin` folder, in a 420 × 720 window: the servers page over 450
// nodes (load more, order, node choice, a deep link added with its user
// agent), the home view starting and stopping the core, the connections of a
// tunnel through the mixed port, and the settings page; each page pictured in
// both themes. Screenshots land in e2e/screenshots/simple/.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { freePort, realProgramPath, settingsWhen, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";
import { openTunnel } from "./tunnel.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const real = Boolean(bin) && Boolean(standIn);

const NODE_COUNT = 450;
const AGENT = "simple-mode-test/1.0";
let program;
let browser;
let page;
let driver;
let server;
let serverPort = 0;
const agentsSeen = [];
const tunnels = [];


const nodeId = (i) => `${i.toString(16).padStart(16, "0")}${"f".repeat(16)}`;

/** Two enabled subscriptions share the nodes; every third node has a stored latency. */
function storeText(mixed, api) {
  const nodes = [];
  for (let i = 0; i < NODE_COUNT; i += 1) {
    nodes.push({
      subscription_id: i < 300 ? "sub-home" : "sub-work",
      id: nodeId(i),
      name: `${["HK", "JP", "US"][i % 3]} ${String(i).padStart(3, "0")}`,
      protocol: "trojan",
      server: "127.0.0.1",
      port: 1443,
      config: { protocol: "trojan", password: `pw${i}` },
      ...(i % 3 === 0 ? { latency_ms: 40 + ((i * 37) % 400), latency_at: 1_700_000_000 } : {}),
    });
  }
  const sub = (id, name, count) => ({
    id,
    name,
    source: { kind: "url", url: `https://${id}.example.com/sub` },
    last_update: 1_700_000_000,
    node_count: count,
    enabled: true,
    auto_update: false,
  });
  return JSON.stringify({
    schema_version: 12,
    subscriptions: [sub("sub-home", "Home", 300), sub("sub-work", "Work", 150)],
    nodes,
    settings: { mixed_port: mixed, api_port: api, locale: "en", mix_mode: true, current_node_id: nodeId(0) },
  });
}

const invoke = (command, args = {}) => program.call(command, args);

const tabs = () => page.locator(".simple-topnav .topnav-item");

async function openTab(index, selector) {
  await driver.click(tabs().nth(index));
  await page.waitForSelector(selector, { timeout: STEP_MS });
}

const loadMore = () => page.locator(".simple-load-more");

before(async () => {
  if (!real) return;
  server = createServer((req, res) => {
    if (req.url === "/sub") {
      agentsSeen.push(req.headers["user-agent"] ?? "");
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(Buffer.from("trojan://secret@127.0.0.1:1443#Added%20node\n").toString("base64"));
      return;
    }
    res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": 4096 });
    res.end(Buffer.alloc(4096, 120));
  });
  // The tunnel's connection stays open until the test ends: it is the active connection the pages show.
  server.keepAliveTimeout = 0;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverPort = server.address().port;
  const mixed = await freePort();
  ({ program, browser, page, driver } = await startSession("simple", { storeText: storeText(mixed, await freePort()), standInCores: standIn }));
  program.mixedPort = mixed;
  await page.setViewportSize({ width: 420, height: 720 });
  await driver.openInMode(program.url, "simple");
  await page.waitForSelector(".simple-shell .simple-connect", { timeout: STEP_MS });
});

after(async () => {
  for (const socket of tunnels) socket.destroy();
  await endSession({ program, browser });
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

describe("the simple mode (the program)", { timeout: 240_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("the home view shows the stopped core with the enabled subscriptions", async () => {
    await page.waitForSelector(".simple-dash-hero.is-stopped", { timeout: STEP_MS });
    await page.waitForFunction(() => document.querySelector(".simple-hero-subs .shs-count") !== null, null, { timeout: STEP_MS });
    assert.match(await page.locator(".simple-hero-subs").innerText(), /^Home · Work\s+450 nodes$/);
    assert.equal(await page.locator(".dash-kicker").innerText(), "STOPPED");
    await driver.shot("connect-stopped-day");
    // The smallest simple window still shows the mark, the copy and the capture row.
    await page.setViewportSize({ width: 320, height: 480 });
    await driver.shot("connect-smallest-day");
    const capture = await page.locator(".simple-hero-capture").boundingBox();
    assert.ok(capture && capture.y + capture.height <= 480 && capture.x >= 0 && capture.x + capture.width <= 320, JSON.stringify(capture));
    await page.setViewportSize({ width: 420, height: 720 });
  });

  test("the servers page loads 200 nodes at a time, keeps its order and chooses a node", async () => {
    await driver.click(page.locator(".simple-hero-subs"));
    await page.waitForSelector(".simple-servers .simple-node-item", { timeout: STEP_MS });
    assert.equal(await page.locator(".simple-servers .page-desc .mono").innerText(), "450 nodes");
    assert.equal(await loadMore().innerText(), "Load more (200/450)");
    await driver.click(loadMore());
    await page.waitForFunction(() => document.querySelector(".simple-load-more")?.textContent === "Load more (400/450)", null, { timeout: STEP_MS });
    assert.equal(await page.locator(".simple-node-list.virtualized").count(), 1);
    await driver.click(loadMore());
    await loadMore().waitFor({ state: "detached", timeout: STEP_MS });

    // By name: the page reloads from the first page and remembers the order.
    await driver.click(page.locator(".simple-sort-row .glass-seg-btn", { hasText: "Name" }));
    await page.waitForFunction(() => document.querySelector(".simple-node-item-name")?.textContent === "HK 000" &&
      document.querySelector(".simple-load-more")?.textContent === "Load more (200/450)", null, { timeout: STEP_MS });
    assert.equal(await page.evaluate(() => localStorage.getItem("simple.nodes.sortMode")), "name");
    const second = page.locator(".simple-node-item").nth(1);
    const secondName = await second.locator(".simple-node-item-name").innerText();
    await driver.click(second);
    await page.waitForFunction((name) => document.querySelector(".simple-node-item.active .simple-node-item-name")?.textContent === name, secondName, { timeout: STEP_MS });
    assert.equal((await invoke("get_settings")).current_node_id, nodeId(3));
    assert.equal(secondName, "HK 003");
    await driver.shot("servers-day");
  });

  test("a deep link opens the add dialog here, and the profile keeps its user agent", async () => {
    const url = `http://127.0.0.1:${serverPort}/sub`;
    await program.openLink(`clash://install-config?url=${encodeURIComponent(url)}&name=Linked`);
    const dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    await dialog.locator(".config-add-agent").fill(AGENT);
    await driver.shot("servers-link-day");
    await driver.click(dialog.locator(".modal-footer .glass-btn").last());
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    const added = (await invoke("list_subscriptions")).find((sub) => sub.name === "Linked");
    assert.ok(added, "the linked profile is stored");
    const detail = await invoke("get_subscription", { id: added.id });
    assert.equal(detail.user_agent, AGENT);
    assert.ok(agentsSeen.includes(AGENT), `the fetch sent ${JSON.stringify(agentsSeen)}`);
    // The page clears the pending link without waiting for it.
    await program.waitForAnswer("peek_pending_import_urls", (urls) => urls === null, STEP_MS);
  });

  test("the home view starts the core, shows its traffic and opens the connections", async () => {
    await openTab(0, ".simple-connect");
    await driver.click(page.locator(".simple-orbit-btn"));
    await page.waitForSelector(".simple-dash-hero.is-live", { timeout: STEP_MS });
    await page.waitForFunction(() => /^RUNNING\s*·\s*\d{2,}:\d{2}:\d{2}$/.test(document.querySelector(".dash-kicker")?.innerText ?? ""), null, { timeout: STEP_MS });
    assert.equal(await page.locator(".dash-hero-title").innerText(), "HK 003");
    assert.equal((await invoke("get_proxy_status")).running, true);

    const tunnel = await openTunnel(program.mixedPort, "127.0.0.1", serverPort, tunnels);
    tunnel.write(`GET /bulk HTTP/1.1\r\nHost: 127.0.0.1:${serverPort}\r\n\r\n`);
    await page.waitForFunction(() => /[1-9]\d* conns/.test(document.querySelector(".sht-meta")?.textContent ?? ""), null, { timeout: STEP_MS });
    await driver.shot("connect-live-day");

    await driver.click(page.locator(".simple-hero-traffic"));
    await page.waitForSelector(".simple-traffic .simple-conn-item", { timeout: STEP_MS });
    assert.match(await page.locator(".simple-traffic .page-desc .mono").innerText(), /^active [1-9]/);
    assert.match(await page.locator(".simple-conn-host").first().innerText(), /127\.0\.0\.1/);
    await driver.shot("traffic-day");
    await page.locator(".simple-search").fill("no-such-host");
    await page.waitForSelector(".simple-traffic .empty", { timeout: STEP_MS });
    await page.locator(".simple-search").fill("");
  });

  test("the settings page saves its switches and turns the theme dark", async () => {
    await openTab(3, ".simple-settings .glass-switch");
    await driver.shot("settings-day");
    const closeToTray = page.getByRole("switch", { name: "Close to tray" });
    assert.equal(await closeToTray.getAttribute("aria-checked"), "true");
    await driver.click(closeToTray);
    await settingsWhen(program, (settings) => settings.close_to_tray === false, STEP_MS);

    await driver.click(page.locator(".simple-settings .glass-seg-btn", { hasText: "Dark" }));
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "aerospace", null, { timeout: STEP_MS });
    await driver.shot("settings-dark");
  });

  test("every simple page in the dark theme, and the core stopped from the home view", async () => {
    await openTab(1, ".simple-servers .simple-node-item");
    await driver.shot("servers-dark");
    await openTab(2, ".simple-traffic .simple-conn-item");
    await driver.shot("traffic-dark");
    await openTab(0, ".simple-dash-hero.is-live");
    await driver.shot("connect-live-dark");
    // The home visual chosen in the settings is the one the home view draws.
    await openTab(3, ".simple-settings .glass-switch");
    await driver.click(page.locator(".simple-settings .glass-seg-btn", { hasText: "Classic" }));
    await openTab(0, '.simple-dash-hero.is-live .orbit.simple-orbit[data-hero-style="classic"]');
    await driver.shot("connect-live-classic-dark");
    await driver.click(page.locator(".simple-orbit-btn"));
    await page.waitForSelector(".simple-dash-hero.is-stopped", { timeout: STEP_MS });
    assert.equal((await invoke("get_proxy_status")).running, false);
    await page.waitForSelector(".simple-hero-subs .shs-count", { timeout: STEP_MS });
    await driver.shot("connect-stopped-dark");
  });
});
