// The Profiles page against the real program and a subscription server on
// loopback: a URL added through the dialog is fetched and its nodes show on
// the Nodes page, a refresh picks up changed content, and a removal takes the
// profile and its nodes away. Without BREVANTO_BIN the tests are skipped: the fake bridge
// fetches nothing. Screenshots land in e2e/screenshots/config/.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { STEP_MS, openBrowser } from "./browser.mjs";
import { realProgramPath, startProgram } from "./program.mjs";

const real = Boolean(realProgramPath());
const TWO = "trojan://pw@a.example:443#Alpha\ntrojan://pw@b.example:443#Beta\n";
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
const typeTab = (dialog, type) =>
  dialog.locator(".glass-seg").first().locator(".glass-seg-btn").nth(["subscription", "manual", "parse", "custom"].indexOf(type));

async function nodeNames(id) {
  const { status, body: nodes } = await program.invoke("list_subscription_nodes", { id });
  assert.equal(status, 200);
  return nodes.map((n) => n.name);
}

before(async () => {
  if (!real) return;
  server = createServer((request, response) => {
    fetches.push(request.url);
    response
      .writeHead(200, {
        "Content-Type": "text/plain",
        "Subscription-Userinfo": "upload=1073741824; download=1073741824; total=10737418240; expire=4102444800",
        "Content-Disposition": "attachment; filename=Loopback.yaml",
      })
      .end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  program = await startProgram();
  browser = await openBrowser(program.profileDir, "config");
  ({ page, driver } = browser);
  await driver.open(program.url);
});

after(async () => {
  await browser?.context.close();
  await program?.stop();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  rmSync(scratch, { recursive: true, force: true });
});

describe("the Profiles page (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("adds a subscription URL and stores its nodes", async () => {
    await driver.goToTab(2);
    await driver.closeErrors();
    await driver.click(page.locator(".config-page .page-toolbar .glass-btn.primary"));
    const dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    const { port } = server.address();
    await dialog.locator(".config-add-url").fill(`http://127.0.0.1:${port}/sub?token=secret`);
    await driver.shot("add-dialog");
    await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    const card = page.locator(".sub-card");
    await card.waitFor({ timeout: STEP_MS });
    assert.match(await card.innerText(), /Loopback/);
    assert.match(await card.innerText(), /2/);
    assert.match(await page.locator("[data-testid=sub-traffic]").innerText(), /2\.0 GB \/ 10\.0 GB/);
    await driver.shot("added");

    const [sub] = await subscriptions();
    assert.equal(sub.enabled, true);
    assert.deepEqual(await nodeNames(sub.id), ["Alpha", "Beta"]);
    assert.deepEqual(fetches, ["/sub?token=secret"]);
    assert.deepEqual(await nodesPageNames(2), ["Alpha", "Beta"]);

    // The same address again, with another fragment: a hint, not a refusal.
    await driver.click(page.locator(".config-page .page-toolbar .glass-btn.primary"));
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
    const card = page.locator(".sub-card");
    await driver.click(card.locator(".sub-card-actions .glass-btn").first());
    await page.waitForFunction(() => /3/.test(document.querySelector(".sub-card-meta")?.textContent ?? ""), null, {
      timeout: STEP_MS,
    });
    const [sub] = await subscriptions();
    assert.deepEqual(await nodeNames(sub.id), ["Alpha", "Beta", "Gamma"]);
    await driver.shot("refreshed");
    assert.deepEqual(await nodesPageNames(3), ["Alpha", "Beta", "Gamma"]);
  });

  test("shows the stored text and removes the profile with its nodes", async () => {
    const [sub] = await subscriptions();
    await driver.click(page.locator(".sub-card .sub-card-actions .glass-btn").nth(1));
    const raw = page.locator(".error-modal");
    await raw.waitFor({ timeout: STEP_MS });
    assert.match(await raw.locator(".error-modal-text").innerText(), /Gamma/);
    await driver.shot("raw-config");
    await driver.click(raw.locator(".modal-footer .glass-btn").last());

    await driver.click(page.locator(".sub-card .sub-card-actions .glass-btn.danger"));
    await driver.shot("confirm-remove");
    await driver.click(page.locator(".sub-card .sub-card-confirm .glass-btn.danger"));
    await page.locator(".sub-card").waitFor({ state: "detached", timeout: STEP_MS });
    assert.deepEqual(await subscriptions(), []);
    assert.deepEqual(await nodeNames(sub.id), []);
    await driver.shot("removed");
    assert.deepEqual(await nodesPageNames(0), []);
  });

  test("adds a local file and a pasted custom config, and reports core support", async () => {
    const file = join(scratch, "Office.txt");
    writeFileSync(file, THREE);
    // No desktop dialog runs headless: the page is handed the path the user would pick.
    await page.route("**/window/open_file_dialog", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(file) }),
    );
    await driver.click(page.locator(".config-page .page-toolbar .glass-btn.primary"));
    let dialog = page.locator(".config-add-modal");
    await driver.click(typeTab(dialog, "parse"));
    await driver.click(dialog.locator(".glass-seg").last().locator(".glass-seg-btn").nth(1));
    await dialog.locator(".config-add-name").fill("Office");
    await driver.click(dialog.locator(".file-row .glass-btn"));
    // The file's text replaces the content, and the input returns to pasting.
    await page.waitForFunction(() => document.querySelector(".config-add-modal textarea")?.value.includes("Gamma"));
    assert.equal(await dialog.locator("textarea").inputValue(), THREE);
    assert.equal(await dialog.locator(".config-add-path").count(), 0);
    await driver.shot("add-file");
    await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    await page.locator(".sub-card", { hasText: "Office" }).waitFor({ timeout: STEP_MS });
    await page.unroute("**/window/open_file_dialog");

    await driver.click(page.locator(".config-page .page-toolbar .glass-btn.primary"));
    dialog = page.locator(".config-add-modal");
    await driver.click(typeTab(dialog, "custom"));
    await dialog.locator("textarea").fill(JSON.stringify({ outbounds: [{ type: "direct", tag: "direct" }], inbounds: [{ type: "mixed" }] }));
    assert.match(await dialog.locator(".detect-ok").innerText(), /sing-box/);
    await driver.click(dialog.locator(".modal-footer .glass-btn.primary"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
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

    await driver.click(page.locator(".sub-card", { hasText: "Office" }).locator(".sub-card-actions .glass-btn").nth(2));
    const report = page.locator(".error-modal");
    await report.waitFor({ timeout: STEP_MS });
    assert.match(await report.locator(".error-modal-text").innerText(), /3/);
    await driver.shot("core-support");
    await driver.click(report.locator(".modal-footer .glass-btn").last());
  });
});
