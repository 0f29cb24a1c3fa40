// The DNS and hosts tabs of the Settings page against the real program: the
// settings saved through the page are the ones the program stores, and a
// diagnosis asks a controller stub served here, on loopback, for live answers.
// Without BREVANTO_BIN the tests are skipped: the fake bridge has no DNS.
// Screenshots land in e2e/screenshots/dns/.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
const STUB_SECRET = "stub-secret";

let program;
let browser;
let page;
let driver;
let stub;
const stubQueries = [];

async function dnsSettings() {
  const { status, body } = await program.invoke("get_dns_settings");
  assert.equal(status, 200);
  return body;
}

async function openSettingsTab(label) {
  await driver.goToTab(5);
  await driver.click(page.locator(".settings-page .glass-seg-btn", { hasText: label }));
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("dns", { env: { BREVANTO_TEST_COMMANDS: "1" } }));
  await driver.open(program.url);
  // The controller of a running core, as far as the diagnosis can tell.
  stub = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    stubQueries.push({ path: url.pathname, name: url.searchParams.get("name"), auth: request.headers.authorization });
    if (request.headers.authorization !== `Bearer ${STUB_SECRET}`) {
      response.writeHead(401).end();
      return;
    }
    const name = url.searchParams.get("name") ?? "";
    const body =
      name.toLowerCase() === "stub.example"
        ? { Status: 0, Answer: [{ name: "stub.example.", type: 1, TTL: 30, data: "192.0.2.55" }] }
        : { Status: 3, Answer: [] };
    response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(body));
  });
  await new Promise((resolve) => stub.listen(0, "127.0.0.1", resolve));
});

after(async () => {
  await endSession({ program, browser });
  await new Promise((resolve) => (stub ? stub.close(resolve) : resolve()));
});

describe("the DNS and hosts tabs (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("saves the default resolver and the remote servers", async () => {
    await openSettingsTab("DNS");
    await page.waitForSelector(".dns-cell-general", { timeout: STEP_MS });
    await driver.click(page.locator(".dns-cell-general .glass-seg-btn").nth(1));
    await page.locator(".dns-cell-general .glass-seg-btn.active").nth(0).waitFor();
    await driver.settle();
    assert.equal((await dnsSettings()).dns_final, "domestic");

    await driver.click(page.locator(".dns-cell-general .glass-btn").first());
    const dialog = page.locator(".dns-fakeip-modal");
    await dialog.locator("textarea").fill("https://9.9.9.9/dns-query, https://9.9.9.9/dns-query\ntls://1.1.1.1");
    await driver.click(dialog.locator(".glass-btn.primary"));
    assert.match(await dialog.locator(".dns-remote-error").innerText(), /tls:\/\/1\.1\.1\.1/);
    await dialog.locator("textarea").fill("https://9.9.9.9/dns-query, https://9.9.9.9/dns-query");
    await driver.click(dialog.locator(".glass-btn.primary"));
    await page.waitForSelector(".dns-fakeip-modal", { state: "detached", timeout: STEP_MS });
    assert.match(await page.locator(".dns-remote-pool-label").innerText(), /1/);
    assert.deepEqual((await dnsSettings()).remote_dns, ["https://9.9.9.9/dns-query"]);
    await driver.shot("dns-settings");
  });

  test("adds and removes a hosts mapping in a new set", async () => {
    await openSettingsTab("Hosts");
    await page.waitForSelector(".dns-ruleset-nav", { timeout: STEP_MS });
    await driver.click(page.locator(".dns-ruleset-nav > .glass-btn"));
    await page.locator(".dns-fakeip-modal input").fill("Lab");
    await driver.click(page.locator(".dns-fakeip-modal .glass-btn.primary"));
    await page.waitForSelector('.ruleset-item.selected:has-text("Lab")', { timeout: STEP_MS });

    await driver.click(page.locator(".dns-hosts-toolbar .glass-btn.primary"));
    const inputs = page.locator(".dns-fakeip-modal input");
    await inputs.nth(0).fill(" NAS.Lab. ");
    await inputs.nth(1).fill("192.168.001.010");
    await driver.click(page.locator(".dns-fakeip-modal .glass-btn.primary"));
    await page.waitForSelector('.dns-list-item:has-text("nas.lab")', { timeout: STEP_MS });
    const lab = (await dnsSettings()).rule_sets.find((set) => set.name === "Lab");
    assert.deepEqual(
      lab.hosts.map(({ domain, addr, enabled }) => ({ domain, addr, enabled })),
      [{ domain: "nas.lab", addr: "192.168.001.010", enabled: true }],
    );
    await driver.shot("hosts-mapping");

    await page.evaluate(() => {
      window.confirm = () => true;
    });
    await driver.click(page.locator(".dns-list-item .icon-btn"));
    await page.waitForSelector(".dns-list-item", { state: "detached", timeout: STEP_MS });
    assert.deepEqual((await dnsSettings()).rule_sets.find((set) => set.name === "Lab").hosts, []);

    // The system hosts set lists the file read-only.
    await driver.click(page.locator(".ruleset-item", { hasText: /System|系统/ }));
    await page.waitForSelector(".dns-rule-set-body .matcher-pill, .dns-rule-set-body .dns-empty", { timeout: STEP_MS });
    assert.equal(await page.locator(".dns-hosts-toolbar .glass-btn").count(), 0);
  });

  test("reorders hosts sets by dragging, keeping the other sets in their places", async () => {
    await openSettingsTab("Hosts");
    await page.waitForSelector('.dns-ruleset-nav .ruleset-item:has-text("Lab")', { timeout: STEP_MS });
    const before = (await dnsSettings()).rule_sets;
    const hostsIds = (sets) => sets.filter((set) => set.kind === "hosts").map((set) => set.id);
    const others = (sets) => sets.map((set) => (set.kind === "hosts" ? "hosts" : set.id));
    const lab = before.find((set) => set.name === "Lab");
    assert.notEqual(hostsIds(before)[0], lab.id);

    const from = await page.locator('.dns-ruleset-nav .ruleset-item:has-text("Lab")').boundingBox();
    const to = await page.locator(".dns-ruleset-nav .ruleset-item").first().boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 - 8, { steps: 2 });
    await page.waitForSelector(".dns-ruleset-nav .ruleset-drop-gap", { timeout: STEP_MS });
    // Well above the first set's middle, and time for the dragged copy (which
    // eases towards the pointer) to get there before the drop.
    await page.mouse.move(to.x + to.width / 2, to.y - 4, { steps: 12 });
    await page.waitForTimeout(300);
    await driver.shot("hosts-dragging");
    await page.mouse.up();

    await page.waitForFunction(
      (id) => document.querySelector(".dns-ruleset-nav .ruleset-item")?.getAttribute("data-ruleset-id") === id,
      lab.id,
      { timeout: STEP_MS },
    );
    // The page shows the new order before the program has stored it.
    const { rule_sets: after } = await program.waitForAnswer(
      "get_dns_settings",
      (settings) => hostsIds(settings.rule_sets)[0] === lab.id,
      STEP_MS,
    );
    assert.deepEqual(others(after), others(before));
  });

  test("resets the built-in rules and refuses an unknown section", async () => {
    const reset = await program.invoke("reset_dns_defaults", { section: " Rules " });
    assert.equal(reset.status, 200);
    assert.equal(reset.body.rule_sets[0].id, "builtin-dns");
    assert.ok(reset.body.rule_sets[0].dns_rules.length > 0);
    const refused = await program.invoke("reset_dns_defaults", { section: "hosts" });
    assert.ok(refused.status >= 400);
    assert.equal(refused.body, "config error: unknown DNS reset section: hosts (use rules)");
  });

  test("diagnoses a name through the running core's controller", async () => {
    const attached = await program.invoke("debug_attach_dns_controller", {
      host: "127.0.0.1",
      port: stub.address().port,
      secret: STUB_SECRET,
    });
    assert.equal(attached.status, 200);
    await openSettingsTab("DNS");
    await page.waitForSelector(".dns-cell-diag", { timeout: STEP_MS });
    await page.locator(".dns-diag-add input").fill("https://Stub.Example:443/path");
    await page.locator(".dns-diag-add input").press("Enter");
    const row = page.locator('.dns-diag-tr[data-domain="Stub.Example"]');
    await row.waitFor({ timeout: STEP_MS });

    await driver.click(row.locator(".icon-btn").first());
    await row.locator(".dns-diag-ok").waitFor({ timeout: STEP_MS });
    assert.match(await row.locator(".dns-diag-ok").innerText(), /NOERROR · 192\.0\.2\.55 · \d+ ms/);
    assert.ok(stubQueries.some((q) => q.path === "/dns/query" && q.name === "Stub.Example" && q.auth === `Bearer ${STUB_SECRET}`));

    await driver.click(page.locator(".dns-diag-run-btn"));
    await page.locator('.dns-diag-tr[data-domain="github.com"] .dns-diag-fail').waitFor({ timeout: STEP_MS });
    assert.match(await page.locator('.dns-diag-tr[data-domain="github.com"] .dns-diag-fail').innerText(), /NXDOMAIN/);
    assert.equal(await page.locator(".dns-diag-run.on").count(), 1);
    assert.match(await page.locator('.dns-diag-tr[data-domain="github.com"] .dns-diag-pill').innerText(), /\S/);
    await driver.shot("dns-diagnosis");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    assert.deepEqual(browser.seen.cspViolations, []);
  });
});
