// What a user can reach in a window the page zooms to fill, against the real
// program (BREVANTO_BIN): tall dialogs and the panels sized from the window
// end at its edge, their buttons on screen; a rule set or hosts set dragged in
// a list that scrolls lands where it was aimed; focus comes back to the ⋮
// button of the menu a dialog was opened from, and into the add dialog after
// an error over it; the Overview's "Add profile" opens the add dialog at once.
// Screenshots land in e2e/screenshots/reach/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { freePort, realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
const RULE_SETS = 12;
const HOSTS_SETS = 13;
let program;
let browser;
let page;
let driver;

function storeText() {
  const nodes = [1, 2, 3, 4, 5].map((i) =>
    trojanNode({ subscription: "r", id: `${String(i).repeat(16)}${"b".repeat(16)}`, name: `Reach node ${i}`, server: `r${i}.example.com`, port: 443, password: `pw${i}` }),
  );
  return providerStoreText([providerSubscription("r", nodes.length)], nodes);
}

/** Opens the page in pro mode in a window of this size and waits for the zoom it asks for. */
async function openWindow(width, height, zoom) {
  await page.setViewportSize({ width, height });
  await driver.openInMode(program.url, "pro");
  await page.waitForFunction((want) => document.documentElement.style.zoom === want, zoom === 1 ? "" : String(zoom), { timeout: STEP_MS });
  await page.waitForTimeout(400); // the zoom's transition and the resize that follows it
  await driver.closeErrors();
}

async function openSettingsTab(name) {
  if (!(await page.locator(".settings-page").isVisible().catch(() => false))) {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page", { timeout: STEP_MS });
    await driver.closeErrors();
  }
  await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: name }));
}

/** The element's box in window pixels and the window's height. */
function windowBox(selector) {
  return page.$eval(selector, (el) => {
    const box = el.getBoundingClientRect();
    return { top: box.top, bottom: box.bottom, height: box.height, window: window.innerHeight };
  });
}

async function assertInWindow(selector, what) {
  const box = await windowBox(selector);
  assert.ok(box.top >= -0.5 && box.bottom <= box.window + 0.5, `${what} spans ${box.top}–${box.bottom} in a ${box.window}-px window`);
}

/** Whether a click at the middle of the element would reach it: inside the window and on top. */
function reachable(locator) {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (box.height === 0 || box.top < 0 || box.bottom > window.innerHeight || box.left < 0 || box.right > window.innerWidth) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && (hit === el || el.contains(hit));
  });
}

/** A dialog that fits the window, with `buttons` reachable before and after its body is scrolled to the end. */
async function assertDialogFits(dialogSelector, what, buttons) {
  const dialog = page.locator(dialogSelector);
  await dialog.waitFor({ timeout: STEP_MS });
  await driver.animationsDone(400);
  await assertInWindow(dialogSelector, what);
  assert.ok(await reachable(dialog.locator(".modal-header .icon-btn").first()), `${what}: the close button is out of reach`);
  for (const end of [false, true]) {
    if (end) {
      await dialog.locator(".modal-body").first().evaluate((body) => (body.scrollTop = body.scrollHeight));
      await page.waitForTimeout(100);
    }
    for (const button of buttons) {
      assert.ok(await reachable(dialog.locator(button).last()), `${what}: ${button} is out of reach${end ? " with the body scrolled to its end" : ""}`);
    }
  }
}

async function closeDialog(selector) {
  await page.keyboard.press("Escape");
  await page.locator(selector).waitFor({ state: "detached", timeout: STEP_MS });
}

// Each list, and how to read the order the program stored from a command's answer.
const LISTS = [
  { tab: "Rules", list: ".rules-route-list", command: "list_rule_sets", ids: (sets) => sets.map((s) => s.id) },
  { tab: "Hosts", list: ".dns-ruleset-nav", command: "get_dns_settings", ids: (dns) => dns.rule_sets.filter((s) => s.kind === "hosts").map((s) => s.id) },
];

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("reach", { storeText: storeText() }));
  for (let i = 1; i <= RULE_SETS; i += 1) await program.call("create_rule_set", { name: `Route ${String(i).padStart(2, "0")}`, target: "proxy" });
  const dns = await program.call("get_dns_settings");
  const hostsSet = (i) => ({ id: `hosts-reach-${i}`, name: `Hosts ${String(i).padStart(2, "0")}`, kind: "hosts", builtin: false, read_only: false, enabled: true, dns_rules: [], hosts: [] });
  const hosts = Array.from({ length: HOSTS_SETS }, (_, i) => hostsSet(i + 1));
  await program.call("update_dns_settings", { settings: { ...dns, rule_sets: [...dns.rule_sets, ...hosts] }, apply: false });
  for (let i = 0; i < 300; i += 1) await program.call("log_frontend_event", { level: "info", message: `reach line ${i}` });
});

after(async () => {
  await endSession({ program, browser });
});

describe("what the user can reach in a zoomed window (the program)", { timeout: 300_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  for (const [width, height, zoom] of [
    [1280, 960, 1.33],
    [1920, 1080, 1.5],
  ]) {
    test(`fits tall dialogs and the panels sized from the window into ${width}×${height} (zoom ${zoom})`, async () => {
      await openWindow(width, height, zoom);
      const tag = `${width}x${height}`;

      await driver.goToTab(2);
      await driver.click(page.locator(".config-add").first());
      const add = page.locator(".config-add-modal");
      await add.waitFor({ timeout: STEP_MS });
      await driver.click(add.locator(".glass-seg").first().locator(".glass-seg-btn").nth(1)); // the manual form
      await assertDialogFits(".config-add-modal", "the add dialog's manual form", [".modal-footer .glass-btn.primary", ".modal-footer .glass-btn:not(.primary)"]);
      await driver.shot(`add-manual-${tag}`);
      await closeDialog(".config-add-modal");

      await driver.goToTab(4);
      await page.waitForSelector(".logs-panel .log-line", { timeout: STEP_MS });
      await assertInWindow(".logs-panel", "the log panel");

      await openSettingsTab("Rules");
      await page.waitForSelector(".rules-route-list .ruleset-item", { timeout: STEP_MS });
      await assertInWindow(".rules-route-list", "the rule-set list");
      await openSettingsTab("Hosts");
      await page.waitForSelector(".dns-ruleset-nav .ruleset-item", { timeout: STEP_MS });
      await assertInWindow(".dns-ruleset-nav", "the hosts-set list");

      await openSettingsTab("Proxy Chain");
      await page.waitForSelector(".chain-embed .chain-section", { timeout: STEP_MS });
      await driver.click(page.locator(".chain-section").first().locator(".chain-section-head .glass-btn"));
      await assertDialogFits(".chain-pool-modal", "the pool editor", [".modal-footer .glass-btn.primary"]);
      await driver.shot(`pool-editor-${tag}`);
      await closeDialog(".chain-pool-modal");
      await driver.click(page.locator(".chain-section").nth(1).locator(".chain-section-head .glass-btn"));
      await assertDialogFits(".chain-editor-modal", "the chain editor", [".modal-footer .glass-btn.primary"]);
      await driver.shot(`chain-editor-${tag}`);
      await closeDialog(".chain-editor-modal");
    });
  }

  /**
   * Drags the set at `from` over the slot of the set at `to` (its lower or
   * upper quarter) and lets go; answers the order the drop should give.
   */
  async function dragInList(list, from, to, quarter) {
    const items = `${list} .ruleset-item[data-ruleset-id]`;
    // The first sets at the top of the band, so that the slots aimed at are in view, clear of the edges that scroll.
    await page.$eval(list, (el, sel) => (el.scrollTop = el.querySelector(sel).offsetTop - 12), items);
    await page.waitForTimeout(100);
    const ids = await page.$$eval(items, (els) => els.map((el) => el.getAttribute("data-ruleset-id")));
    const boxes = await page.$$eval(items, (els) => els.map((el) => el.getBoundingClientRect().toJSON()));
    const band = await page.locator(list).boundingBox();
    const source = boxes[from];
    const slot = boxes[to];
    const x = source.x + source.width / 2;
    const startY = source.y + source.height / 2;
    const endY = slot.y + slot.height * (quarter === "lower" ? 0.75 : 0.25);
    assert.ok(endY > band.y + 40 && endY < band.y + band.height - 40, `slot ${to} lies at ${endY}, outside the band ${band.y}–${band.y + band.height}`);
    await page.mouse.move(x, startY);
    await page.mouse.down();
    await page.mouse.move(x, startY + Math.sign(endY - startY) * 8, { steps: 2 });
    await page.waitForSelector(`${list} .ruleset-drop-gap`, { timeout: STEP_MS });
    const gap = await page.$eval(`${list} .ruleset-drop-gap`, (el) => el.getBoundingClientRect().height);
    assert.ok(Math.abs(gap - source.height) <= 1, `the drop gap is ${gap} px high, the set ${source.height}`);
    for (let i = 1; i <= 12; i += 1) {
      await page.mouse.move(x, startY + ((endY - startY) * i) / 12);
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(250); // a few frames at rest: the gap settles where the pointer is
    await page.mouse.up();
    const want = ids.filter((id) => id !== ids[from]);
    want.splice(to, 0, ids[from]);
    return want;
  }

  for (const [width, height, zoom] of [
    [960, 720, 1],
    [1200, 900, 1.25],
  ]) {
    test(`drops a dragged set where it was aimed in a list that scrolls, down and up, at zoom ${zoom}`, async () => {
      await openWindow(width, height, zoom);
      for (const { tab, list, command, ids } of LISTS) {
        await openSettingsTab(tab);
        const items = `${list} .ruleset-item[data-ruleset-id]`;
        await page.waitForFunction((sel) => document.querySelectorAll(sel).length >= 9, items, { timeout: STEP_MS });
        await page.waitForTimeout(300);
        assert.ok(await page.$eval(list, (el) => el.scrollHeight > el.clientHeight + 20), `${tab}: the list does not scroll`);
        for (const [from, to, quarter] of [
          [1, 3, "lower"],
          [1, 4, "lower"],
          [6, 2, "upper"],
        ]) {
          const want = await dragInList(list, from, to, quarter);
          const what = `${tab}: ${from} → ${to} (${quarter} quarter) at zoom ${zoom}`;
          await page
            .waitForFunction(
              ({ sel, want }) => [...document.querySelectorAll(sel)].map((el) => el.getAttribute("data-ruleset-id")).join() === want,
              { sel: items, want: want.join() },
              { timeout: STEP_MS },
            )
            .catch(() => {});
          const shown = await page.$$eval(items, (els) => els.map((el) => el.getAttribute("data-ruleset-id")));
          assert.deepEqual(shown, want, `${what}: the list shows another order`);
          const inOrder = (answer) => ids(answer).filter((id) => want.includes(id)).join() === want.join();
          await program.waitForAnswer(command, inOrder, STEP_MS);
          await page.waitForTimeout(300); // the swallowed click and the settle
        }
        await driver.shot(`dropped-${tab.toLowerCase()}-${zoom}`);
      }
    });
  }

  /** Opens the menu of `trigger`, picks `item`, waits for `dialog`, closes it by Escape; answers whether the trigger has focus. */
  async function focusAfterMenuDialog(trigger, item, dialog) {
    await driver.click(trigger);
    await driver.click(page.getByRole("menuitem", { name: item, exact: true }).first());
    await page.locator(dialog).waitFor({ timeout: STEP_MS });
    await page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), dialog, { timeout: STEP_MS });
    await closeDialog(dialog);
    return trigger.evaluate((el) => document.activeElement === el);
  }

  test("gives focus back to the ⋮ button after a dialog opened from its menu, and into the add dialog after an error over it", async () => {
    await openWindow(1280, 960, 1.33);
    await driver.goToTab(1);
    await page.waitForSelector(".nodes-page .node-list-row, .nodes-page .node-card", { timeout: STEP_MS });
    if (!(await page.locator(".nodes-page .node-card").count())) {
      await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
      await page.waitForSelector(".nodes-page .node-card", { timeout: STEP_MS });
    }
    const nodeMenu = page.locator(".node-card .sub-menu-trigger").first();
    assert.ok(await focusAfterMenuDialog(nodeMenu, "Details", ".node-detail-modal"), "node details: focus is not on the ⋮ button");
    assert.ok(await focusAfterMenuDialog(nodeMenu, "Edit", ".config-add-modal"), "node edit: focus is not on the ⋮ button");

    await driver.goToTab(2);
    const profileMenu = page.locator(".sub-card .sub-menu-trigger").first();
    await profileMenu.waitFor({ timeout: STEP_MS });
    assert.ok(await focusAfterMenuDialog(profileMenu, "Edit", ".config-add-modal"), "profile Edit: focus is not on the ⋮ button");
    assert.ok(await focusAfterMenuDialog(profileMenu, "View config", ".raw-config-modal"), "View config: focus is not on the ⋮ button");

    // An address nobody answers at: the add fails, its error shows over the dialog.
    const closed = await freePort();
    await driver.click(page.locator(".config-add").first());
    const add = page.locator(".config-add-modal");
    await add.locator(".config-add-url").fill(`http://127.0.0.1:${closed}/sub`);
    await add.locator(".modal-footer .glass-btn.primary").click();
    const error = page.locator(".error-modal");
    await error.waitFor({ timeout: 30_000 });
    await error.locator(".modal-header .icon-btn").click();
    await error.waitFor({ state: "detached", timeout: STEP_MS });
    assert.ok(await add.evaluate((el) => el.contains(document.activeElement)), "focus left the add dialog after its error closed");
    await closeDialog(".config-add-modal");

    await openSettingsTab("Rules");
    const setMenu = page.locator(".rules-route-list .ruleset-item .rule-menu-trigger").first();
    await setMenu.waitFor({ timeout: STEP_MS });
    assert.ok(await focusAfterMenuDialog(setMenu, "Edit set", ".edit-set-modal"), "edit set: focus is not on the ⋮ button");
  });

  test("opens the add dialog at once from the Overview's Add profile", async () => {
    await program.call("remove_subscription", { id: "r" });
    await openWindow(1280, 960, 1.33);
    const button = page.locator(".dashboard-setup .btn-pill");
    await button.waitFor({ timeout: STEP_MS });
    await driver.click(button);
    await page.locator(".config-add-modal").waitFor({ timeout: STEP_MS });
    await page.waitForSelector(".page-enter .sub-card, .page-enter .config-page, .page-enter .page-header", { timeout: STEP_MS });
    await closeDialog(".config-add-modal");
    // Only that click asked for it: the next visit opens the page alone.
    await driver.goToTab(0);
    await driver.goToTab(2);
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".config-add-modal").count(), 0);
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
