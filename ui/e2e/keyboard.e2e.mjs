// The page by keys alone and as a screen reader hears it, against the real
// program (BREVANTO_BIN) with the stand-in core: on the Settings page's tab
// strip Left and Right switch tabs with focus on the chosen tab, and nowhere
// else; menus and their submenus walk by the arrows;
// buttons busy with their work keep focus; the one status region says when the
// core starts and stops, when latency results come in and when simple mode
// connects; error dialogs are named by their title and described by their
// message; the activity view in full screen is a modal dialog inside the
// window; the grid of nodes is one Tab stop walked by the arrows; labels
// with room beside them are not cut.
// Screenshots land in e2e/screenshots/keyboard/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFaults } from "./axe.mjs";
import { STEP_MS } from "./browser.mjs";
import { providerSubscription, trojanNode } from "./fixtures.mjs";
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

const NODES = 6;

async function storeText() {
  const nodes = Array.from({ length: NODES }, (_, i) =>
    trojanNode({ subscription: "k", id: `${String(i + 1).repeat(16)}${"d".repeat(16)}`, name: `Key node ${i + 1}`, server: "127.0.0.1", port: 9, password: `pw${i}` }),
  );
  return JSON.stringify({
    schema_version: 12,
    subscriptions: [{ ...providerSubscription("k", nodes.length), name: "Loopback provider" }],
    nodes,
    settings: { mixed_port: await freePort(), api_port: await freePort(), locale: "en", current_node_id: nodes[0].id },
  });
}

/** What the stand-in core does at its next start: fail at once, or run. */
function coreFails(fails) {
  standInCoreFails(control, fails);
}

/** What has focus: its class, text and role, for messages and checks. */
const focus = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? { cls: el.className, text: el.textContent?.trim() ?? "", role: el.getAttribute("role") ?? "", label: el.getAttribute("aria-label") ?? "" } : null;
  });

/** Presses Tab until focus is on an element matching `selector`; fails after `limit` presses. */
async function tabTo(selector, limit = 60, key = "Tab") {
  for (let i = 0; i < limit; i += 1) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press(key);
  }
  assert.fail(`Tab never reached ${selector}; focus is on ${JSON.stringify(await focus())}`);
}

const focusIs = (selector) =>
  page.waitForFunction((s) => document.activeElement?.matches(s) ?? false, selector, { timeout: STEP_MS }).catch(async () => {
    assert.fail(`focus is not on ${selector} but on ${JSON.stringify(await focus())}`);
  });

const region = page_ => page_.locator("[data-status-region]");

/** Waits until the status region says something matching `pattern`, and answers it. */
async function heard(pattern) {
  const source = pattern.source;
  await page
    .waitForFunction((s) => new RegExp(s).test(document.querySelector("[data-status-region]")?.textContent ?? ""), source, { timeout: STEP_MS })
    .catch(async () => assert.fail(`the status region says "${await region(page).textContent()}", not ${pattern}`));
  return region(page).textContent();
}

const activeTab = () => page.locator(".settings-tabs .glass-seg-btn.active").innerText();

async function openSettings() {
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page", { timeout: STEP_MS });
}

describe("keys and what a screen reader hears (the program)", { timeout: 300_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  before(async () => {
    ({ program, browser, page, driver } = await startSession("keyboard", {
      storeText: await storeText(),
      standInCores: standIn,
    }));
    control = program.standInControl;
    coreFails(false);
    await program.call("create_rule_set", { name: "Keys", target: "proxy" });
    await page.setViewportSize({ width: 1280, height: 720 });
    await driver.open(program.url);
    await driver.closeErrors();
  });

  after(async () => {
    await endSession({ program, browser });
  });

  test("the status region is there from the start, empty, and the core's pill has a role and a name", async () => {
    assert.equal(await region(page).getAttribute("role"), "status");
    assert.equal(await region(page).getAttribute("aria-live"), "polite");
    assert.equal((await region(page).textContent()).trim(), "");
    const pill = page.locator(".topnav-status");
    assert.equal(await pill.getAttribute("role"), "img");
    await page.waitForFunction(() => document.querySelector(".topnav-status")?.getAttribute("aria-label") === "Core stopped", null, { timeout: STEP_MS });
  });

  test("Start keeps focus while it works, a stop reads as one, and the start and the stop are heard", async () => {
    await page.keyboard.press("Control+1");
    await page.locator(".dash-hero-actions .btn-pill").first().waitFor({ timeout: STEP_MS });
    await tabTo(".dash-hero-actions .btn-pill:first-child");
    await page.keyboard.press("Enter");
    // Busy: the same button, still focused, not disabled.
    await page.waitForFunction(() => document.activeElement?.matches(".dash-hero-actions .btn-pill") && document.activeElement?.getAttribute("aria-disabled") === "true", null, { timeout: STEP_MS, polling: "raf" });
    assert.equal(await heard(/^Core started$/), "Core started");
    await page.waitForFunction(() => document.querySelector(".dash-hero-actions .btn-pill")?.textContent === "Stop", null, { timeout: STEP_MS });
    await focusIs(".dash-hero-actions .btn-pill.danger:not([aria-disabled])");
    await page.waitForFunction(() => document.querySelector(".topnav-status")?.getAttribute("aria-label") === "Core running", null, { timeout: STEP_MS });
    // What the button reads through the stop, each change of it as it comes.
    await page.evaluate(() => {
      const actions = document.querySelector(".dash-hero-actions");
      const read = () => actions.querySelector(".btn-pill")?.textContent ?? "";
      window.stopLabels = [read()];
      new MutationObserver(() => window.stopLabels.push(read())).observe(actions, { subtree: true, childList: true, characterData: true });
    });
    await page.keyboard.press("Enter");
    assert.equal(await heard(/^Core stopped$/), "Core stopped");
    await focusIs(".dash-hero-actions .btn-pill:first-child:not(.danger):not([aria-disabled])");
    const labels = (await page.evaluate(() => window.stopLabels)).filter((text, i, all) => text !== all[i - 1]);
    assert.deepEqual(labels, ["Stop", "Stopping…", "Start"]);
  });

  test("a failed start opens an error dialog named by its title and described by its message", async () => {
    coreFails(true);
    await page.keyboard.press("Enter");
    const dialog = page.locator(".error-modal");
    try {
      await dialog.waitFor({ timeout: STEP_MS });
    } finally {
      coreFails(false);
    }
    const naming = await dialog.evaluate((el) => {
      const text = (attr) => el.getAttribute(attr)?.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
      return { name: text("aria-labelledby"), description: text("aria-describedby"), shown: el.querySelector(".error-modal-text")?.textContent ?? "" };
    });
    assert.equal(naming.name, "Error");
    assert.ok(naming.description.length > 0 && naming.description === naming.shown, JSON.stringify(naming));
    assert.deepEqual((await axeFaults(page, ".error-modal")).filter((fault) => fault.startsWith("aria-dialog-name")), []);
    await driver.shot("error-dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    // One failure, one dialog: the core's own report of it does not follow with the same words.
    await driver.settle();
    assert.equal(await dialog.count(), 0);
    await focusIs(".dash-hero-actions .btn-pill:first-child");
  });

  test("the Overview's ··· menu walks into its Config and Core submenus by the arrows", async () => {
    await driver.closeErrors();
    await tabTo(".dash-more-btn");
    await page.keyboard.press("Enter");
    await focusIs(".dash-more-menu > [role=menuitem]");
    await page.keyboard.press("End");
    await focusIs(".dash-more-sub:last-child > [role=menuitem]");
    await page.keyboard.press("ArrowRight");
    await focusIs("[data-submenu=core] [role=menuitemradio]");
    await page.keyboard.press("ArrowDown");
    assert.equal((await focus()).role, "menuitemradio");
    await page.keyboard.press("ArrowLeft");
    await focusIs(".dash-more-sub:last-child > [role=menuitem][aria-expanded=false]");
    await page.locator("[data-submenu=core]").waitFor({ state: "detached", timeout: STEP_MS });
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowRight");
    await focusIs("[data-submenu=config] [role=menuitemradio]");
    // Escape in a submenu goes back one level; a second one closes the menu.
    await page.keyboard.press("Escape");
    await focusIs(".dash-more-sub > [role=menuitem][aria-expanded=false]");
    await page.keyboard.press("Escape");
    await page.locator(".dash-more-menu").waitFor({ state: "detached", timeout: STEP_MS });
    await focusIs(".dash-more-btn");
  });

  test("the activity view in full screen is a modal dialog inside the window, at each size", async () => {
    await tabTo(".simple-spark-fs");
    await page.keyboard.press("Enter");
    const dialog = page.locator(".simple-spark.expanded");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.getAttribute("role"), "dialog");
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    for (const [width, height] of [[1280, 720], [1366, 768], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await driver.animationsDone(400);
      const fit = await page.evaluate(() => {
        const box = document.querySelector(".simple-spark.expanded").getBoundingClientRect();
        const exit = document.querySelector(".simple-spark.expanded .simple-spark-fs").getBoundingClientRect();
        return { right: box.right, bottom: box.bottom, left: box.left, top: box.top, exitRight: exit.right, width: innerWidth, height: innerHeight };
      });
      assert.ok(fit.left >= 0 && fit.top >= 0 && fit.right <= fit.width && fit.bottom <= fit.height, `${width}×${height}: ${JSON.stringify(fit)}`);
      assert.ok(fit.exitRight <= fit.width - 8, `${width}×${height}: the exit button at ${fit.exitRight}`);
    }
    await page.setViewportSize({ width: 1280, height: 720 });
    await driver.shot("activity-full-screen");
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => document.querySelector(".simple-spark.expanded")?.contains(document.activeElement)), `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    await focusIs(".simple-spark-fs");
  });

  test("Real latency keeps focus while it tests, and its results are heard", async () => {
    await page.keyboard.press("Control+2");
    await page.locator(".nodes-test-real").waitFor({ timeout: STEP_MS });
    await tabTo(".nodes-test-real");
    await page.keyboard.press("Enter");
    const said = await heard(new RegExp(`^Latency results: (none of ${NODES} nodes answered|\\d+ of ${NODES} nodes answered, fastest .+ \\d+ ms)$`));
    await focusIs(".nodes-test-real");
    assert.equal(await page.locator(".nodes-test-real").getAttribute("aria-disabled"), null, said);
  });

  test("the grid of nodes is one Tab stop, and the arrows go from card to card", async () => {
    // The view switch: the arrows move along its buttons, Enter chooses.
    await tabTo(".nodes-view-segs .glass-seg:last-child .glass-seg-btn");
    if (!(await page.evaluate(() => document.activeElement?.textContent === "Grid"))) await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    await page.locator(".node-card").first().waitFor({ timeout: STEP_MS });
    await page.keyboard.press("Tab");
    await focusIs(".node-card .node-card-pick");
    const first = (await focus()).text;
    await page.keyboard.press("Tab");
    assert.ok(!(await page.evaluate(() => Boolean(document.activeElement?.closest(".node-grid")))), "a second Tab stayed in the grid");
    await page.keyboard.press("Shift+Tab");
    await focusIs(".node-card .node-card-pick");
    assert.equal((await focus()).text, first);
    // Right walks the card's own controls, then on into the next card.
    await page.keyboard.press("ArrowRight");
    await focusIs(".node-card .node-fav-btn");
    await page.keyboard.press("ArrowRight");
    await focusIs(".node-card .sub-menu-trigger");
    await page.keyboard.press("ArrowRight");
    await focusIs(".node-card .node-card-pick");
    assert.notEqual((await focus()).text, first);
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector(".node-grid")).gridTemplateColumns.split(" ").length);
    await page.keyboard.press("ArrowDown");
    const below = await page.evaluate(() => {
      const cards = [...document.querySelectorAll(".node-card")];
      return cards.indexOf(document.activeElement.closest(".node-card"));
    });
    assert.equal(below, Math.min(1 + columns, NODES - 1), `columns ${columns}`);
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(".node-card")].indexOf(document.activeElement.closest(".node-card"))), 1);
    await driver.shot("grid-keys");
    await page.keyboard.press("Shift+Tab");
    await tabTo(".nodes-view-segs .glass-seg:last-child .glass-seg-btn.active", 10, "Shift+Tab");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await page.locator(".node-list-row").first().waitFor({ timeout: STEP_MS });
  });

  test("Settings: Left and Right on the tab strip switch tabs with focus on the chosen tab, and elsewhere stay with the control", async () => {
    await openSettings();
    // Keys on the top navigation's Settings item, the Light theme button and the "Launch at login" switch: the tab and focus stay.
    for (const [selector, key] of [
      [".topnav-item.active", "ArrowRight"],
      [".topnav-theme-btn", "ArrowLeft"],
      [".settings-app-page [role=switch]", "ArrowRight"],
    ]) {
      await tabTo(selector);
      await page.keyboard.press(key);
      assert.equal(await activeTab(), "Application", `${key} on ${selector}`);
      await focusIs(selector);
    }
    // On the tabs themselves the arrows choose, focus following.
    await tabTo(".settings-tabs .glass-seg-btn.active", 60, "Shift+Tab");
    await page.keyboard.press("ArrowRight");
    await focusIs(".settings-tabs .glass-seg-btn.active");
    assert.equal(await activeTab(), "Ports");
    await page.keyboard.press("ArrowLeft");
    await focusIs(".settings-tabs .glass-seg-btn.active");
    assert.equal(await activeTab(), "Application");
    // ENG / 中文: the arrows move along the buttons, the tab stays.
    await tabTo(".settings-app-page .glass-seg-btn.active");
    const language = (await focus()).text;
    await page.keyboard.press("ArrowLeft");
    assert.equal(await activeTab(), "Application");
    await focusIs(".settings-app-page .glass-seg-btn:not(.active)");
    assert.notEqual((await focus()).text, language);

    // The TUN stack list: open, the arrows walk it, Enter chooses, focus back on the list's button.
    await page.keyboard.press("ArrowRight");
    await tabTo(".settings-tabs .glass-seg-btn.active", 60, "Shift+Tab");
    await page.keyboard.press("ArrowRight");
    assert.equal(await activeTab(), "Ports");
    await tabTo(".settings-ports-page .solid-select-trigger");
    const before = (await focus()).text;
    await page.keyboard.press("Enter");
    await focusIs(".solid-select-pop [role=option]");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    await focusIs(".solid-select-pop [role=option]");
    assert.equal(await activeTab(), "Ports");
    await page.keyboard.press("Escape");
    await focusIs(".settings-ports-page .solid-select-trigger");
    assert.equal((await focus()).text, before);

    // The rule-set ⋮ menu: focus on its first item, Right into Route › and Left back, Edit set by keys.
    await tabTo(".settings-tabs .glass-seg-btn.active", 60, "Shift+Tab");
    await page.keyboard.press("ArrowRight");
    assert.equal(await activeTab(), "Rules");
    await page.locator(".ruleset-item").first().waitFor({ timeout: STEP_MS });
    await tabTo(".ruleset-new");
    await page.keyboard.press("ArrowRight");
    assert.equal(await activeTab(), "Rules");
    await focusIs(".ruleset-new");
    await tabTo(".ruleset-item .rule-menu-trigger");
    await page.keyboard.press("Enter");
    await focusIs(".ruleset-menu-pop > .rule-submenu > [role=menuitem]");
    const firstItem = (await focus()).text;
    assert.match(firstItem, /›$/);
    // Route › is the second submenu when the set has DNS ›, the first otherwise.
    if (firstItem.startsWith("DNS")) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowRight");
    // The route's choices say which is current, as the Overview's submenus do.
    await focusIs(".rule-submenu.open > .rule-submenu-pop [role=menuitemradio]");
    const choices = await page
      .locator(".rule-submenu.open > .rule-submenu-pop > [role=menuitemradio]")
      .evaluateAll((all) => all.map((el) => `${el.textContent.trim()}=${el.getAttribute("aria-checked")}`));
    const current = await page.locator(".ruleset-item").first().locator(".ruleset-strategy-label").textContent();
    assert.equal(choices.length, 3, choices.join(" "));
    assert.deepEqual(
      choices.filter((choice) => choice.endsWith("=true")),
      [`${current}=true`],
    );
    await driver.shot("ruleset-submenu");
    await page.keyboard.press("ArrowLeft");
    await focusIs(".ruleset-menu-pop > .rule-submenu:not(.open) > [role=menuitem]");
    assert.equal(await activeTab(), "Rules");
    await page.keyboard.press("ArrowDown");
    await focusIs(".ruleset-menu-pop > button[role=menuitem]");
    assert.equal((await focus()).text, "Edit set");
    await page.keyboard.press("Enter");
    const edit = page.locator(".edit-set-modal");
    await edit.waitFor({ timeout: STEP_MS });
    await page.keyboard.press("Escape");
    await edit.waitFor({ state: "detached", timeout: STEP_MS });
    await focusIs(".rule-menu-trigger");
  });

  test("labels with room beside them read whole: the system hosts set, a profile card's name", async () => {
    const cut = (selector) =>
      page.evaluate((s) => [...document.querySelectorAll(s)].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent), selector);
    for (const [width, height] of [[1280, 720], [1366, 768]]) {
      await page.setViewportSize({ width, height });
      await page.keyboard.press("Control+,");
      await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Hosts" }));
      await page.locator(".dns-ruleset-nav .ruleset-item-name").first().waitFor({ timeout: STEP_MS });
      await driver.animationsDone(400);
      assert.deepEqual(await cut(".dns-ruleset-nav .ruleset-item-name"), [], `${width}×${height}`);
      await page.keyboard.press("Control+3");
      await page.locator(".sub-card-pick").first().waitFor({ timeout: STEP_MS });
      await driver.animationsDone(400);
      assert.deepEqual(await cut(".sub-card-top h3, .sub-card-pick"), [], `${width}×${height}`);
    }
    await driver.shot("profile-card");
    await page.setViewportSize({ width: 1280, height: 720 });
  });

  test("simple mode's connect button keeps focus and its connection is heard", async () => {
    await program.call("stop_proxy");
    await driver.openInMode(program.url, "simple");
    await driver.closeErrors();
    await page.locator(".simple-orbit-btn").waitFor({ timeout: STEP_MS });
    await tabTo(".simple-orbit-btn");
    await page.keyboard.press("Enter");
    assert.equal(await heard(/^Connected$/), "Connected");
    await focusIs(".simple-orbit-btn[aria-pressed=true]:not([aria-disabled])");
    await page.keyboard.press("Enter");
    assert.equal(await heard(/^Disconnected$/), "Disconnected");
    await focusIs(".simple-orbit-btn");
    await driver.openInMode(program.url, "pro");
  });
});
