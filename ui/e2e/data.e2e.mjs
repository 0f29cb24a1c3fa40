// Pages that need data or a running core, which the program cannot give yet:
// always against the fake bridge, which speaks the program's protocol.
// Screenshots land in e2e/screenshots/data/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS, openBrowser } from "./browser.mjs";
import { startProgram } from "./program.mjs";

let program;
let browser;
let page;
let driver;

before(async () => {
  program = await startProgram({ fake: true });
  browser = await openBrowser(program.profileDir, "data");
  ({ page, driver } = browser);
  await driver.open(program.url);
});

after(async () => {
  await browser?.context.close();
  await program?.stop();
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

    // The fake bridge has no connection command: its error shows, the frame stays.
    await driver.goToTab(3);
    await page.waitForSelector(".error-modal", { timeout: STEP_MS });
    const text = await driver.closeErrors("pro-day-traffic");
    assert.match(text, /list_connection_changes/);
    await page.waitForTimeout(1500);
    assert.equal(await page.locator(".error-modal").count(), 0, "a dismissed error came back on the next poll");
    assert.equal(await page.locator(".topnav").count(), 1);
    await driver.goToTab(0);
    await driver.click(page.locator(".dash-hero-actions .btn-pill.danger"));
    await page.waitForFunction(() => document.querySelector(".topnav-status-text")?.textContent === "OFF");
  });

  test("raised no page errors or content security policy violations", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    assert.deepEqual(browser.seen.cspViolations, []);
  });
});
