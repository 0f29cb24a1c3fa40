// Pages that need data or a running core, which the program cannot give yet:
// always against the fake bridge, which speaks the program's protocol.
// Screenshots land in e2e/screenshots/data/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { endSession, startSession } from "./session.mjs";

let program;
let browser;
let page;
let driver;

before(async () => {
  ({ program, browser, page, driver } = await startSession("data", { fake: true }));
  await driver.open(program.url);
});

after(async () => {
  await endSession({ program, browser });
});

describe("pages with data (the fake bridge)", { timeout: 120_000 }, () => {
  test("renders node names from subscriptions as text", async () => {
    await driver.goToTab(1);
    await page.waitForSelector(".node-list-row");
    const names = await page.locator(".node-list-name").allInnerTexts();
    assert.ok(names.includes("<img src=x onerror=alert(1)> US 03"), names.join(" | "));
    assert.equal(await page.locator(".node-list img").count(), 0);
    assert.deepEqual(browser.seen.dialogs, []);
    await driver.shot("pro-day-nodes");
  });

  test("starts and stops the proxy through the busy indicator", async () => {
    await driver.goToTab(0);
    await driver.click(page.locator(".dash-hero-actions .btn-pill").first());
    await page.waitForFunction(() => document.querySelector(".topnav-status-text")?.textContent === "RUN", null, {
      timeout: STEP_MS,
    });
    await driver.shot("pro-day-running");

    // Active connections, then the closed and failed views; hosts stay text.
    await driver.goToTab(3);
    await page.waitForSelector(".conn-table tbody tr", { timeout: STEP_MS });
    assert.equal(await page.locator(".conn-table tbody tr").count(), 2);
    await driver.shot("pro-day-traffic");
    const views = page.locator(".traffic-page .page-header .glass-seg button");
    await driver.click(views.nth(1));
    await page.waitForSelector(".conn-table tbody tr", { timeout: STEP_MS });
    const dests = await page.locator(".conn-dest").allInnerTexts();
    assert.ok(dests.includes("<img src=x onerror=alert(1)>.example:443"), dests.join(" | "));
    assert.equal(await page.locator(".conn-table img").count(), 0);
    await driver.shot("pro-day-requests");
    await driver.click(views.nth(2));
    await page.waitForSelector(".fails-table tbody tr", { timeout: STEP_MS });
    assert.equal(await page.locator(".fails-table tbody tr").count(), 1);
    await driver.shot("pro-day-failures");
    assert.equal(await page.locator(".error-modal").count(), 0);
    await driver.goToTab(0);
    await driver.click(page.locator(".dash-hero-actions .btn-pill.danger"));
    await page.waitForFunction(() => document.querySelector(".topnav-status-text")?.textContent === "OFF");
  });

  test("shows a core's own log beside the application log", async () => {
    await driver.goToTab(4);
    await driver.click(page.locator(".logs-toolbar .glass-seg").first().locator("button").nth(1));
    await page.waitForSelector(".core-log-line", { timeout: STEP_MS });
    const messages = await page.locator(".core-log-line .log-msg").allInnerTexts();
    assert.deepEqual(messages, [
      "ERROR outbound/vless[node-0123456789abcdef]: <b>dial</b> timeout",
      "INFO inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080",
    ]);
    assert.equal(await page.locator(".core-log-line b").count(), 0);
    assert.equal(await page.locator(".core-log-line.log-error").count(), 1);
    await driver.shot("pro-day-core-log");
  });

  test("raised no page errors or content security policy violations", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    assert.deepEqual(browser.seen.cspViolations, []);
  });
});
