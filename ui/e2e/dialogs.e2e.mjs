// Dialogs from the keyboard, against the real program (BREVANTO_BIN): every
// modal keeps Tab and Shift+Tab inside itself, closes on Escape (only the
// topmost thing that is open: a list opened inside a dialog closes first), and
// gives focus back to the control that opened it. Screenshots land in
// e2e/screenshots/dialogs/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

function storeText() {
  const nodes = [0, 1, 2].map((i) =>
    trojanNode({ subscription: "d", id: `${String(i).repeat(16)}${"d".repeat(16)}`, name: `Dialog node ${i}`, server: `d${i}.example.com`, port: 443, password: `pw${i}` }),
  );
  return providerStoreText([providerSubscription("d", nodes.length)], nodes);
}

/** Whether focus is inside the dialog on top. */
const focusInTopDialog = () =>
  page.evaluate(() => {
    const dialogs = [...document.querySelectorAll("[role=dialog]")];
    const top = dialogs[dialogs.length - 1];
    return Boolean(top && top.contains(document.activeElement));
  });

/**
 * With `dialog` open: Tab and Shift+Tab thirty times never leave it, Escape
 * closes it, and focus comes back to `opener` when one is named.
 */
async function checkDialog(name, dialog, opener) {
  await page.locator(dialog).waitFor({ timeout: STEP_MS });
  await page.waitForFunction(() => document.querySelector("[role=dialog]")?.contains(document.activeElement), null, { timeout: STEP_MS });
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 30; i += 1) {
      await page.keyboard.press(key);
      assert.ok(await focusInTopDialog(), `${name}: ${key} number ${i + 1} left the dialog`);
    }
  }
  await driver.shot(`${name}-focus`);
  await page.keyboard.press("Escape");
  await page.locator(dialog).waitFor({ state: "detached", timeout: STEP_MS });
  if (opener) {
    assert.ok(await page.locator(opener).evaluate((el) => el === document.activeElement), `${name}: focus did not come back`);
  }
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("dialogs", { storeText: storeText() }));
  await driver.open(program.url);
  await driver.closeErrors();
});

after(async () => {
  await endSession({ program, browser });
});

describe("dialogs from the keyboard (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("the rule editor and the edit-set dialog keep focus, close on Escape, the topmost first", async () => {
    await program.call("create_rule_set", { name: "Keys", target: "proxy" });
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page");
    await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Rules" }));
    await driver.click(page.locator(".ruleset-item", { hasText: "Keys" }));

    await page.locator(".rules-add").focus();
    await page.keyboard.press("Enter");
    await page.locator(".rules-form-modal").waitFor({ timeout: STEP_MS });
    // A list open inside the dialog takes the first Escape; the dialog stays.
    await driver.click(page.locator(".rules-form-modal .solid-select-trigger").first());
    await page.locator(".rules-form-modal .solid-select-pop").waitFor({ timeout: STEP_MS });
    await page.keyboard.press("Escape");
    await page.locator(".rules-form-modal .solid-select-pop").waitFor({ state: "detached", timeout: STEP_MS });
    assert.equal(await page.locator(".rules-form-modal").count(), 1, "the first Escape closed the dialog behind the list");
    await page.locator(".payload-textarea").focus();
    await checkDialog("rule-editor", ".rules-form-modal", ".rules-add");

    await driver.click(page.locator(".ruleset-item", { hasText: "Keys" }).locator(".rule-menu-trigger"));
    await driver.click(page.locator(".ruleset-menu-pop > button", { hasText: "Edit set" }));
    await checkDialog("edit-set", ".edit-set-modal");
  });

  test("the inbound-port dialog keeps focus, closes on Escape and gives focus back", async () => {
    await driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(1));
    await page.locator(".ports-add-inbound").focus();
    await page.keyboard.press("Enter");
    await checkDialog("inbound", ".inbound-modal", ".ports-add-inbound");
  });

  test("node detail and node edit keep focus and close on Escape", async () => {
    await driver.goToTab(1);
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
    const card = page.locator(".node-card", { hasText: "Dialog node 1" });
    await card.waitFor({ timeout: STEP_MS });
    for (const [name, item, dialog] of [
      ["node-detail", "Details", ".node-detail-modal"],
      ["node-edit", "Edit", ".modal.config-add-modal"],
    ]) {
      await driver.click(card.locator(".sub-menu-trigger"));
      await driver.click(page.locator(".sub-menu-pop [role=menuitem]", { hasText: item }).first());
      await checkDialog(name, dialog);
    }
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
