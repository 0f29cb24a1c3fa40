// The settings page's dialogs against the real program (BREVANTO_BIN): the
// tray picture and the custom accent and background colours on the
// application tab, and the rule-set edit dialog's chain route with its hop
// preview. Without the program these tests are skipped. Screenshots land in
// e2e/screenshots/settings-dialogs/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { changedPixels } from "./contrast.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

/** Two nodes of one enabled subscription; English texts. */
function storeText() {
  const node = (i, name) =>
    trojanNode({ subscription: "a", id: `${String(i).repeat(16)}${"0".repeat(16)}`, name, server: `n${i}.example.com`, port: 443, password: `pw${i}` });
  return providerStoreText([providerSubscription("a", 2)], [node(1, "Tokyo 01"), node(2, "Osaka 02")]);
}

const invoke = (command, args = {}) => program.call(command, args);

const waitForStored = (command, check) => program.waitForAnswer(command, check, STEP_MS);

const rootStyle = (name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
const swatchGroup = (label) => page.locator(`.settings-accent-swatches[aria-label="${label}"]`);

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("settings-dialogs", { storeText: storeText() }));
  await driver.open(program.url);
  await driver.closeErrors();
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-app-page .tray-icon-picks", { timeout: STEP_MS });
});

after(async () => {
  await endSession({ program, browser });
});

describe("the settings dialogs (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("the tray picture picked is stored and shown as chosen", async () => {
    assert.equal(await page.locator('.tray-icon-pick[aria-label="Black"]').getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator(".tray-icon-pick").count(), 10);
    // Every picture loaded (none is a broken image).
    const sizes = await page.locator(".tray-icon-pick img").evaluateAll((imgs) => imgs.map((img) => img.naturalWidth));
    assert.ok(sizes.every((w) => w > 0), sizes.join());
    await driver.click(page.locator('.tray-icon-pick[aria-label="Ghost"]'));
    await waitForStored("get_settings", (s) => s.tray_icon === "ghost");
    await page.waitForSelector('.tray-icon-pick.active[aria-label="Ghost"]');
    await driver.shot("app-tab");

    // Forced colours keep no shadow and draw every border alike: the chosen
    // picture must still look chosen.
    const ghost = page.locator('.tray-icon-pick[aria-label="Ghost"]');
    const shot = async () => {
      await page.evaluate(() => document.activeElement?.blur());
      await page.mouse.move(0, 0);
      return ghost.screenshot({ animations: "disabled" });
    };
    await page.emulateMedia({ forcedColors: "active" });
    try {
      const chosen = await shot();
      await driver.click(page.locator('.tray-icon-pick[aria-label="Black"]'));
      await waitForStored("get_settings", (s) => s.tray_icon === "badge");
      await page.waitForSelector('.tray-icon-pick.active[aria-label="Black"]');
      const other = await shot();
      assert.ok((await changedPixels(page, chosen, other)) > 0, "in forced colours the chosen tray picture looks as the others do");
    } finally {
      await page.emulateMedia({ forcedColors: "none" });
    }
  });

  test("the custom accent previews live, is put back on cancel and stored in lower case", async () => {
    const before = await rootStyle("--primary");
    await driver.click(swatchGroup("Accent color").locator('[aria-label="Custom"]'));
    await page.waitForSelector(".accent-picker-modal");
    const square = await page.locator(".accent-sv").boundingBox();
    await page.mouse.move(square.x + square.width * 0.8, square.y + square.height * 0.2);
    await page.mouse.down();
    await page.mouse.move(square.x + square.width * 0.9, square.y + square.height * 0.1, { steps: 4 });
    await page.mouse.up();
    assert.notEqual(await rootStyle("--primary"), before);
    await driver.shot("accent-dialog");
    await driver.click(page.locator(".accent-picker-modal .modal-footer .glass-btn").first());
    await page.waitForSelector(".accent-picker-modal", { state: "detached" });
    assert.equal(await rootStyle("--primary"), before);
    assert.equal((await invoke("get_settings")).accent, "green");

    await driver.click(swatchGroup("Accent color").locator('[aria-label="Custom"]'));
    await page.locator(".accent-hex-field input").fill("#3366CC");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".accent-picker-modal", { state: "detached" });
    await waitForStored("get_settings", (s) => s.accent === "#3366cc");
    await page.waitForSelector('.settings-accent-swatches[aria-label="Accent color"] [aria-label="Custom"].active');
  });

  test("the custom background shows as glow while chosen and is stored on save", async () => {
    const before = await rootStyle("--glow-rgb");
    await driver.click(swatchGroup("Background color").locator('[aria-label="Custom"]'));
    await page.locator(".accent-hex-field input").fill("102030");
    assert.equal(await rootStyle("--glow-rgb"), "16, 32, 48");
    await driver.shot("glow-dialog");
    await driver.click(page.locator(".accent-picker-modal .close-btn"));
    assert.equal(await rootStyle("--glow-rgb"), before);

    await driver.click(swatchGroup("Background color").locator('[aria-label="Custom"]'));
    await page.locator(".accent-hex-field input").fill("102030");
    await driver.click(page.locator(".accent-picker-modal .glass-btn.primary"));
    await waitForStored("get_settings", (s) => s.glow_color === "#102030");
    assert.equal(await rootStyle("--glow-rgb"), "16, 32, 48");
    assert.equal((await invoke("get_settings")).accent, "#3366cc");
  });

  test("the edit-set dialog finds a chain by name, previews its hops and routes the set through it", async () => {
    const [tokyo, osaka] = await invoke("list_all_nodes");
    const pool = await invoke("create_pool", { name: "Kansai", mode: { mode: "keyword", include: ["Osaka"], exclude: [] } });
    await invoke("create_chain", { name: "Decoy", hops: [{ kind: "node", node_id: osaka.id }, { kind: "node", node_id: tokyo.id }] });
    const chain = await invoke("create_chain", {
      name: "Relay",
      hops: [{ kind: "node", node_id: tokyo.id }, { kind: "pool", pool_id: pool.id }],
    });
    const set = await invoke("create_rule_set", { name: "Video", target: "proxy" });

    await driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(2));
    const item = page.locator(".ruleset-item", { hasText: "Video" });
    await item.waitFor({ timeout: STEP_MS });
    await driver.click(item.locator(".rule-menu-trigger"));
    await driver.click(page.locator(".ruleset-menu-pop > button", { hasText: "Edit set" }));
    await page.waitForSelector(".edit-set-modal");
    await driver.click(page.locator(".edit-set-route-block .glass-seg-btn").last());
    assert.equal(await page.locator(".edit-set-chain-hops").innerText().then((t) => t.includes("No hops")), true);

    await page.locator(".edit-set-modal .rule-chain-pick input").fill("rel");
    const options = page.locator(".edit-set-modal .rule-chain-pick [role=option]");
    assert.deepEqual(await options.allInnerTexts(), ["Select a chain for this rule", "Relay"]);
    await options.filter({ hasText: "Relay" }).dispatchEvent("pointerdown");
    await page.waitForSelector(".edit-set-chain-hop-chip");
    assert.deepEqual(await page.locator(".edit-set-chain-hop-chip").allInnerTexts(), ["Tokyo 01", "Kansai"]);
    await driver.shot("edit-set-chain");

    await driver.click(page.locator(".edit-set-modal .set-save"));
    await page.waitForSelector(".edit-set-modal", { state: "detached", timeout: STEP_MS });
    const stored = await invoke("get_rule_set", { id: set.id });
    assert.equal(stored.strategy, "chain");
    assert.equal(stored.chain_id, chain.id);
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
