// The Nodes page's latency buttons against the real program (BREVANTO_BIN):
// the ping measures each node's server port (local listeners here) and the
// rows show the measured latencies and the failure. Skipped with the fake
// bridge. Screenshots land in e2e/screenshots/latency/.

import assert from "node:assert/strict";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { freePort, realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

/** A TCP port on 127.0.0.1 that accepts connections; `close()` ends it. */
async function listener() {
  const server = createServer((socket) => socket.destroy());
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

function storeText(openPort, closedPort) {
  const node = (i, name, port) => trojanNode({ subscription: "a", id: `${i}`.repeat(32), name, server: "127.0.0.1", port, password: `pw${i}` });
  return providerStoreText(
    [providerSubscription("a", 3)],
    [node(1, "Near 1", openPort), node(2, "Near 2", openPort), node(3, "Closed 3", closedPort)],
  );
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
    // Nothing listens there: outside the range the system hands out, no test running beside this one takes it.
    const closedPort = await freePort();
    ({ program, browser, page, driver } = await startSession("latency", { storeText: storeText(open.address().port, closedPort) }));
    await driver.open(program.url);
    await driver.goToTab(1);
    await page.waitForSelector(".nodes-page .node-list-row", { timeout: STEP_MS });
  });

  after(async () => {
    try {
      await endSession({ program, browser });
    } finally {
      open?.close();
    }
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
    // The rows reach the page as each is measured; the batch is stored once
    // its last row is in.
    const stored = await program.waitForAnswer(
      "list_all_nodes",
      (nodes) => typeof nodes.find((n) => n.name === "Near 1")?.latency_ms === "number",
      STEP_MS,
    );
    const near = stored.find((n) => n.name === "Near 1");
    assert.equal(near.latency_method, "tcp");
    await driver.shot("ping-measured");
  });
});
