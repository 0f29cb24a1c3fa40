// The settings page against the real program (BREVANTO_BIN): rule sets and
// rules from creation to removal, drag reordering, switching a set, and the
// ports tab's refusals. The fake bridge has no rule commands, so without the
// program these tests are skipped. Screenshots land in e2e/screenshots/settings/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

const invoke = (command, args = {}) => program.invoke(command, args);

const waitForStored = (command, check) => program.waitForAnswer(command, check, STEP_MS);

const setNames = () => page.locator(".ruleset-item .ruleset-name").allInnerTexts();

async function openRulesTab() {
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page");
  await driver.click(page.locator(".settings-tabs .glass-seg-btn, .settings-tabs button").nth(2));
  await page.waitForSelector(".ruleset-item", { timeout: STEP_MS });
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("settings"));
  await driver.open(program.url);
  await driver.closeErrors();
});

after(async () => {
  await endSession({ program, browser });
});

describe("the settings page (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("creates a rule set and adds, edits, disables and removes rules", async () => {
    await openRulesTab();
    await driver.shot("rules-initial");

    await driver.click(page.locator(".ruleset-new"));
    await page.locator(".new-set-modal .set-name").fill("Streaming");
    await driver.click(page.locator(".new-set-modal .set-create"));
    await page.waitForSelector(".new-set-modal", { state: "detached" });
    assert.equal((await setNames())[0], "Streaming");
    assert.match(await page.locator(".ruleset-item.selected .ruleset-name").innerText(), /Streaming/);

    // Three tokens, one of them a URL: refused until the host replaces it.
    await driver.click(page.locator(".rules-add"));
    await page.locator(".payload-textarea").fill("video.example\nhttps://www.cdn.example.net/path tv.example");
    await page.waitForSelector(".payload-issues");
    assert.equal(await page.locator(".rule-save").isDisabled(), true);
    await driver.shot("rules-editor-issue");
    await driver.click(page.locator(".payload-suggestion-btn"));
    await page.waitForFunction(() => !document.querySelector(".payload-issues"));
    await driver.click(page.locator(".rule-save"));
    await page.waitForSelector(".rules-form-modal", { state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll(".rule-row").length === 3);
    assert.deepEqual(await page.locator(".rule-payload").allInnerTexts(), ["video.example", "example.net", "tv.example"]);

    // Edit the second rule's payload.
    await driver.click(page.locator(".rule-row").nth(1));
    await page.locator(".payload-textarea").fill("cdn.example.org");
    await driver.click(page.locator(".rule-save"));
    await page.waitForFunction(() => [...document.querySelectorAll(".rule-payload")].some((el) => el.textContent === "cdn.example.org"));

    // Disable the first, then remove it.
    await driver.click(page.locator(".rule-row").first().locator(".glass-switch, button").first());
    await page.waitForSelector(".rule-row.row-disabled");
    await driver.shot("rules-table");
    await page.evaluate(() => (window.confirm = () => true));
    await driver.click(page.locator(".rule-row").first().locator(".rule-menu-trigger"));
    await driver.click(page.locator(".rule-menu-pop .danger"));
    await page.waitForFunction(() => document.querySelectorAll(".rule-row").length === 2);

    const stored = await invoke("list_rules", { setId: (await invoke("list_rule_sets")).body[0].id });
    assert.deepEqual(stored.body.map((r) => r.payload).sort(), ["cdn.example.org", "tv.example"]);
    const exportDir = await invoke("list_rule_sets");
    assert.equal(exportDir.body[0].rule_count, 2);
  });

  test("reorders sets by dragging and switches one off and on", async () => {
    const before = await setNames();
    assert.ok(before.length >= 3, before.join(" | "));
    const first = page.locator(".ruleset-item").nth(0);
    const third = page.locator(".ruleset-item").nth(2);
    const from = await first.boundingBox();
    const to = await third.boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + 8, { steps: 2 });
    await page.waitForSelector(".ruleset-drop-gap");
    await page.mouse.move(to.x + to.width / 2, to.y + to.height - 2, { steps: 12 });
    await page.waitForTimeout(150);
    await driver.shot("rules-dragging");
    await page.mouse.up();
    // The drop lands just after the third set or just before the fourth (the
    // dragged copy eases towards the pointer, and the pointer rests on the
    // border between them): either way the first set went down two or three
    // places, the others kept their order, and the page shows what the store holds.
    const moved = (names) => {
      const at = names.indexOf(before[0]);
      const rest = names.filter((name) => name !== before[0]);
      return (at === 2 || at === 3) && rest.join("|") === before.slice(1).join("|");
    };
    let stored = [];
    await waitForStored("list_rule_sets", (sets) => moved((stored = sets.map((s) => s.name))));
    await page.waitForFunction(
      (want) => [...document.querySelectorAll(".ruleset-item .ruleset-name")].map((el) => el.textContent).join("|") === want,
      stored.join("|"),
    );

    // "Streaming" has rules now: switch it off, then on, and see the store follow.
    const item = page.locator(".ruleset-item", { hasText: "Streaming" });
    const toggle = item.locator(".ruleset-switch button");
    const streaming = (enabled) => (sets) => sets.find((s) => s.name === "Streaming")?.enabled === enabled;
    await driver.click(toggle);
    await waitForStored("list_rule_sets", streaming(false));
    await page.waitForFunction(() => !document.querySelector(".ruleset-toggle-spinner"), null, { timeout: STEP_MS });
    await driver.click(toggle);
    await waitForStored("list_rule_sets", streaming(true));
    await driver.closeErrors();
    await driver.shot("rules-reordered");
  });

  test("refuses a port the ports tab cannot use, with its text", async () => {
    await driver.click(page.locator(".settings-tabs .glass-seg-btn, .settings-tabs button").nth(1));
    await page.waitForSelector(".ports-mixed");
    await driver.shot("ports");
    await page.locator(".ports-mixed").fill("70000");
    await page.waitForSelector(".error-modal", { timeout: STEP_MS });
    const text = await page.locator(".error-modal-text").innerText();
    assert.ok(["mixed port invalid", "mixed 端口无效"].includes(text), text);
    await driver.shot("ports-invalid");
    await driver.closeErrors();

    await page.locator(".ports-mixed").fill("2080");
    await driver.click(page.locator(".ports-add-inbound"));
    await page.locator(".inbound-port").fill("19090");
    await driver.click(page.locator(".inbound-modal .glass-btn.primary"));
    await page.waitForSelector(".inbound-modal .form-error");
    assert.match(await page.locator(".inbound-modal .form-error").innerText(), /19090/);
    await driver.shot("ports-dup");
    await page.locator(".inbound-port").fill("18080");
    await driver.click(page.locator(".inbound-modal .glass-btn.primary"));
    await page.waitForSelector(".inbound-row");
    await waitForStored("get_settings", (s) => (s.extra_inbounds ?? []).map((x) => x.port).join() === "18080");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
