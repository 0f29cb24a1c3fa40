// The Nodes page's latency buttons against the real program (BREVANTO_BIN):
// the ping measures each node's server port (local listeners here) and the
// rows show the measured latencies and the failure. Skipped with the fake
// bridge. Screenshots land in e2e/screenshots/latency/.

import assert from "node:assert/strict";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { STEP_MS, openBrowser } from "./browser.mjs";
import { realProgramPath, startProgram } from "./program.mjs";

/** A TCP port on 127.0.0.1 that accepts connections; `close()` ends it. */
async function listener() {
  const server = createServer((socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

function storeText(openPort, closedPort) {
  const node = (i, name, port) => ({
    subscription_id: "a",
    id: `${i}`.repeat(32),
    name,
    protocol: "trojan",
    server: "127.0.0.1",
    port,
    config: { protocol: "trojan", password: `pw${i}` },
  });
  return JSON.stringify({
    schema_version: 12,
    subscriptions: [
      { id: "a", name: "Provider A", source: { kind: "url", url: "https://a.example.com/sub" }, last_update: 1_700_000_000, node_count: 3, enabled: true },
    ],
    nodes: [node(1, "Near 1", openPort), node(2, "Near 2", openPort), node(3, "Closed 3", closedPort)],
    settings: { mixed_port: 2080, api_port: 19090, locale: "en" },
  });
}

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;
let open;

describe("the Nodes page's latency test (the program)", { skip: !real, timeout: 120_000 }, () => {
  before(async () => {
    open = await listener();
    const closed = await listener();
    const closedPort = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    program = await startProgram({ storeText: storeText(open.address().port, closedPort) });
    browser = await openBrowser(program.profileDir, "latency");
    ({ page, driver } = browser);
    await driver.open(program.url);
    await driver.goToTab(1);
    await page.waitForSelector(".nodes-page .node-list-row", { timeout: STEP_MS });
  });

  after(async () => {
    await browser?.context.close();
    await program?.stop();
    open?.close();
  });

  test("the ping button shows each node's measured latency", async () => {
    const badge = (name) =>
      page.locator(".nodes-page .node-list-row", { hasText: name }).locator(".lat");
    assert.equal(await badge("Near 1").innerText(), "—");
    await driver.click(page.locator(".nodes-page .nodes-test-ping"));
    for (const name of ["Near 1", "Near 2"]) {
      await page.waitForFunction(
        (n) => [...document.querySelectorAll(".nodes-page .node-list-row")]
          .find((row) => row.textContent.includes(n))?.querySelector(".lat")?.textContent?.match(/^\d+ms$/),
        name,
        { timeout: STEP_MS },
      );
    }
    await page.waitForFunction(
      () => [...document.querySelectorAll(".nodes-page .node-list-row")]
        .find((row) => row.textContent.includes("Closed 3"))?.querySelector(".lat")?.textContent === "timeout",
      null,
      { timeout: STEP_MS },
    );
    const stored = await program.invoke("list_all_nodes", {});
    assert.equal(stored.status, 200);
    const near = stored.body.find((n) => n.name === "Near 1");
    assert.equal(typeof near.latency_ms, "number");
    assert.equal(near.latency_method, "tcp");
    await driver.shot("ping-measured");
  });
});
