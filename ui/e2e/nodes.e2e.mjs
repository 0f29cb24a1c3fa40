// The Nodes page against the real program (BREVANTO_BIN), over a store of a
// few hundred nodes: search, sort, grouping, favourites, the detail and edit
// dialogs, and the pool and chain commands the page's client calls. Skipped
// with the fake bridge, which holds no store. Screenshots land in
// e2e/screenshots/nodes/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS, unexpectedConsoleErrors } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const NODE_COUNT = 300;
const REGIONS = ["🇭🇰 香港", "日本 东京", "US Seattle", "Singapore", "<img src=x onerror=alert(1)>"];

/** Subscription a (enabled) holds the nodes; b (disabled) one node that never shows. */
function storeText() {
  const node = (subscription, i, name) =>
    trojanNode({
      subscription,
      id: `${i.toString(16).padStart(16, "0")}${"0".repeat(16)}`,
      name,
      server: `n${i}.example.com`,
      port: 443 + (i % 7),
      password: `pw${i}`,
      ...(i % 3 === 0 ? { latency_ms: 40 + ((i * 37) % 400), latency_at: 1_700_000_000 } : {}),
    });
  const nodes = [];
  for (let i = 0; i < NODE_COUNT; i += 1) {
    nodes.push(node("a", i, `${REGIONS[i % REGIONS.length]} ${String(i).padStart(3, "0")}`));
  }
  nodes.push(node("b", NODE_COUNT, "hidden node"));
  return providerStoreText([providerSubscription("a", NODE_COUNT), providerSubscription("b", 1, false)], nodes);
}

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

const invoke = (command, args = {}) => program.call(command, args);

const shownNames = () => page.locator(".nodes-page .node-list-name").allInnerTexts();

async function waitForCount(text) {
  await page.waitForFunction(
    (want) => document.querySelector(".nodes-page .page-desc .mono")?.textContent === want &&
      !document.querySelector(".nodes-page .empty:not(.card)"),
    text,
    { timeout: STEP_MS },
  );
}

describe("the Nodes page (the program)", { skip: !real, timeout: 240_000 }, () => {
  before(async () => {
    ({ program, browser, page, driver } = await startSession("nodes", { storeText: storeText() }));
    await driver.open(program.url);
    await driver.goToTab(1);
    await waitForCount(`${NODE_COUNT} nodes`);
  });

  after(async () => {
    await endSession({ program, browser });
  });

  test("lists the enabled subscription's nodes, virtualised, names as text", async () => {
    const rendered = await page.locator(".nodes-page .node-list-row").count();
    assert.ok(rendered > 0 && rendered < NODE_COUNT, `rendered ${rendered} rows`);
    assert.ok((await shownNames()).includes("<img src=x onerror=alert(1)> 004"));
    assert.equal(await page.locator(".nodes-page img").count(), 0);
    await driver.shot("pro-day-list");
  });

  test("searches and sorts as the program does", async () => {
    await page.fill(".nodes-page input.search", "  SEATTLE ");
    await waitForCount(`${NODE_COUNT / 5} / ${NODE_COUNT / 5} nodes`);
    const names = await shownNames();
    assert.ok(names.every((n) => n.startsWith("US Seattle")), names.join(" | "));

    await driver.click(page.locator(".nodes-page .glass-seg").first().getByText("Latency"));
    await page.waitForTimeout(400);
    const ids = await invoke("list_node_ids", { query: "seattle", sortMode: "latency" });
    const page1 = await invoke("list_nodes_page", { query: "seattle", sortMode: "latency", limit: 500 });
    assert.deepEqual(page1.nodes.map((n) => n.id), ids);
    assert.deepEqual(await shownNames(), page1.nodes.map((n) => n.name));
    await driver.shot("pro-day-search-latency");

    await driver.click(page.locator(".nodes-page .glass-seg").first().getByText("Default"));
    await page.fill(".nodes-page input.search", "");
    await waitForCount(`${NODE_COUNT} nodes`);
  });

  test("a search or sort change reloads the list: a node renamed in the store meanwhile shows", async () => {
    const [id] = await invoke("list_node_ids", { query: "singapore" });
    const [{ name }] = (await invoke("list_all_nodes", {})).filter((n) => n.id === id);
    await invoke("rename_node", { id, name: "Renamed in the store" });
    await driver.click(page.locator(".nodes-page .glass-seg").first().getByText("Name"));
    await page.fill(".nodes-page input.search", "renamed in the store");
    await waitForCount("1 / 1 nodes");
    assert.deepEqual(await shownNames(), ["Renamed in the store"]);

    await invoke("rename_node", { id, name });
    await driver.click(page.locator(".nodes-page .glass-seg").first().getByText("Default"));
    await page.fill(".nodes-page input.search", "");
    await waitForCount(`${NODE_COUNT} nodes`);
    await page.fill(".nodes-page input.search", name);
    await waitForCount("1 / 1 nodes");
    await page.fill(".nodes-page input.search", "");
    await waitForCount(`${NODE_COUNT} nodes`);
  });

  test("follows the store: reads the list again when the window comes back, and drops a row that vanished, clicked or not", async () => {
    const [id] = await invoke("list_node_ids", { query: "seattle" });
    const [{ name }] = (await invoke("list_all_nodes", {})).filter((n) => n.id === id);
    await invoke("rename_node", { id, name: "Renamed while away" });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(
      () => [...document.querySelectorAll(".nodes-page .node-list-name")].some((n) => n.textContent === "Renamed while away"),
      null,
      { timeout: STEP_MS },
    );
    await invoke("rename_node", { id, name });

    // A second profile beside the first, whose one node then goes from the store.
    await invoke("set_mix_mode", { mix: true });
    await invoke("add_subscription_node", { name: "Vanishing", uri: "trojan://pw@vanish.example.com:443#Vanishing" });
    const subscription = (await invoke("list_subscriptions", {})).find((s) => s.name === "Vanishing");
    if (!subscription.enabled) await invoke("activate_subscription", { id: subscription.id });
    await page.fill(".nodes-page input.search", "vanishing");
    const row = page.locator(".nodes-page .node-list-row", { hasText: "Vanishing" });
    await row.waitFor({ timeout: STEP_MS });
    await invoke("remove_subscription", { id: subscription.id });
    // The program's cue of the removal takes the row off by itself; a click
    // that meets the row first must take it off as quietly.
    await row.click({ timeout: 2000 }).catch(async (error) => {
      if ((await row.count()) > 0) throw error;
    });
    await row.waitFor({ state: "detached", timeout: STEP_MS });
    assert.equal(await page.locator("[role=dialog]").count(), 0);
    await invoke("set_mix_mode", { mix: false });
    await page.fill(".nodes-page input.search", "");
    await waitForCount(`${NODE_COUNT} nodes`);
  });

  test("stars and unstars a node, and shows favourites only", async () => {
    const first = page.locator(".nodes-page .node-list-row").first();
    const name = await first.locator(".node-list-name").innerText();
    await driver.click(first.locator(".node-fav-btn"));
    await page.waitForSelector(".nodes-page .node-list-row .node-fav-btn.on");
    // The star shows at once; the program stores it a moment later.
    const favourites = (nodes) => (Array.isArray(nodes) ? nodes.filter((n) => n.favorite).map((n) => n.name) : null);
    const stored = await program.waitForAnswer("list_all_nodes", (nodes) => favourites(nodes)?.length > 0, STEP_MS);
    assert.deepEqual(favourites(stored), [name]);

    await driver.click(page.locator(".nodes-page .glass-switch-capsule"));
    await page.waitForFunction(() => document.querySelectorAll(".nodes-page .node-list-row").length === 1);
    await driver.shot("pro-day-favourites");
    await driver.click(page.locator(".nodes-page .node-list-row .node-fav-btn"));
    await page.waitForSelector(".nodes-page .empty.card");
    await driver.settle();
    await program.waitForAnswer("list_all_nodes", (nodes) => favourites(nodes)?.length === 0, STEP_MS);
    await driver.click(page.locator(".nodes-page .glass-switch-capsule"));
    await waitForCount(`${NODE_COUNT} nodes`);
  });

  test("groups by region and folds a group", async () => {
    await driver.click(page.locator(".nodes-view-segs .glass-seg").first().getByText("Region"));
    await page.waitForSelector(".nodes-page .node-list-group-row");
    // Folded, every header is in view.
    await driver.click(page.locator(".nodes-page .node-group-fold-label.minus"));
    await page.waitForFunction(() => document.querySelectorAll(".nodes-page .node-group-label").length === 5);
    assert.equal(await page.locator(".nodes-page .node-list-row").count(), 0);
    const labels = await page.locator(".nodes-page .node-group-label").allInnerTexts();
    assert.deepEqual(labels, ["Hong Kong", "Japan", "Singapore", "United States", "Other"]);
    await driver.click(page.locator(".nodes-page .node-list-group-row").first());
    await page.waitForSelector(".nodes-page .node-list-row");
    await driver.shot("pro-day-grouped");
    await driver.click(page.locator(".nodes-page .node-group-fold-label.plus"));
    await driver.click(page.locator(".nodes-view-segs .glass-seg").first().getByText("None"));
  });

  test("edits a node from its card and the list follows", async () => {
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().getByText("Grid"));
    const card = page.locator(".nodes-page .node-card").first();
    await card.waitFor();
    await driver.click(card.locator(".sub-menu-trigger"));
    await driver.click(page.locator(".sub-menu-pop .sub-menu-item").nth(0));
    await page.waitForSelector(".node-detail-modal");
    await driver.shot("pro-day-detail");
    await driver.click(page.locator(".node-detail-modal .icon-btn"));

    await driver.click(card.locator(".sub-menu-trigger"));
    await driver.click(page.locator(".sub-menu-pop .sub-menu-item").nth(1));
    await page.waitForSelector(".config-add-modal .node-draft");
    await driver.shot("pro-day-edit");
    await page.fill(".config-add-modal .node-edit-name", "Edited in the browser");
    await driver.click(page.locator(".config-add-modal .glass-btn.primary"));
    await page.waitForSelector(".config-add-modal", { state: "detached", timeout: STEP_MS });
    await page.waitForFunction(
      () => document.querySelector(".nodes-page .node-card-name")?.textContent === "Edited in the browser",
    );
    const [edited] = (await invoke("list_all_nodes", {})).filter((n) => n.name === "Edited in the browser");
    assert.equal(edited.server, "n0.example.com");
    assert.equal(edited.tls, undefined, "TLS stays off as it was");
  });

  test("shows both themes in both views", async () => {
    await driver.click(page.locator(".topnav-theme-btn").nth(1));
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    await driver.shot("pro-dark-grid");
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().getByText("List"));
    await page.waitForSelector(".nodes-page .node-list-row");
    await driver.shot("pro-dark-list");
    await driver.click(page.locator(".topnav-theme-btn").nth(0));
  });

  test("creates and deletes a pool and a chain, refusals unchanged", async () => {
    const [hk, jp] = await invoke("list_node_ids", { query: "香港" }).then((ids) => ids.slice(0, 2));
    const pool = await invoke("create_pool", { name: " HK ", mode: { mode: "keyword", include: ["香港"], exclude: [] } });
    assert.equal(pool.name, "HK");
    const chain = await invoke("create_chain", {
      name: "Relay",
      hops: [{ kind: "node", node_id: hk }, { kind: "pool", pool_id: pool.id }],
    });
    const refused = await program.invoke("delete_pool", { id: pool.id });
    assert.equal(refused.status >= 400, true);
    assert.equal(refused.body, "config error: 节点池被以下链路引用，无法删除：Relay");
    assert.equal((await invoke("list_pools", {})).length, 1);
    await invoke("update_chain", { id: chain.id, name: "Relay", hops: [{ kind: "node", node_id: hk }, { kind: "node", node_id: jp }] });
    assert.equal(await invoke("delete_pool", { id: pool.id }), null);
    assert.equal(await invoke("delete_chain", { id: chain.id }), null);
    assert.deepEqual(await invoke("list_chains", {}), []);
    assert.deepEqual(await invoke("list_chain_usage", {}), {});
  });

  test("shows the nodes in simple mode, in both themes", async () => {
    for (const [index, theme] of [[0, "day"], [1, "dark"]]) {
      await driver.click(page.locator(".topnav-theme-btn").nth(index));
      await driver.click(page.locator(".ui-mode-menu-trigger"));
      await driver.click(page.locator(".ui-mode-menu-item").first());
      await page.waitForSelector(".simple-shell", { timeout: STEP_MS });
      await page.setViewportSize({ width: 420, height: 720 });
      await driver.goToTab(1);
      await page.waitForSelector(".simple-servers .simple-node-list", { timeout: STEP_MS });
      assert.ok((await page.locator(".simple-servers .simple-node-list").innerText()).includes("<img src=x onerror=alert(1)> 004"));
      assert.equal(await page.locator(".simple-servers img").count(), 0);
      await driver.shot(`simple-${theme}-servers`);
      if (theme === "day") {
        // A link handed to the program opens the add dialog here too, filled in.
        await program.openLink("clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub&name=Home");
        const dialog = page.locator(".config-add-modal");
        await dialog.waitFor({ timeout: STEP_MS });
        assert.equal(await dialog.getByLabel("Subscription URL").inputValue(), "https://example.com/sub");
        assert.equal(await nameInput(dialog).inputValue(), "Home");
        await driver.shot("simple-day-link");
        await driver.click(dialog.locator(".modal-footer .glass-btn").first());
        await dialog.waitFor({ state: "detached", timeout: STEP_MS });
        // Closing clears the pending links; the page does not wait for that
        // before the dialog goes.
        await program.waitForAnswer("peek_pending_import_urls", (urls) => urls === null, STEP_MS);
      }
      await driver.click(page.locator(".ui-mode-menu-trigger"));
      await driver.click(page.locator(".ui-mode-menu-item").nth(1));
      await page.waitForSelector(".app-shell:not(.simple-shell)", { timeout: STEP_MS });
      await page.setViewportSize({ width: 1100, height: 760 });
    }
    await driver.click(page.locator(".topnav-theme-btn").nth(0));
  });

  /** Opens the add dialog from the Profiles page on the type that the tab text names. */
  async function openAddDialog(type) {
    await driver.goToTab(2);
    await driver.closeErrors();
    await driver.click(page.locator(".config-page .config-add"));
    const dialog = page.locator(".config-add-modal");
    await driver.click(dialog.locator(".glass-seg-btn", { hasText: type }));
    return dialog;
  }

  async function chooseProtocol(dialog, label) {
    await driver.click(dialog.locator(".node-draft .solid-select-trigger").first());
    await driver.click(page.locator(".solid-select-option", { hasText: label }).first());
  }

  const nameInput = (dialog) => dialog.getByLabel("Name", { exact: true });
  const draftInput = (dialog, caption) => dialog.locator(".node-draft .field", { hasText: caption }).locator("input").first();

  test("a refused node shows the program's text inside the dialog, keeps the input and stores nothing", async () => {
    const before = { subs: await invoke("list_subscriptions", {}), nodes: (await invoke("list_all_nodes", {})).length };
    const dialog = await openAddDialog("Manual");
    const submit = dialog.locator(".modal-footer .glass-btn.primary");
    await chooseProtocol(dialog, "ShadowTLS");
    await dialog.locator('.node-draft input[placeholder="example.com"]').fill("stls.example.com");
    assert.equal(await submit.isDisabled(), true, "no name yet");
    await nameInput(dialog).fill("Shadow");
    // A new form carries version 4, which ShadowTLS does not have: the program says so.
    await driver.click(submit);
    const error = page.locator(".error-modal");
    await error.waitFor({ timeout: STEP_MS });
    assert.equal(await error.locator(".error-modal-text").innerText(), "invalid proxy entry 'Shadow': shadowtls: version must be 1, 2, or 3");
    await driver.shot("add-refused");
    await error.locator(".modal-footer .glass-btn").last().click();
    assert.equal(await nameInput(dialog).inputValue(), "Shadow");
    assert.equal(await dialog.locator('.node-draft input[placeholder="example.com"]').inputValue(), "stls.example.com");

    await driver.click(dialog.locator(".modal-footer .glass-btn").first());
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    assert.deepEqual(await invoke("list_subscriptions", {}), before.subs);
    assert.equal((await invoke("list_all_nodes", {})).length, before.nodes);
  });

  test("adds a hand-filled node through the dialog and the Nodes page lists it", async () => {
    const dialog = await openAddDialog("Manual");
    await nameInput(dialog).fill("Hand <b>made</b>");
    await chooseProtocol(dialog, "Trojan");
    await dialog.locator('.node-draft input[placeholder="example.com"]').fill("hand.example.com");
    await draftInput(dialog, "Password").fill("secret-pw");
    assert.equal(await draftInput(dialog, "Password").getAttribute("type"), "password");
    await driver.shot("add-manual");
    await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    await page.locator(".sub-card", { hasText: "Hand <b>made</b>" }).waitFor({ timeout: STEP_MS });

    const added = (await invoke("list_subscriptions", {})).find((s) => s.name === "Hand <b>made</b>");
    assert.equal(added.source_kind, "node");
    const [node] = await invoke("list_subscription_nodes", { id: added.id });
    assert.deepEqual([node.name, node.protocol, node.server, node.port], ["Hand <b>made</b>", "trojan", "hand.example.com", 443]);

    // The Nodes page shows the enabled profiles' nodes; the new one among them once it is on.
    if (!added.enabled) await invoke("activate_subscription", { id: added.id });
    await driver.goToTab(1);
    await driver.closeErrors();
    await page.fill(".nodes-page input.search", "hand");
    await page.waitForFunction(
      () => [...document.querySelectorAll(".nodes-page .node-list-name, .nodes-page .node-card-name")].some((n) => n.textContent === "Hand <b>made</b>"),
      null,
      { timeout: STEP_MS },
    );
    assert.equal(await page.locator(".nodes-page b").count(), 0);
    await driver.shot("added-in-list");
    await page.fill(".nodes-page input.search", "");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    assert.deepEqual(browser.seen.dialogs, []);
    // The refusals above are the program's answers the dialog showed.
    // The node that vanished under a click is the other refusal: the page read its list again instead.
    const refused = ({ text, url }) =>
      /status of 400/.test(text) && /\/invoke\/(add_subscription_node|set_current_node)$/.test(url);
    assert.deepEqual(unexpectedConsoleErrors(browser.seen.consoleErrors).filter((error) => !refused(error)), []);
  });
});
