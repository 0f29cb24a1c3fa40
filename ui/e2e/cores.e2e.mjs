// The settings page's version and cores tabs against the real program
// (BREVANTO_BIN): a sing-box release checked and installed from a release host
// served on loopback, the main-core switch, the application's release check,
// TLS fragmentation, the multi-core protocol table and the sidecar port read
// back from the stored settings. Without the program these tests are skipped.
// Screenshots land in e2e/screenshots/cores/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { realProgramPath, settingsWhen } from "./program.mjs";
import { PLATFORM, RELEASE, serveReleases } from "./releases.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;
let releases;
const requests = [];
/** Whether the release API names the archive's digest (else it answers 404). */
let publishDigest = false;

const invoke = (command, args = {}) => program.call(command, args);

const waitForSettings = (check) => settingsWhen(program, check, STEP_MS);

const tab = (name) => page.locator(".settings-tabs .glass-seg-btn", { hasText: name });

before(async () => {
  if (!real) return;
  releases = await serveReleases(requests, { publishDigest: () => publishDigest });
  const base = `http://127.0.0.1:${releases.address().port}`;
  ({ program, browser, page, driver } = await startSession("cores", {
    storeText: JSON.stringify({ schema_version: 12, settings: { mixed_port: 2080, api_port: 19090, locale: "en" } }),
    env: {
      BREVANTO_RELEASE_HOST: base,
      BREVANTO_RELEASE_API: `${base}/api/`,
      BREVANTO_DOWNLOAD_MIRROR: `${base}/mirror/`,
      BREVANTO_GEODATA_BASE: `${base}/geodata`,
      BREVANTO_MIHOMO_GEODATA_BASE: `${base}/geodata`,
    },
  }));
  await driver.open(program.url);
  await driver.closeErrors();
  await page.keyboard.press("Control+,");
  await page.waitForSelector(".settings-page");
});

after(async () => {
  await endSession({ program, browser });
  releases?.close();
});

describe("the version and cores tabs (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("checks and installs a sing-box release, then forgets the check made for the old version", async () => {
    await driver.click(tab("Version"));
    const card = page.locator('.kernel-card[data-core-kind="singbox"]');
    await card.locator(".kernel-card-platform", { hasText: PLATFORM }).waitFor({ timeout: STEP_MS });
    assert.deepEqual(await page.locator(".kernel-name").allInnerTexts(), ["sing-box", "Xray", "mihomo"]);
    assert.equal(await card.locator(".kernel-card-head .pill").textContent(), "missing");
    assert.equal(await card.locator(".kernel-version").innerText(), "—");

    await driver.click(card.locator(".glass-btn", { hasText: "Check" }));
    await card.locator(".kernel-card-meta", { hasText: `latest ${RELEASE}` }).waitFor({ timeout: STEP_MS });
    assert.equal(await card.locator(".kernel-card-meta .pill.warn").textContent(), "update");
    await driver.shot("version-update-found");

    await driver.click(card.locator(".glass-btn", { hasText: "Install" }));
    await card.locator(".kernel-version", { hasText: RELEASE }).waitFor({ timeout: 60_000 });
    assert.equal(await driver.closeErrors(), null);
    assert.equal(await card.locator(".kernel-version .pill:not(.kernel-unverified)").textContent(), "user");
    assert.match(await card.locator(".kernel-path").innerText(), /\/data\/bin\/sing-box$/);
    // The check was made for no installed version: its marks go with the new install.
    assert.equal(await card.locator(".kernel-card-meta").innerText().then((text) => text.includes("latest —")), true);
    assert.equal(await card.locator(".kernel-card-meta .pill").count(), 0);
    assert.ok(requests.some((url) => url.startsWith("/mirror/")), "the archive came from the mirror");
    const info = await invoke("get_core_info", { kind: "singbox" });
    assert.equal(info.source, "downloaded");
    assert.equal(info.version, RELEASE);
    // No digest was published: the card says the core is not verified.
    assert.equal(info.verified, false);
    assert.equal(await card.locator(".kernel-version .kernel-unverified").textContent(), "not verified");
    await driver.shot("version-not-verified");

    // Installed again with the digest published and matched, the mark goes.
    publishDigest = true;
    await driver.click(card.locator(".glass-btn", { hasText: "Install" }));
    await card.locator(".kernel-version .kernel-unverified").waitFor({ state: "detached", timeout: 60_000 });
    assert.equal(await driver.closeErrors(), null);
    assert.equal((await invoke("get_core_info", { kind: "singbox" })).verified, true);
    assert.equal(await card.locator(".kernel-version", { hasText: RELEASE }).count(), 1);
  });

  test("switches the main core and shows a failed release check of the application", async () => {
    const xray = page.locator('.kernel-card[data-core-kind="xray"]');
    await driver.click(xray.locator(".core-radio"));
    await waitForSettings((s) => s.core_type === "xray");
    await page.locator('.kernel-card.core-active[data-core-kind="xray"]').waitFor({ timeout: STEP_MS });
    assert.equal(await xray.locator(".core-radio").getAttribute("aria-pressed"), "true");

    await driver.click(page.locator(".app-bar-actions .glass-btn", { hasText: "Check" }));
    const shown = await driver.closeErrors("app-check");
    assert.ok(shown, "the forced check's failure is shown");
    assert.equal(await page.locator(".app-bar-ver .app-bar-value").innerText(), "1.0.47");

    await driver.click(page.locator('.kernel-card[data-core-kind="singbox"] .core-radio'));
    await waitForSettings((s) => s.core_type === "singbox");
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
