// The settings page's chain tab against the real program (BREVANTO_BIN): a
// keyword pool made in its dialog, a chain drawn in the graph editor by
// clicks, drags and a handle-to-handle edge, both read back from the store,
// the editor's refusals, and deletion. Without the program these tests are
// skipped. Screenshots land in e2e/screenshots/chain/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS, unexpectedConsoleErrors } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

const NAMES = ["Tokyo 01", "Osaka 02", "Kansai 03"];
const nodeId = (i) => `${String(i + 1).repeat(16)}${"0".repeat(16)}`;

/** Three nodes of one enabled subscription; English texts. */
function storeText() {
  const node = (i) =>
    trojanNode({ subscription: "a", id: nodeId(i), name: NAMES[i], server: `n${i}.example.com`, port: 443, password: `pw${i}` });
  return providerStoreText([providerSubscription("a", 3)], NAMES.map((_, i) => node(i)));
}

const invoke = (command, args = {}) => program.call(command, args);

const waitForStored = (command, check) => program.waitForAnswer(command, check, STEP_MS);

const editor = () => page.locator(".chain-editor-modal");
const candidate = (name) => editor().locator(".chain-candidate-item", { hasText: name });
const hopBox = (name) => editor().locator(`.react-flow__node:has([data-hop-label="${name}"])`);
// The page turns titles into its own quick tooltips.
const tip = (locator) => locator.getAttribute("data-fast-tip");
const status = () => editor().locator(".chain-graph-status").innerText();

async function openEditor() {
  await driver.click(page.locator(".chain-section").nth(1).locator(".chain-section-head .glass-btn"));
  await editor().locator(".chain-editor-canvas .react-flow").waitFor({ timeout: STEP_MS });
}

/** Presses on a sidebar candidate, moves the pointer `dx`, `dy` in steps and lets go. */
async function dragCandidate(name, to) {
  const box = await candidate(name).boundingBox();
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let step = 1; step <= 5; step += 1) {
    await page.mouse.move(from.x + ((to.x - from.x) * step) / 5, from.y + ((to.y - from.y) * step) / 5);
  }
  await page.mouse.up();
}

/** Drags from one hop's right-hand handle to another's left-hand handle. */
async function connect(from, to) {
  await hopBox(from).hover();
  const source = await hopBox(from).locator(".react-flow__handle.source").boundingBox();
  await hopBox(to).hover();
  const target = await hopBox(to).locator(".react-flow__handle.target").boundingBox();
  const start = { x: source.x + source.width / 2, y: source.y + source.height / 2 };
  const end = { x: target.x + target.width / 2, y: target.y + target.height / 2 };
  await page.mouse.move(start.x, start.y);
  // The hovered handle grows; it must stay under the pointer, or the press
  // that follows pans the canvas (a busy machine presses late enough to show it).
  const handle = hopBox(from).locator(".react-flow__handle.source");
  await handle.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  const grown = await handle.boundingBox();
  assert.ok(
    Math.abs(grown.x + grown.width / 2 - start.x) < 1 && Math.abs(grown.y + grown.height / 2 - start.y) < 1,
    `the handle grew away from the pointer: centre ${grown.x + grown.width / 2},${grown.y + grown.height / 2}, pointer ${start.x},${start.y}`,
  );
  await page.mouse.down();
  for (let step = 1; step <= 8; step += 1) {
    await page.mouse.move(start.x + ((end.x - start.x) * step) / 8, start.y + ((end.y - start.y) * step) / 8);
  }
  await page.mouse.up();
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("chain", { storeText: storeText() }));
  await driver.open(program.url);
  await driver.closeErrors();
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page");
  await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Proxy Chain" }));
  await page.waitForSelector(".chain-embed .chain-section", { timeout: STEP_MS });
});

after(async () => {
  await endSession({ program, browser });
});

describe("the chain tab (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("makes a keyword pool whose matches show as it is typed", async () => {
    await page.getByText("No pools yet.").waitFor({ timeout: STEP_MS });
    await driver.click(page.locator(".chain-section").first().locator(".chain-section-head .glass-btn"));
    const dialog = page.locator(".chain-pool-modal");
    await dialog.locator("input").first().fill("Kansai area");
    await driver.click(dialog.locator(".glass-seg-btn", { hasText: "Keyword filter" }));
    assert.match(await dialog.locator(".chain-pool-match-count").innerText(), /Matches 3 nodes · All nodes/);
    await dialog.getByPlaceholder("e.g. HK SG (blank = all nodes)").fill("osaka kansai");
    await dialog.getByPlaceholder("e.g. test expired").fill("03");
    assert.equal(await dialog.locator(".chain-pool-match-count").innerText(), "Matches 1 node");
    assert.equal(await dialog.locator(".chain-pool-match-names").innerText(), "Osaka 02");
    await driver.shot("pool-dialog");
    await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });

    const [pool] = await waitForStored("list_pools", (pools) => pools.length === 1);
    assert.deepEqual(pool.mode, { mode: "keyword", include: ["osaka", "kansai"], exclude: ["03"] });
    const row = page.locator(".chain-pool-row");
    assert.equal(await row.locator(".chain-pool-row-kw").innerText(), "+osaka +kansai \u221203");
    assert.equal(await row.locator(".chain-row-meta").first().innerText(), "1 node");
  });

  test("builds a chain by clicking candidates and stores its hops in order", async () => {
    await openEditor();
    assert.equal(await status(), "Add at least two hops");
    await driver.click(candidate("Tokyo 01"));
    await driver.click(candidate("Osaka 02"));
    await driver.click(editor().locator(".chain-editor-sidebar .glass-seg-btn", { hasText: "Pool" }));
    await driver.click(candidate("Kansai area"));
    assert.equal(await status(), "✓ Single path · 3 hops");
    assert.equal(await editor().locator(".chain-editor-name-field input").inputValue(), "Tokyo 01 → Osaka 02 → Kansai area");
    // An edge is drawn once both its hops have been measured.
    await page.waitForFunction(() => document.querySelectorAll(".chain-editor-modal .react-flow__edge").length === 2);
    assert.equal(await tip(hopBox("Tokyo 01").locator(".chain-hop-badge")), "Entry (client side)");
    assert.equal(await tip(hopBox("Kansai area").locator(".chain-hop-badge")), "Exit (internet side)");
    // Clicking a hop already drawn only selects it.
    await driver.click(editor().locator(".chain-editor-sidebar .glass-seg-btn", { hasText: "Node" }));
    await driver.click(candidate("Tokyo 01"));
    assert.equal(await editor().locator(".react-flow__node").count(), 3);
    assert.equal(await editor().locator(".react-flow__node.selected").count(), 1);
    await driver.shot("editor-three-hops");

    await editor().locator(".chain-editor-name-field input").fill("Japan relay");
    await driver.click(editor().locator(".modal-footer .glass-btn.primary"));
    await editor().waitFor({ state: "detached", timeout: STEP_MS });

    const [chain] = await waitForStored("list_chains", (chains) => chains.length === 1);
    const [pool] = await invoke("list_pools");
    assert.equal(chain.name, "Japan relay");
    assert.deepEqual(chain.hops, [
      { kind: "node", node_id: nodeId(0) },
      { kind: "node", node_id: nodeId(1) },
      { kind: "pool", pool_id: pool.id },
    ]);
    const card = page.locator(".chain-card");
    await card.waitFor({ timeout: STEP_MS });
    assert.deepEqual(await card.locator(".chain-station-name").allInnerTexts(), ["Tokyo 01", "Osaka 02", "Kansai area"]);
    assert.equal(await card.locator(".chain-card-usage").innerText(), "Not referenced by any rule set");
    assert.match(await page.locator(".chain-pool-row .chain-card-usage").innerText(), /Used by 1 chain\b/);
  });

  test("tells a click from a drag, proposes names again once cleared, and removes the selected hop", async () => {
    await openEditor();
    const nameField = editor().locator(".chain-editor-name-field input");
    const box = await candidate("Tokyo 01").boundingBox();
    const press = { x: box.x + 20, y: box.y + box.height / 2 };
    // 4 pixels is still a click: appended.
    await page.mouse.move(press.x, press.y);
    await page.mouse.down();
    await page.mouse.move(press.x + 4, press.y);
    await page.mouse.up();
    await hopBox("Tokyo 01").waitFor({ timeout: STEP_MS });
    assert.equal(await nameField.inputValue(), "Tokyo 01");
    // Nothing is sent without a name, nor for a single hop.
    await nameField.fill("");
    await driver.click(editor().locator(".modal-footer .glass-btn.primary"));
    assert.equal(await editor().locator(".chain-editor-name-field.field-invalid .field-invalid-msg").innerText(), "Chain name is required");
    await nameField.fill("One");
    assert.equal(await editor().locator(".chain-editor-name-field.field-invalid").count(), 0);
    await driver.click(editor().locator(".modal-footer .glass-btn.primary"));
    assert.match(await page.locator(".error-modal .error-modal-text").innerText(), /at least 2 hops/);
    await driver.closeErrors();
    await nameField.fill("");
    // 6 pixels is a drag, released beside the canvas: nothing.
    const osaka = await candidate("Osaka 02").boundingBox();
    await page.mouse.move(osaka.x + 20, osaka.y + osaka.height / 2);
    await page.mouse.down();
    await page.mouse.move(osaka.x + 26, osaka.y + osaka.height / 2);
    await page.mouse.up();
    // A drag that Escape ends adds nothing and leaves the dialog open.
    const canvas = await editor().locator(".chain-editor-canvas").boundingBox();
    await page.mouse.move(osaka.x + 20, osaka.y + osaka.height / 2);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 200, canvas.y + 200);
    await page.keyboard.press("Escape");
    await page.mouse.up();
    assert.equal(await editor().count(), 1);
    assert.equal(await editor().locator(".react-flow__node").count(), 1);
    assert.equal((await invoke("list_chains")).length, 1);

    await driver.click(candidate("Osaka 02"));
    assert.equal(await nameField.inputValue(), "Tokyo 01 → Osaka 02");
    await nameField.fill("Mine");
    await nameField.fill("");
    await driver.click(candidate("Kansai 03"));
    assert.equal(await nameField.inputValue(), "Tokyo 01 → Osaka 02 → Kansai 03");

    await driver.click(hopBox("Osaka 02").locator(".chain-hop-head"));
    await driver.click(editor().locator(".chain-editor-sidebar-actions .glass-btn", { hasText: "Remove selected" }));
    assert.equal(await editor().locator(".react-flow__node").count(), 2);
    assert.equal(await editor().locator(".react-flow__edge").count(), 0);
    assert.match(await status(), /Not a single path/);
    await driver.click(editor().locator(".modal-footer .glass-btn", { hasText: "Cancel" }));
    await editor().waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("refuses hops dropped apart, then accepts them joined handle to handle", async () => {
    await openEditor();
    const canvas = await editor().locator(".chain-editor-canvas").boundingBox();
    await dragCandidate("Tokyo 01", { x: canvas.x + 160, y: canvas.y + 120 });
    await dragCandidate("Kansai 03", { x: canvas.x + 160, y: canvas.y + 300 });
    await hopBox("Kansai 03").waitFor({ timeout: STEP_MS });
    assert.equal(await editor().locator(".react-flow__edge").count(), 0);
    assert.match(await status(), /Not a single path/);
    // A drag released outside the canvas adds nothing.
    await dragCandidate("Osaka 02", { x: canvas.x - 60, y: canvas.y - 40 });
    assert.equal(await editor().locator(".react-flow__node").count(), 2);

    await editor().locator(".chain-editor-name-field input").fill("Apart");
    await driver.click(editor().locator(".modal-footer .glass-btn.primary"));
    const refusal = page.locator(".error-modal .error-modal-text");
    assert.match(await refusal.innerText(), /single straight line/);
    await driver.closeErrors();

    await driver.shot("editor-apart");
    await connect("Kansai 03", "Tokyo 01");
    await editor().locator(".react-flow__edge").first().waitFor({ timeout: STEP_MS });
    assert.equal(await status(), "✓ Single path · 2 hops");
    // The way back would close a cycle: refused.
    await connect("Tokyo 01", "Kansai 03");
    assert.equal(await editor().locator(".react-flow__edge").count(), 1);
    await driver.click(editor().locator(".modal-footer .glass-btn.primary"));
    await editor().waitFor({ state: "detached", timeout: STEP_MS });
    const chains = await waitForStored("list_chains", (list) => list.length === 2);
    assert.deepEqual(chains.find((c) => c.name === "Apart").hops, [
      { kind: "node", node_id: nodeId(2) },
      { kind: "node", node_id: nodeId(0) },
    ]);
  });

  test("shows the tab and the editor in both themes", async () => {
    for (const [index, theme] of [[0, "day"], [1, "aerospace"]]) {
      await driver.click(page.locator(".topnav-theme-btn").nth(index));
      assert.equal(await page.getAttribute("html", "data-theme"), theme);
      await driver.shot(`chain-tab-${theme}`);
      await driver.click(page.locator(".chain-card", { hasText: "Japan relay" }).locator(".rule-menu-trigger"));
      await driver.click(page.locator(".chain-menu-pop .rule-menu-item", { hasText: "Edit" }));
      await hopBox("Osaka 02").waitFor({ timeout: STEP_MS });
      assert.equal(await status(), "✓ Single path · 3 hops");
      await driver.shot(`chain-editor-${theme}`);
      await driver.click(editor().locator(".modal-footer .glass-btn", { hasText: "Cancel" }));
      await editor().waitFor({ state: "detached", timeout: STEP_MS });
    }
    await driver.click(page.locator(".topnav-theme-btn").nth(0));
  });

  test("shows the program's refusal to delete a pool a chain uses", async () => {
    await driver.click(page.locator(".chain-pool-row").locator(".rule-menu-trigger"));
    await driver.click(page.locator(".chain-menu-pop .rule-menu-item.danger"));
    await driver.click(page.locator(".chain-confirm-modal .glass-btn.danger"));
    const shown = page.locator(".error-modal .error-modal-text");
    assert.match(await shown.innerText(), /节点池被以下链路引用，无法删除：Japan relay$/);
    await driver.closeErrors();
    assert.equal((await invoke("list_pools")).length, 1);
    assert.equal(await page.locator(".chain-pool-row").count(), 1);
  });

  test("deletes a chain after the confirmation", async () => {
    const card = page.locator(".chain-card", { hasText: "Apart" });
    await driver.click(card.locator(".rule-menu-trigger"));
    await driver.click(page.locator(".chain-menu-pop .rule-menu-item.danger"));
    await page.getByText("Delete chain “Apart”?", { exact: false }).waitFor({ timeout: STEP_MS });
    await driver.click(page.locator(".chain-confirm-modal .glass-btn.danger"));
    await waitForStored("list_chains", (list) => list.length === 1);
    await card.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("raised no page errors, console errors or content security policy violations", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    // The refused delete is the one failed call.
    const refused = ({ text, url }) => /status of 400/.test(text) && url.endsWith("/invoke/delete_pool");
    assert.deepEqual(unexpectedConsoleErrors(browser.seen.consoleErrors).filter((e) => !refused(e)), []);
    assert.deepEqual(browser.seen.cspViolations, []);
  });
});
