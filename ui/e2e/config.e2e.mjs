// The Profiles page against the real program and a subscription server on
// loopback: a URL added through the dialog is fetched and its nodes show on
// the Nodes page, a refresh picks up changed content, an edit stores the new
// name, address and schedule, a removal takes the profile and its nodes away,
// a file picked in the page is imported as its text, a subscription with
// links the parser cannot read opens the skipped-nodes report, and a node
// filled in by hand becomes a profile of its own. Without BREVANTO_BIN the tests are skipped: the fake bridge
// fetches nothing. Screenshots land in e2e/screenshots/config/.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
const TWO = "trojan://pw@a.example:443#Alpha\ntrojan://pw@b.example:443#Beta\n";
const ODD = "trojan://pw@d.example:443#Delta\ntrojan://pw@e.example:443#Epsilon\nmystery://x@odd.example:1#Odd\n";
const THREE = `${TWO}trojan://pw@c.example:443#Gamma\n`;

let program;
let browser;
let page;
let driver;
let server;
let body = TWO;
const fetches = [];
const scratch = mkdtempSync(join(tmpdir(), "brevanto-config-e2e-"));

async function subscriptions() {
  const { status, body: rows } = await program.invoke("list_subscriptions", {});
  assert.equal(status, 200);
  return rows;
}

/** A choice of one of the dialog's segmented controls, found by the control's label. */
function segment(dialog, group, text) {
  return dialog.getByRole("group", { name: group }).locator(".glass-seg-btn", { hasText: text });
}

/** Chooses an item of a card's action menu. */
async function cardAction(card, item) {
  await driver.click(card.locator(".sub-menu-trigger"));
  await driver.click(card.locator(".sub-menu-item", { hasText: item }));
}

async function openAddDialog() {
  await driver.click(page.locator(".config-page .config-add"));
  const dialog = page.locator(".config-add-modal");
  await dialog.waitFor({ timeout: STEP_MS });
  return dialog;
}

async function submitDialog(dialog) {
  await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
  await dialog.waitFor({ state: "detached", timeout: STEP_MS });
}

/** The node names the Nodes page shows, after switching to it; back on Profiles afterwards. */
async function nodesPageNames(want) {
  await driver.goToTab(1);
  await driver.closeErrors();
  await page.waitForFunction(
    (count) => document.querySelectorAll(".node-list-name, .node-card-name").length === count,
    want,
    { timeout: STEP_MS },
  );
  const names = await page.locator(".node-list-name, .node-card-name").allInnerTexts();
  await driver.shot(`nodes-page-${want}`);
  await driver.goToTab(2);
  await driver.closeErrors();
  return names.sort();
}

/** The add dialog's type tabs, whatever the locale. */

async function nodeNames(id) {
  const { status, body: nodes } = await program.invoke("list_subscription_nodes", { id });
  assert.equal(status, 200);
  return nodes.map((n) => n.name);
}

before(async () => {
  if (!real) return;
  server = createServer((request, response) => {
    fetches.push(request.url);
    const odd = request.url.startsWith("/odd");
    response
      .writeHead(200, {
        "Content-Type": "text/plain",
        "Subscription-Userinfo": "upload=1073741824; download=1073741824; total=10737418240; expire=4102444800",
        "Content-Disposition": `attachment; filename=${odd ? "Oddities" : "Loopback"}.yaml`,
      })
      .end(odd ? ODD : body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  ({ program, browser, page, driver } = await startSession("config"));
  // The texts the tests look for are the English ones.
  assert.equal((await program.invoke("update_settings", { locale: "en" })).status, 200);
  await driver.open(program.url);
});

after(async () => {
  await endSession({ program, browser });
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  rmSync(scratch, { recursive: true, force: true });
});

describe("the Profiles page (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("adds a subscription URL and stores its nodes", async () => {
    await driver.goToTab(2);
    await driver.closeErrors();
    const dialog = await openAddDialog();
    const { port } = server.address();
    await dialog.getByLabel("Subscription URL").fill(`http://127.0.0.1:${port}/sub?token=secret`);
    await driver.shot("add-dialog");
    await submitDialog(dialog);
    const card = page.locator(".sub-card");
    await card.waitFor({ timeout: STEP_MS });
    assert.match(await card.innerText(), /Loopback/);
    assert.match(await card.innerText(), /2/);
    assert.match(await page.locator("[data-testid=sub-traffic]").innerText(), /2\.0 GB \/ 10\.0 GB/);
    assert.equal(await page.locator(".traffic-bar").getAttribute("aria-valuenow"), "20");
    await driver.shot("added");

    const [sub] = await subscriptions();
    assert.equal(sub.enabled, true);
    assert.deepEqual(await nodeNames(sub.id), ["Alpha", "Beta"]);
    assert.deepEqual(fetches, ["/sub?token=secret"]);
    assert.deepEqual(await nodesPageNames(2), ["Alpha", "Beta"]);

    // The same address again, with another fragment: a hint, not a refusal.
    await driver.click(page.locator(".config-page .config-add"));
    await dialog.locator(".config-add-url").fill(`http://127.0.0.1:${port}/sub?token=secret#again`);
    await dialog.locator(".field-warning[role=status]").waitFor({ timeout: STEP_MS });
    const submit = dialog.locator(".modal-footer .glass-btn.primary");
    assert.equal(await submit.isDisabled(), false);
    await driver.shot("add-duplicate");
    // A custom interval that is not a whole number of minutes from 1 keeps the submit closed.
    await driver.click(dialog.locator(".glass-seg").nth(1).locator(".glass-seg-btn").last());
    for (const [minutes, refused] of [["0", true], ["1.5", true], ["4294967296", true], ["90", false]]) {
      await dialog.locator(".config-add-minutes").fill(minutes);
      assert.equal(await submit.isDisabled(), refused, minutes);
      assert.equal(await dialog.locator(".config-add-minutes ~ .field-warning").count(), refused ? 1 : 0, minutes);
    }
    await driver.click(dialog.locator(".modal-footer .glass-btn").first());
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("refreshes with changed content", async () => {
    body = THREE;
    await cardAction(page.locator(".sub-card"), "Update");
    await page.waitForFunction(() => /3/.test(document.querySelector(".sub-card-meta")?.textContent ?? ""), null, {
      timeout: STEP_MS,
    });
    const [sub] = await subscriptions();
    assert.deepEqual(await nodeNames(sub.id), ["Alpha", "Beta", "Gamma"]);
    await driver.shot("refreshed");
    assert.deepEqual(await nodesPageNames(3), ["Alpha", "Beta", "Gamma"]);
  });

  test("edits the name, address and update interval of a subscription", async () => {
    const [before] = await subscriptions();
    await cardAction(page.locator(".sub-card"), "Edit");
    const dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.locator("#config-modal-title").innerText(), "Edit profile");
    const url = dialog.getByLabel("Subscription URL");
    assert.match(await url.inputValue(), /\/sub\?token=secret$/);
    const { port } = server.address();
    await dialog.getByLabel("Name", { exact: true }).fill("Renamed");
    await url.fill(`http://127.0.0.1:${port}/moved?token=other`);
    await driver.click(segment(dialog, "Update interval", "Custom"));
    const minutes = dialog.getByLabel("Interval (minutes)");
    await minutes.fill("0");
    assert.equal(await dialog.locator(".modal-footer .glass-btn.primary").isDisabled(), true);
    await minutes.fill("90");
    await driver.shot("edit-dialog");
    await submitDialog(dialog);
    await page.locator(".sub-card", { hasText: "Renamed" }).waitFor({ timeout: STEP_MS });

    const { status, body: stored } = await program.invoke("get_subscription", { id: before.id });
    assert.equal(status, 200);
    assert.equal(stored.name, "Renamed");
    assert.equal(stored.url, `http://127.0.0.1:${port}/moved?token=other`);
    assert.equal(stored.auto_update, true);
    assert.equal(stored.auto_update_interval_min, 90);
    assert.equal(fetches.at(-1), "/moved?token=other");
    assert.equal((await subscriptions()).length, 1);
    await driver.shot("edited");
  });

  test("shows the stored text and removes the profile with its nodes", async () => {
    const [sub] = await subscriptions();
    await cardAction(page.locator(".sub-card"), "View config");
    const raw = page.locator(".raw-config-modal");
    await raw.waitFor({ timeout: STEP_MS });
    await raw.locator(".raw-config-pre").waitFor({ timeout: STEP_MS });
    assert.match(await raw.locator(".raw-config-pre").innerText(), /Gamma/);
    await driver.shot("raw-config");
    await driver.click(raw.locator(".modal-footer .glass-btn").first());
    await raw.waitFor({ state: "detached", timeout: STEP_MS });

    // Deleting asks first; answering no sends nothing (the browser helper answers every prompt with no).
    const asked = browser.seen.dialogs.length;
    await cardAction(page.locator(".sub-card"), "Delete");
    await driver.settle();
    assert.deepEqual(browser.seen.dialogs.slice(asked), ["Delete this profile and its nodes?"]);
    assert.equal((await subscriptions()).length, 1);
    await page.evaluate(() => {
      window.confirm = () => true;
    });
    await cardAction(page.locator(".sub-card"), "Delete");
    await page.locator(".sub-card").waitFor({ state: "detached", timeout: STEP_MS });
    assert.deepEqual(await subscriptions(), []);
    assert.deepEqual(await nodeNames(sub.id), []);
    await driver.shot("removed");
    assert.deepEqual(await nodesPageNames(0), []);
  });

  test("adds a file picked in the page and a pasted custom config, and reports core support", async () => {
    const file = join(scratch, "Office.txt");
    writeFileSync(file, THREE);
    let dialog = await openAddDialog();
    await driver.click(segment(dialog, "Profile type", "Parse"));
    await driver.click(segment(dialog, "Input mode", "File"));
    // Without a window there is no native dialog: the page's own file input picks the file.
    const chooser = page.waitForEvent("filechooser", { timeout: STEP_MS });
    await driver.click(dialog.locator(".file-row .glass-btn"));
    await (await chooser).setFiles(file);
    await page.waitForFunction(() => document.querySelector(".config-add-modal textarea")?.value, null, { timeout: STEP_MS });
    assert.equal(await dialog.locator("textarea").inputValue(), THREE);
    assert.equal(await segment(dialog, "Input mode", "Paste").getAttribute("aria-pressed"), "true");
    await dialog.getByLabel("Name", { exact: true }).fill("Office");
    await driver.shot("add-file");
    await submitDialog(dialog);
    await page.locator(".sub-card", { hasText: "Office" }).waitFor({ timeout: STEP_MS });

    dialog = await openAddDialog();
    await driver.click(segment(dialog, "Profile type", "Custom"));
    await dialog.locator("textarea").fill(JSON.stringify({ outbounds: [{ type: "direct", tag: "direct" }], inbounds: [{ type: "mixed" }] }));
    assert.match(await dialog.locator(".detect-ok").innerText(), /sing-box/);
    await submitDialog(dialog);
    await page.waitForFunction(() => document.querySelectorAll(".sub-card").length === 2, null, { timeout: STEP_MS });
    const rows = await subscriptions();
    assert.deepEqual(
      rows.map((r) => [r.name, r.source_kind, r.enabled]),
      [
        ["Office", "text", true],
        ["sing-box", "custom", false],
      ],
    );
    await driver.shot("file-and-custom");

    await cardAction(page.locator(".sub-card", { hasText: "Office" }), "Core support");
    const report = page.locator(".support-modal");
    await report.locator(".support-row").first().waitFor({ timeout: STEP_MS });
    assert.deepEqual(await report.locator(".support-row-count").allInnerTexts(), ["3 / 3", "3 / 3", "3 / 3"]);
    await driver.shot("core-support");
    await driver.click(report.locator(".modal-footer .glass-btn").first());
    await report.waitFor({ state: "detached", timeout: STEP_MS });

    // The nodes of a local profile take display names of their own.
    const office = (await subscriptions()).find((r) => r.name === "Office");
    await cardAction(page.locator(".sub-card", { hasText: "Office" }), "Rename nodes");
    const rename = page.locator(".rename-nodes-modal");
    await rename.locator(".rename-node-list input").first().waitFor({ timeout: STEP_MS });
    await rename.locator(".rename-node-list input").first().fill("Alpha HQ");
    await driver.shot("rename-nodes");
    await driver.click(rename.locator(".modal-footer .glass-btn.primary"));
    await rename.waitFor({ state: "detached", timeout: STEP_MS });
    assert.deepEqual(await nodeNames(office.id), ["Alpha HQ", "Beta", "Gamma"]);
  });

  test("a subscription with links the parser cannot read shows the skipped-nodes report", async () => {
    const dialog = await openAddDialog();
    const { port } = server.address();
    await dialog.getByLabel("Subscription URL").fill(`http://127.0.0.1:${port}/odd`);
    await submitDialog(dialog);
    const report = page.locator(".skipped-nodes-modal");
    await report.waitFor({ timeout: STEP_MS });
    assert.equal(await report.locator(".modal-header h2").innerText(), "1 node was not imported");
    assert.match(await report.locator(".skipped-report-sub").innerText(), /Oddities/);
    const items = report.locator(".skipped-report-list li");
    assert.equal(await items.count(), 1);
    assert.equal(await items.locator(".skipped-item-name").innerText(), "line-3");
    assert.notEqual((await items.locator(".skipped-item-reason").innerText()).trim(), "");
    await driver.shot("skipped-report");
    await driver.click(report.locator(".modal-footer .glass-btn.primary"));
    await report.locator(".modal-footer .glass-btn.primary", { hasText: "Copied" }).waitFor({ timeout: STEP_MS });
    await driver.click(report.locator(".modal-footer .glass-btn").first());
    await report.waitFor({ state: "detached", timeout: STEP_MS });

    const odd = (await subscriptions()).find((r) => r.name === "Oddities");
    assert.equal(odd?.skipped_count, 1);
    assert.deepEqual(await nodeNames(odd.id), ["Delta", "Epsilon"]);
    assert.match(await page.locator(".sub-card", { hasText: "Oddities" }).locator(".sub-card-meta").innerText(), /skipped 1/);
    await driver.shot("groups");

    // A click on a card makes it the profile in use; the custom config's card is read-only.
    assert.equal(await page.locator(".sub-card", { hasText: "sing-box" }).getAttribute("role"), null);
    await driver.click(page.locator(".sub-card", { hasText: "Office" }));
    await page.locator(".sub-card.enabled", { hasText: "Office" }).waitFor({ timeout: STEP_MS });
    const enabled = (await subscriptions()).filter((r) => r.enabled).map((r) => r.name);
    assert.deepEqual(enabled, ["Office"]);
  });

  test("adds a node filled in by hand and edits it in the same form", async () => {
    let dialog = await openAddDialog();
    await driver.click(segment(dialog, "Profile type", "Manual"));
    const submit = dialog.locator(".modal-footer .glass-btn.primary");
    await dialog.locator('input[placeholder="example.com"]').fill("hand.example");
    await dialog.getByLabel("UUID", { exact: true }).fill("b831381d-6324-4d53-ad4f-8cda48b30811");
    // A hand-filled node needs a name.
    assert.equal(await submit.isDisabled(), true);
    await dialog.getByLabel("Name", { exact: true }).fill("Handmade");
    await driver.shot("add-manual-node");
    await submitDialog(dialog);
    const card = page.locator(".sub-card", { hasText: "Handmade" });
    await card.waitFor({ timeout: STEP_MS });

    const row = (await subscriptions()).find((r) => r.name === "Handmade");
    assert.equal(row.source_kind, "node");
    const { body: nodes } = await program.invoke("list_subscription_nodes", { id: row.id });
    assert.deepEqual(
      nodes.map((n) => [n.name, n.protocol, n.server, n.port]),
      [["Handmade", "vless", "hand.example", 443]],
    );

    await cardAction(card, "Edit");
    dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    const server = dialog.locator('input[placeholder="example.com"]');
    assert.equal(await server.inputValue(), "hand.example");
    await server.fill("moved.example");
    await driver.shot("edit-manual-node");
    await submitDialog(dialog);
    const { body: after } = await program.invoke("list_subscription_nodes", { id: row.id });
    assert.deepEqual(after.map((n) => n.server), ["moved.example"]);
  });
});
