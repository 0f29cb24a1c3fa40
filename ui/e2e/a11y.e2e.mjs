// The page for keyboard and screen-reader users, against the real program
// (BREVANTO_BIN): axe-core finds no serious or critical fault, nor a table
// header without text, nor a control inside its own <label> or with none
// tied to it, on any page, settings tab or dialog in either theme; the node
// list, its group headers and fold controls, the hosts mappings and the rule
// rows work from the keyboard; a pop-up menu takes focus and leaves the Ctrl
// shortcuts alone. Screenshots land in e2e/screenshots/a11y/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFaults } from "./axe.mjs";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { auditsSkipped, realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
const CUSTOM_ID = "sub-custom";
let program;
let browser;
let page;
let driver;

function storeText() {
  const nodes = [0, 1, 2, 3].map((i) =>
    trojanNode({ subscription: "k", id: `${String(i).repeat(16)}${"c".repeat(16)}`, name: `Key node ${i}`, server: `k${i}.example.com`, port: 443, password: `pw${i}` }),
  );
  // A custom configuration whose one proxy the Nodes page lists read-only.
  const custom = {
    inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: 2080 }],
    outbounds: [{ type: "trojan", tag: "Lab trojan", server: "127.0.0.1", server_port: 1443, password: "lab" }],
  };
  const lab = { id: CUSTOM_ID, name: "Lab config", source: { kind: "custom", content: JSON.stringify(custom) }, last_update: 1650000000, node_count: 0, enabled: false, auto_update: false };
  return providerStoreText([providerSubscription("k", nodes.length), lab], nodes);
}

const invoke = (command, args = {}) => program.call(command, args);

/** Sets the look with no page open, so that no page writes its own back, and opens the page. */
async function openWithTheme(theme) {
  await page.goto("about:blank");
  await invoke("update_settings", { theme, locale: "en" });
  await driver.open(program.url);
  await driver.closeErrors();
}

const focused = () => page.evaluate(() => document.activeElement?.closest("[data-row-key]")?.getAttribute("data-row-key") ?? document.activeElement?.className ?? "");

async function settingsTab(name) {
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page", { timeout: STEP_MS });
  await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: name }));
}

/**
 * Controls inside their own <label>: WebKitGTK ties no label to them, and Orca
 * then guesses one by asking the page for screen coordinates, an answer that
 * can keep the window waiting on Orca (see src/components/Field.tsx).
 */
function wrappedControls() {
  return page.evaluate(() =>
    [...document.querySelectorAll("label")]
      .filter((label) => label.querySelector("input, textarea, select, button"))
      .map((label) => `a control inside its label "${label.textContent.trim().slice(0, 40)}"`),
  );
}

/**
 * Visible form controls that no <label> names by for/id: a name from
 * aria-label, a placeholder or a title gives WebKitGTK no labelled-by
 * relation either, and Orca guesses a label the same way. Elements that
 * cannot take a <label> (a <div role=listbox>) are left out.
 */
function unlabelledControls() {
  return page.evaluate(() => {
    const selector = [
      "input:not([type=hidden])",
      "select",
      "textarea",
      "button[aria-haspopup=listbox]",
      ...["combobox", "listbox", "checkbox", "radio"].map((role) => `[role=${role}]`),
    ].join(", ");
    return [...document.querySelectorAll(selector)]
      .filter((el) => el.labels && el.labels.length === 0 && el.getClientRects().length > 0)
      .map((el) => {
        const name = el.getAttribute("aria-label") ?? el.getAttribute("placeholder") ?? el.getAttribute("title") ?? el.textContent.trim().slice(0, 40);
        const kind = el.getAttribute("role") ?? el.type ?? el.localName;
        return `${el.localName} (${kind}) "${name}" of class "${el.className}" has no <label> tied to it`;
      });
  });
}

/** Both label checks: controls wrapped in their label, and controls with none. */
async function labelFaults() {
  return [...(await wrappedControls()), ...(await unlabelledControls())];
}

/** Opens a dialog with `open`, checks it, and closes it with Escape. */
async function dialogFaults(faults, label, open, selector) {
  await open();
  await page.locator(selector).waitFor({ timeout: STEP_MS });
  await driver.animationsDone(400);
  for (const fault of await axeFaults(page)) faults.push(`${label}: ${fault}`);
  for (const fault of await labelFaults()) faults.push(`${label}: ${fault}`);
  await page.keyboard.press("Escape");
  if (await page.locator(selector).count()) await driver.click(page.locator(`${selector} .modal-header button`).last());
  await page.locator(selector).waitFor({ state: "detached", timeout: STEP_MS });
}

/** Every page, settings tab and dialog in one theme: the faults axe finds, each under where it was. */
async function sweep(theme) {
  const faults = [];
  const check = async (label) => {
    await driver.closeErrors();
    await driver.animationsDone(400);
    for (const fault of await axeFaults(page)) faults.push(`${theme} ${label}: ${fault}`);
    for (const fault of await labelFaults()) faults.push(`${theme} ${label}: ${fault}`);
  };
  await openWithTheme(theme);
  for (const [key, label] of [["1", "overview"], ["2", "nodes"], ["3", "profiles"], ["4", "traffic"], ["5", "logs"]]) {
    await page.keyboard.press(`Control+${key}`);
    await page.waitForSelector(".page-enter .page-header h1, .page-enter .dash-hero", { timeout: STEP_MS });
    await check(label);
  }
  await page.keyboard.press("Control+2");
  await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
  await page.locator(".node-card").first().waitFor({ timeout: STEP_MS });
  await check("nodes as cards");
  const card = page.locator(".node-card").first();
  for (const [item, dialog] of [["Details", ".node-detail-modal"], ["Edit", ".modal.config-add-modal"]]) {
    await dialogFaults(faults, `${theme} node ${item}`, async () => {
      await driver.click(card.locator(".sub-menu-trigger"));
      await driver.click(page.locator(".sub-menu-pop [role=menuitem]", { hasText: item }).first());
    }, dialog);
  }
  await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
  // The custom configuration's nodes, in the list.
  await invoke("set_runtime_source", { source: `singbox:${CUSTOM_ID}` });
  try {
    await openWithTheme(theme);
    await page.keyboard.press("Control+2");
    await page.locator(".node-list-row.readonly").first().waitFor({ timeout: STEP_MS });
    await check("nodes of a custom configuration");
  } finally {
    await invoke("set_runtime_source", { source: "generated" });
    await openWithTheme(theme);
  }

  await page.keyboard.press("Control+3");
  await page.locator(".sub-card").first().waitFor({ timeout: STEP_MS });
  await dialogFaults(faults, `${theme} add profile`, () => driver.click(page.locator(".config-page .config-add")), ".config-add-modal");
  const office = page.locator(".sub-card", { hasText: "Office" });
  for (const [item, dialog] of [["Rename nodes", ".rename-nodes-modal"], ["View config", ".modal"], ["Core support", ".support-modal"]]) {
    await dialogFaults(faults, `${theme} profile ${item}`, async () => {
      await driver.click(office.locator(".sub-menu-trigger"));
      await driver.click(office.locator(".sub-menu-item", { hasText: item }));
    }, dialog);
  }

  await page.keyboard.press("Control+1");
  await page.locator(".dash-more-btn").waitFor({ timeout: STEP_MS });
  await dialogFaults(faults, `${theme} config preview`, async () => {
    await driver.click(page.locator(".dash-more-btn"));
    await driver.click(page.locator(".dash-more-menu > [role=menuitem]", { hasText: "Preview" }));
  }, ".preview-modal");

  for await (const name of driver.settingsTabs()) await check(`settings ${name}`);
  await settingsTab("Rules");
  await driver.click(page.locator(".ruleset-item", { hasText: "Keys" }));
  await dialogFaults(faults, `${theme} rule editor`, () => driver.click(page.locator(".rules-add")), ".rules-form-modal");
  await dialogFaults(faults, `${theme} edit set`, async () => {
    await driver.click(page.locator(".ruleset-item", { hasText: "Keys" }).locator(".rule-menu-trigger"));
    await driver.click(page.locator(".ruleset-menu-pop > button", { hasText: "Edit set" }));
  }, ".edit-set-modal");
  await dialogFaults(faults, `${theme} new set`, () => driver.click(page.locator(".ruleset-new")), ".modal");
  await driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(1));
  await dialogFaults(faults, `${theme} inbound`, () => driver.click(page.locator(".ports-add-inbound")), ".inbound-modal");
  await settingsTab("Hosts");
  await driver.click(page.locator(".dns-ruleset-nav .ruleset-item", { hasText: "Lab" }));
  await dialogFaults(faults, `${theme} hosts mapping`, () => driver.click(page.locator(".dns-list-item").first()), ".dns-fakeip-modal");
  await dialogFaults(faults, `${theme} hosts set`, () => driver.click(page.locator(".dns-ruleset-nav > .glass-btn")), ".dns-fakeip-modal");
  await driver.shot(`hosts-${theme}`);

  await driver.openInMode(program.url, "simple");
  await driver.closeErrors();
  for (const [key, label] of [["1", "connect"], ["2", "servers"], ["3", "traffic"], [",", "settings"]]) {
    await page.keyboard.press(`Control+${key}`);
    await page.waitForSelector(".page-enter .page-header h1, .page-enter .simple-connect", { timeout: STEP_MS });
    await check(`simple ${label}`);
  }
  await driver.openInMode(program.url, "pro");
  return faults;
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("a11y", { storeText: storeText() }));
  const keys = await invoke("create_rule_set", { name: "Keys", target: "proxy" });
  const rule = { set_id: keys.id, id: null, rule_type: "domain_suffix", payload: "example.org", target: "proxy", ord: null, enabled: true };
  await invoke("save_rule", { input: { ...rule, node_id: null, smart_include: null, smart_exclude: null, chain_id: null } });
  await invoke("add_subscription_text", { name: "Office", content: "trojan://pw@a.example:443#Alpha\ntrojan://pw@b.example:443#Beta\n" });
  await driver.open(program.url);
  await driver.closeErrors();
  // A hosts set with one mapping, made as a user makes it.
  await settingsTab("Hosts");
  await driver.click(page.locator(".dns-ruleset-nav > .glass-btn"));
  await page.locator(".dns-fakeip-modal input").fill("Lab");
  await driver.click(page.locator(".dns-fakeip-modal .glass-btn.primary"));
  await page.locator(".dns-fakeip-modal").waitFor({ state: "detached", timeout: STEP_MS });
  await driver.click(page.locator(".dns-hosts-toolbar .glass-btn.primary"));
  const inputs = page.locator(".dns-fakeip-modal input");
  await inputs.nth(0).fill("nas.lab");
  await inputs.nth(1).fill("192.0.2.7");
  await driver.click(page.locator(".dns-fakeip-modal .glass-btn.primary"));
  await page.locator(".dns-list-item", { hasText: "nas.lab" }).waitFor({ timeout: STEP_MS });
});

after(async () => {
  await endSession({ program, browser });
});

describe("keyboard and screen-reader use (the program)", { timeout: 600_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("the node list chooses a node, folds its groups and moves between rows from the keyboard", async () => {
    await openWithTheme("aerospace");
    await page.keyboard.press("Control+2");
    const rows = page.locator(".node-list-row");
    await rows.first().waitFor({ timeout: STEP_MS });
    // Tab reaches the list at one row, whichever control was before it.
    await page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").last().focus();
    for (let i = 0; i < 4 && !(await focused()).match(/^[0-9a-f]{32}$/); i += 1) await page.keyboard.press("Tab");
    const first = await focused();
    assert.match(first, /^[0-9a-f]{32}$/, "Tab did not reach a node row");
    await page.keyboard.press("ArrowDown");
    const second = await focused();
    assert.notEqual(second, first);
    // Right reaches the heart inside the row, Left comes back to the row.
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement?.className), "node-fav-btn");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focused(), second);
    await page.keyboard.press("Enter");
    const chosen = page.locator(`.node-list-row[data-row-key="${second}"]`);
    await page.waitForFunction((key) => document.querySelector(`[data-row-key="${key}"]`)?.getAttribute("aria-selected") === "true", second, { timeout: STEP_MS });
    assert.equal(await chosen.getAttribute("aria-selected"), "true");
    assert.equal(await page.locator('.node-list-row[aria-selected="true"]').count(), 1);

    // Grouped by profile: a header folds with Enter, the fold-all buttons with Space.
    await driver.click(page.locator(".nodes-view-segs .glass-seg").first().locator(".glass-seg-btn").nth(1));
    const heads = page.locator(".node-list-group-row");
    await heads.first().waitFor({ timeout: STEP_MS });
    const nodeCount = await rows.count();
    await heads.first().focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".node-list-group-row")?.getAttribute("aria-expanded") === "false", null, { timeout: STEP_MS });
    assert.ok((await rows.count()) < nodeCount, "the folded group still shows its nodes");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), /^head:|^[0-9a-f]{32}$/);
    await page.locator(".node-group-fold-label.plus").focus();
    await page.keyboard.press("Space");
    await page.waitForFunction((n) => document.querySelectorAll(".node-list-row").length === n, nodeCount, { timeout: STEP_MS });
    await page.locator(".node-group-fold-label.minus").focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.querySelectorAll(".node-list-row").length === 0, null, { timeout: STEP_MS });
    assert.deepEqual(new Set(await heads.evaluateAll((all) => all.map((h) => h.getAttribute("aria-expanded")))), new Set(["false"]));
    await driver.shot("nodes-folded");
    await page.locator(".node-group-fold-label.plus").focus();
    await page.keyboard.press("Space");
    await driver.click(page.locator(".nodes-view-segs .glass-seg").first().locator(".glass-seg-btn").nth(0));
  });

  test("a rule row opens its editor from the keyboard", async () => {
    await settingsTab("Rules");
    await driver.click(page.locator(".ruleset-item", { hasText: "Keys" }));
    const row = page.locator(".rule-row", { hasText: "example.org" });
    await row.focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator(".rules-form-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.locator(".payload-textarea").inputValue(), "example.org");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("a hosts mapping opens its editor from the keyboard", async () => {
    await settingsTab("Hosts");
    const lab = page.locator(".dns-ruleset-nav .ruleset-item", { hasText: "Lab" });
    await lab.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".dns-ruleset-nav .ruleset-item[aria-current=true]")?.textContent?.includes("Lab"), null, { timeout: STEP_MS });
    const mapping = page.locator(".dns-list-item", { hasText: "nas.lab" });
    await mapping.focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator(".dns-fakeip-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.locator("input").first().inputValue(), "nas.lab");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("a row menu takes focus, moves with the arrows, gives focus back on Escape and leaves Ctrl+2 alone", async () => {
    await page.keyboard.press("Control+3");
    const office = page.locator(".sub-card", { hasText: "Office" });
    const trigger = office.locator(".sub-menu-trigger");
    await trigger.focus();
    await page.keyboard.press("Enter");
    const items = office.locator(".sub-menu-item");
    await items.first().waitFor({ timeout: STEP_MS });
    await page.waitForFunction(() => document.activeElement?.classList.contains("sub-menu-item"), null, { timeout: STEP_MS });
    const texts = await items.allInnerTexts();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), texts[1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), texts[texts.length - 1]);
    await page.keyboard.press("Escape");
    await items.first().waitFor({ state: "detached", timeout: STEP_MS });
    await page.waitForFunction(() => document.activeElement?.classList.contains("sub-menu-trigger"), null, { timeout: STEP_MS });
    // Down on the closed menu's button opens it; Ctrl+2 from inside it still changes the page.
    await page.keyboard.press("ArrowDown");
    await items.first().waitFor({ timeout: STEP_MS });
    await page.keyboard.press("Control+2");
    await page.waitForSelector(".page-enter.nodes-page, .page-enter .nodes-page", { timeout: STEP_MS });
  });

  test("a top navigation tab reached with Tab shows a focus ring in both themes", async () => {
    for (const theme of ["aerospace", "day"]) {
      await openWithTheme(theme);
      await page.locator(".topnav-item").first().focus();
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return { tab: el.classList.contains("topnav-item"), visible: el.matches(":focus-visible"), outline: style.outlineStyle, wide: parseFloat(style.outlineWidth) >= 1.5 };
      });
      assert.deepEqual(ring, { tab: true, visible: true, outline: "solid", wide: true }, theme);
    }
  });

  test("control names follow the language", async () => {
    await page.goto("about:blank");
    await invoke("update_settings", { locale: "zh" });
    await driver.open(program.url);
    await driver.closeErrors();
    await page.locator(".dash-more-btn").waitFor({ timeout: STEP_MS });
    assert.equal(await page.locator(".dash-more-btn").getAttribute("aria-label"), "操作");
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page", { timeout: STEP_MS });
    assert.equal(await page.locator(".settings-tabs .glass-seg").getAttribute("aria-label"), "设置分区");
    const faults = await axeFaults(page);
    await invoke("update_settings", { locale: "en" });
    assert.deepEqual(faults, []);
  });

  for (const theme of ["aerospace", "day"]) {
    test(`axe finds no serious or critical fault on any page or dialog (${theme} theme)`, { skip: auditsSkipped }, async () => {
      assert.deepEqual(await sweep(theme), []);
    });
  }
});
