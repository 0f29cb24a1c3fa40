// The pages that watch a running core, against the real program
// (BREVANTO_BIN) with the stand-in core in its `bin` folder: the Dashboard's
// status, speed and activity, the Traffic page's live, closed and failed rows
// from connections this test sends through the mixed port, and the Logs
// page's application and core lines. Screenshots land in
// e2e/screenshots/traffic/.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { axeFaults } from "./axe.mjs";
import { STEP_MS } from "./browser.mjs";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";
import { openTunnel } from "./tunnel.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const real = Boolean(bin) && Boolean(standIn);

const BODY_BYTES = 256 * 1024;
let program;
let browser;
let page;
let driver;
let server;
let serverPort = 0;
const tunnels = [];

// The test's servers listen on loopback, which the LAN rules send direct:
// without them the connections go the way the page is checked for, through
// the node.
function storeText(mixed, api) {
  return JSON.stringify(oneNodeStore({ mixed_port: mixed, api_port: api, bypass_lan: false }));
}

/** One keep-alive GET through an open tunnel; resolves once the whole body came. */
function fetchThrough(socket, path) {
  return new Promise((resolve) => {
    let got = 0;
    const onData = (chunk) => {
      got += chunk.length;
      if (got >= BODY_BYTES) {
        socket.off("data", onData);
        resolve(got);
      }
    };
    socket.on("data", onData);
    socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${serverPort}\r\n\r\n`);
  });
}

const invoke = (command, args = {}) => program.invoke(command, args);

async function goTo(shortcut, selector) {
  await page.keyboard.press(`Control+${shortcut}`);
  await page.waitForSelector(selector, { timeout: STEP_MS });
}

before(async () => {
  if (!real) return;
  server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": BODY_BYTES });
    res.end(Buffer.alloc(BODY_BYTES, 120));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverPort = server.address().port;
  const mixed = await freePort();
  const api = await freePort();
  ({ program, browser, page, driver } = await startSession("traffic", { storeText: storeText(mixed, api), standInCores: standIn }));
  program.mixedPort = mixed;
  await driver.openInMode(program.url, "pro");
  await driver.closeErrors();
});

after(async () => {
  for (const socket of tunnels) socket.destroy();
  await endSession({ program, browser });
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

describe("the running core's pages (the program)", { timeout: 240_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("the Dashboard shows the stopped core, starts it and follows its traffic", async () => {
    await page.waitForSelector(".dash-hero.is-stopped", { timeout: STEP_MS });
    assert.match(await page.locator(".dash-kicker").innerText(), /STOPPED/);
    await driver.shot("dashboard-stopped");

    await driver.click(page.locator(".dash-hero-actions .btn-pill").first());
    await page.waitForSelector(".dash-hero.is-live", { timeout: STEP_MS });
    assert.match(await page.locator(".dash-kicker").innerText(), /RUNNING/);
    assert.equal(await page.locator(".dash-hero-title").innerText(), "HK 01");
    assert.match(await page.locator('[data-card="core"] .instrument-value').innerText(), /^\d{2}:\d{2}:\d{2}$/);

    // Traffic through the mixed port shows as speed, totals and an open connection.
    const tunnel = await openTunnel(program.mixedPort, "127.0.0.1", serverPort, tunnels);
    for (let i = 0; i < 4; i += 1) await fetchThrough(tunnel, `/bulk-${i}`);
    await page.waitForFunction(
      () => /[1-9]/.test(document.querySelector('[data-card="traffic"] .instrument-traffic-col:last-child')?.textContent ?? ""),
      null,
      { timeout: STEP_MS },
    );
    await page.waitForFunction(() => /^[1-9]\d* /.test(document.querySelector(".simple-spark-conns")?.textContent ?? ""), null, {
      timeout: STEP_MS,
    });
    await page.waitForSelector(".simple-spark-col.right li", { timeout: STEP_MS });
    assert.equal(await page.locator(".simple-spark-col.right li").first().innerText(), "HK 01");
    assert.equal(await page.locator(".simple-spark-line.down").count(), 1);
    await driver.shot("dashboard-live");
  });

  test("the Traffic page lists the live, closed and failed connections", async () => {
    await goTo("4", ".traffic-page");
    const destination = `127.0.0.1:${serverPort}`;
    await page.waitForSelector(`.conn-dest .conn-cell:text-is("${destination}")`, { timeout: STEP_MS });
    await driver.shot("traffic-live");

    // A tunnel that moves nothing and closes: a suspicious close.
    const idle = await openTunnel(program.mixedPort, "localhost", serverPort, tunnels);
    await page.waitForSelector(`.conn-dest .conn-cell:text-is("localhost:${serverPort}")`, { timeout: STEP_MS });
    idle.destroy();
    tunnels[0].destroy();

    await driver.click(page.locator(".traffic-page .page-header .glass-seg-btn").nth(1));
    await page.waitForSelector(`.conn-dest .conn-cell:text-is("${destination}")`, { timeout: STEP_MS });
    await driver.shot("traffic-history");

    await driver.click(page.locator(".traffic-page .page-header .glass-seg-btn").nth(2));
    const failed = page.locator("tr", { has: page.locator(`.conn-dest .conn-cell:text-is("localhost:${serverPort}")`) });
    await failed.waitFor({ timeout: STEP_MS });
    // The busy connection moved a megabyte: it is no failure.
    assert.equal(await page.locator(`.conn-dest .conn-cell:text-is("${destination}")`).count(), 0);
    await driver.shot("traffic-failures");
    assert.deepEqual(await axeFaults(page), []);

    const addRule = failed.locator(".conn-action button");
    assert.equal((await addRule.getAttribute("title")) ?? (await addRule.getAttribute("data-fast-tip")), "DOMAIN-SUFFIX, localhost");
    await driver.click(addRule);
    await page.waitForSelector(".quick-rule-modal", { timeout: STEP_MS });
    assert.equal(await page.locator(".quick-rule-modal .fails-payload").inputValue(), "localhost");
    await driver.animationsDone(400);
    assert.deepEqual(await axeFaults(page), []);
    await driver.shot("traffic-quick-rule");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".quick-rule-modal", { state: "detached", timeout: STEP_MS });

    const history = (await invoke("list_requests")).body;
    assert.ok(history.entries.some((e) => e.destination === destination && e.download >= BODY_BYTES * 4), JSON.stringify(history));
  });

  test("the Logs page shows the program's lines and the core's own output", async () => {
    await goTo("5", ".logs-page");
    await page.waitForSelector(".logs-panel .log-msg", { timeout: STEP_MS });
    const messages = await page.locator(".logs-panel .log-msg").allInnerTexts();
    assert.ok(messages.some((m) => m.includes("Brevanto started")), messages.join("\n"));
    await driver.shot("logs-app");

    await driver.click(page.locator(".logs-page .glass-seg-btn", { hasText: "sing-box" }));
    await page.waitForSelector(".logs-list .log-msg", { timeout: STEP_MS });
    const core = await page.locator(".logs-list").innerText();
    assert.match(core, /stand-in core/);
    await driver.shot("logs-core");
  });
});
