// The settings page's version and cores tabs against the real program
// (BREVANTO_BIN): the core cards whatever the core commands answer, TLS
// fragmentation, the multi-core protocol table and the sidecar port read back
// from the stored settings. Without the program these tests are skipped.
// Screenshots land in e2e/screenshots/cores/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS, openBrowser } from "./browser.mjs";
import { realProgramPath, startProgram } from "./program.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

async function invoke(command, args = {}) {
  const { status, body } = await program.invoke(command, args);
  assert.equal(status, 200, `${command}: ${JSON.stringify(body)}`);
  return body;
}

async function waitForSettings(check) {
  const deadline = Date.now() + STEP_MS;
  let last;
  while (Date.now() < deadline) {
    last = await invoke("get_settings");
    if (check(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`the settings never changed as expected: ${JSON.stringify(last)}`);
}

const tab = (name) => page.locator(".settings-tabs .glass-seg-btn", { hasText: name });

before(async () => {
  if (!real) return;
  program = await startProgram({
    storeText: JSON.stringify({ schema_version: 12, settings: { mixed_port: 2080, api_port: 19090, locale: "en" } }),
  });
  browser = await openBrowser(program.profileDir, "cores");
  ({ page, driver } = browser);
  await driver.open(program.url);
  await driver.closeErrors();
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page");
});

after(async () => {
  await browser?.context.close();
  await program?.stop();
});

describe("the version and cores tabs (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("shows a card per core whatever the core commands answer", async () => {
    await driver.click(tab("Version"));
    await page.waitForSelector(".version-core-grid .kernel-card", { timeout: STEP_MS });
    await driver.settle();
    // A program without the core commands answers with an error: shown once, then the cards stay usable.
    const refusal = await driver.closeErrors("version");
    if (refusal !== null) assert.match(refusal, /get_core_info/);
    assert.deepEqual(await page.locator(".kernel-name").allInnerTexts(), ["sing-box", "Xray", "mihomo"]);
    assert.equal(await page.locator(".kernel-card.core-active").getAttribute("data-core-kind"), "singbox");
    assert.equal(await page.locator(".app-bar .ver-name").innerText(), "Brevanto");
    assert.match(await page.locator(".app-bar-foot .kernel-path").innerText(), /brevanto$/);
  });

  test("stores TLS fragmentation, the protocol table and the sidecar port", async () => {
    await driver.click(tab("Cores"));
    await driver.click(page.getByRole("switch", { name: "TLS fragmentation under sing-box" }));
    await waitForSettings((s) => s.tls_fragment_singbox === true);

    await driver.click(page.getByRole("switch", { name: "Multi-core mode" }));
    await waitForSettings((s) => s.multi_core_enabled === true);
    await page.getByText("No protocol is delegated yet", { exact: false }).waitFor({ timeout: STEP_MS });
    const vmess = page.locator('.multicore-row[data-protocol="vmess"]');
    await driver.click(vmess.locator(".solid-select-trigger"));
    await driver.click(vmess.getByRole("option", { name: "mihomo" }));
    await waitForSettings((s) => JSON.stringify(s.protocol_cores) === JSON.stringify([{ protocol: "vmess", core: "mihomo" }]));
    // WireGuard offers Xray only.
    const wireguard = page.locator('.multicore-row[data-protocol="wireguard"]');
    await driver.click(wireguard.locator(".solid-select-trigger"));
    assert.deepEqual(await wireguard.getByRole("option").allInnerTexts(), ["Follow main core", "Xray"]);
    await page.keyboard.press("Escape");

    const port = page.locator(".sidecar-card .field-inline input");
    await port.fill("70000");
    await port.press("Enter");
    assert.equal(await port.inputValue(), "20890");
    await port.fill("21000");
    await port.press("Enter");
    await waitForSettings((s) => s.sidecar_port === 21000);
  });

  test("shows both tabs in both themes", async () => {
    for (const [index, theme] of [[0, "day"], [1, "aerospace"]]) {
      await driver.click(page.locator(".topnav-theme-btn").nth(index));
      assert.equal(await page.getAttribute("html", "data-theme"), theme);
      await driver.click(tab("Cores"));
      await page.waitForSelector(".multicore-grid");
      await driver.shot(`cores-${theme}`);
      await driver.click(tab("Version"));
      await page.waitForSelector(".version-core-grid");
      await driver.closeErrors();
      await driver.shot(`version-${theme}`);
    }
    await driver.click(page.locator(".topnav-theme-btn").nth(0));
  });

  test("raised no page errors or content security policy violations", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
    assert.deepEqual(browser.seen.cspViolations, []);
  });
});
