// The core as the pages tell it, against the real program (BREVANTO_BIN) with
// the stand-in core put into the data folder's bin by hand (no download
// recorded its version): the Version tab and the Overview give the version the
// core itself names; a failed start's error dialog comes once for that failure,
// not at every load of the page, while the Overview keeps showing the error.
// Screenshots land in e2e/screenshots/core-state/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCoreFails, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const real = Boolean(bin) && Boolean(standIn);
let program;
let browser;
let page;
let driver;
let control;

/** What the stand-in core does at its next start: fail at once, or run. */
function coreFails(fails) {
  standInCoreFails(control, fails);
}

const errorDialog = () => page.locator(".error-modal");

before(async () => {
  if (!real) return;
  const store = oneNodeStore({ mixed_port: await freePort(), api_port: await freePort(), locale: "en" });
  ({ program, browser, page, driver } = await startSession("core-state", {
    storeText: JSON.stringify(store),
    standInCores: standIn,
  }));
  control = program.standInControl;
  coreFails(false);
});

after(async () => {
  await endSession({ program, browser });
});

describe("the core as the pages tell it (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("gives the version a core put into bin by hand names itself, on the Version tab as on the Overview", async () => {
    await driver.open(program.url);
    await driver.closeErrors();
    await page.waitForFunction(() => document.querySelector('[data-card="core"] .kv-v')?.textContent === "sing-box 1.11.0", null, { timeout: STEP_MS });
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page", { timeout: STEP_MS });
    await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Version" }));
    for (const [kind, version] of [
      ["singbox", "v1.11.0"],
      ["xray", "v25.1.1"],
      ["mihomo", "v1.19.0"],
    ]) {
      const card = page.locator(`.kernel-card[data-core-kind="${kind}"]`);
      await card.locator(".kernel-version", { hasText: version }).waitFor({ timeout: STEP_MS });
    }
    await driver.shot("version-tab");
  });

  test("shows a failed start's dialog once for that failure, the error staying on the Overview", async () => {
    coreFails(true);
    const started = await program.invoke("start_proxy", { enableSystemProxy: false });
    const failed = await program.waitForAnswer("get_proxy_status", (status) => !status.running && Boolean(status.error), STEP_MS);
    await driver.open(program.url);
    await errorDialog().waitFor({ timeout: STEP_MS });
    assert.equal(await errorDialog().locator(".error-modal-text").innerText(), failed.error, JSON.stringify(started.body));
    await driver.shot("failed-start-dialog");

    // Loads of the page that follow, with the dialog closed or left open: the failure is told, not asked about again.
    await errorDialog().locator(".modal-header .icon-btn").click();
    for (let load = 0; load < 2; load += 1) {
      await driver.open(program.url);
      await page.waitForSelector('[data-card="core"] .instrument-value.state-error', { timeout: STEP_MS });
      await page.waitForTimeout(2500); // the status polls that would bring it back
      assert.equal(await errorDialog().count(), 0, `the dialog came back at load ${load + 1}`);
    }
    // Its text on the core card's value, as a tooltip (the page turns titles into its own).
    const value = page.locator('[data-card="core"] .instrument-value');
    assert.equal((await value.getAttribute("title")) ?? (await value.getAttribute("data-fast-tip")), failed.error);
    await driver.shot("failed-start-after-reload");

    // A start that works ends that failure: the next one is told again.
    coreFails(false);
    await program.call("start_proxy", { enableSystemProxy: false });
    await page.waitForFunction(() => !document.querySelector('[data-card="core"] .instrument-value.state-error'), null, { timeout: STEP_MS });
    await page.waitForTimeout(1500); // a poll of the status that reports no failure
    await program.call("stop_proxy");
    coreFails(true);
    await program.invoke("start_proxy", { enableSystemProxy: false });
    await errorDialog().first().waitFor({ timeout: STEP_MS });
    // The watchdog's restart of the failing core may report its own failure
    // in a dialog above this one: each is closed, the top one first.
    while ((await errorDialog().count()) > 0) await errorDialog().last().locator(".modal-header .icon-btn").click();
    coreFails(false);
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
