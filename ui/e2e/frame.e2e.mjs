// The UI frame in a real browser, driving the real program when BREVANTO_BIN
// names it, else the fake bridge: boot in both modes and themes, navigation,
// the locale and its persistence across a restart of the program, deep links.
// Screenshots land in e2e/screenshots/frame/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS, unexpectedConsoleErrors } from "./browser.mjs";
import { endSession, startSession } from "./session.mjs";

let program;
let browser;
let page;
let driver;

before(async () => {
  ({ program, browser, page, driver } = await startSession("frame"));
});

after(async () => {
  await endSession({ program, browser });
});

describe(`the UI frame (${process.env.BREVANTO_BIN ? "the program" : "the fake bridge"})`, { timeout: 180_000 }, () => {
  test("is served with the program's headers and policy", async () => {
    const response = await page.request.get(program.origin + "/");
    assert.equal(response.status(), 200);
    const headers = response.headers();
    assert.match(headers["content-type"], /^text\/html/);
    assert.match(headers["content-security-policy"], /default-src 'self'/);
    assert.match(headers["content-security-policy"], new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${new URL(program.origin).port}`));
    assert.equal(headers["x-frame-options"], "DENY");
    // A route of the page answers the page.
    const route = await page.request.get(program.origin + "/settings/");
    assert.equal(await route.text(), await response.text());
  });

  test("boots in pro mode with the day theme and takes the secret out of the address", async () => {
    await driver.open(program.url);
    assert.equal(await page.getAttribute("html", "data-theme"), "day");
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "pro");
    assert.equal(await page.locator(".topnav-item").count(), 6);
    assert.ok(!page.url().includes("secret"), `address still holds the secret: ${page.url()}`);
    assert.ok(await page.locator('meta[http-equiv="Content-Security-Policy"]').count(), "no content security policy");
    await page.waitForSelector(".topnav-status-text");
    await driver.closeErrors("pro-day-dashboard");
    await driver.shot("pro-day-dashboard");
  });

  test("navigates between the pro pages, showing command errors without breaking the frame", async () => {
    const names = ["dashboard", "nodes", "config", "traffic", "logs", "settings"];
    const texts = await driver.tabTexts();
    for (let i = 0; i < names.length; i += 1) {
      await driver.goToTab(i);
      await page.waitForFunction(() => !document.querySelector("[aria-busy='true'].page-fallback"));
      await driver.closeErrors(`pro-day-${names[i]}`);
      assert.equal(await page.locator(".page-enter .page-header h1").first().innerText(), texts[i]);
      assert.equal(await page.locator(".topnav").count(), 1);
      await driver.shot(`pro-day-${names[i]}`);
    }
  });

  test("switches pages with keyboard shortcuts, but not from a text field", async () => {
    const texts = await driver.tabTexts();
    await page.keyboard.press("Control+2");
    await page.waitForFunction((title) => document.querySelector(".page-header h1")?.textContent === title, texts[1]);
    await driver.closeErrors();
    await page.locator(".nodes-page .search").focus();
    await page.keyboard.press("Control+3");
    await page.waitForTimeout(200);
    assert.equal(await page.locator(".page-header h1").innerText(), texts[1]);
    await page.locator(".nodes-page .search").blur();
    await page.keyboard.press("Control+,");
    await page.waitForFunction((title) => document.querySelector(".page-header h1")?.textContent === title, texts[5]);
    await driver.closeErrors();
  });

  test("shows the fast tooltip in place of the native one", async () => {
    const button = page.locator(".topnav-theme-btn").nth(1);
    assert.equal(await button.getAttribute("title"), null);
    assert.equal(await button.getAttribute("data-fast-tip"), "Mission");
    await button.hover();
    await page.waitForFunction(() => getComputedStyle(document.getElementById("brevanto-fast-tip")).visibility === "visible");
    assert.equal(await page.locator("#brevanto-fast-tip").innerText(), "Mission");
    await page.mouse.move(5, 700);
  });

  test("switches to the dark theme and boots in it after a reload", async () => {
    await driver.click(page.locator(".topnav-theme-btn").nth(1));
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    await page.waitForTimeout(300); // the batched settings update goes out after 60 ms
    await driver.open(program.url);
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    assert.equal(background, "rgb(17, 20, 28)");
    await driver.closeErrors();
    await driver.shot("pro-dark-dashboard");
  });

  test("switches the locale at once and keeps it across a restart of the program", async (t) => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page");
    await driver.closeErrors();
    await driver.click(page.getByRole("button", { name: "ENG", exact: true }));
    await driver.waitForFirstTab("Overview");
    await driver.shot("pro-dark-settings-en");
    await page.waitForTimeout(300); // the batched settings update goes out after 60 ms

    // The program keeps its port, so the page keeps its origin and its local
    // storage: the theme, kept there, survives as well. Leave the page first:
    // its status poll would otherwise meet the stopped program.
    await page.goto("about:blank");
    await driver.open(await program.restart());
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    if (!(await program.offers("get_settings"))) {
      // Without the settings the page starts in Chinese, as it should when the save failed.
      await driver.waitForFirstTab("概览");
      await driver.closeErrors();
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-page");
      await driver.closeErrors();
      await driver.click(page.getByRole("button", { name: "ENG", exact: true }));
      await driver.waitForFirstTab("Overview");
      t.skip("the program has no settings commands yet (get_settings, update_settings), so the locale cannot outlive a restart");
      return;
    }
    await driver.waitForFirstTab("Overview");
    assert.deepEqual(await driver.tabTexts(), ["Overview", "Nodes", "Profiles", "Connections", "Logs", "Settings"]);
    await driver.closeErrors();
    await driver.shot("pro-dark-dashboard-en");
  });

  test("opens the profiles page for a link the desktop hands over", async () => {
    await driver.goToTab(0);
    await driver.closeErrors();
    await program.openLink("clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub&name=Home");
    await page.waitForSelector(".config-page", { timeout: STEP_MS });
    await driver.closeErrors();
    // The link fills in the add dialog; leaving it clears the program's pending list.
    const dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.locator(".config-add-url").inputValue(), "https://example.com/sub");
    await driver.shot("pro-dark-config-link");
    await driver.click(dialog.locator(".modal-footer .glass-btn").first());
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("switches to simple mode, navigates it and boots in it", async () => {
    await driver.click(page.locator(".ui-mode-menu-trigger"));
    await page.waitForSelector(".ui-mode-menu-pop");
    await driver.shot("pro-dark-quick-menu");
    await driver.click(page.locator(".ui-mode-menu-item").first());
    await page.waitForSelector(".simple-shell", { timeout: STEP_MS });
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "simple");
    await page.setViewportSize({ width: 420, height: 720 });
    await driver.closeErrors();
    await driver.shot("simple-dark-connect");
    const names = ["connect", "servers", "traffic", "settings"];
    for (let i = 1; i < names.length; i += 1) {
      await driver.click(page.locator(".topnav-item").nth(i));
      await page.waitForSelector(".simple-page .page-header h1", { timeout: STEP_MS });
      await driver.closeErrors(`simple-dark-${names[i]}`);
      await driver.shot(`simple-dark-${names[i]}`);
    }
    await driver.open(program.url);
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "simple");
    assert.equal(await page.locator(".simple-shell").count(), 1);
    await driver.closeErrors();
  });

  test("switches the theme from the simple settings, boots in it, and returns to pro mode", async () => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".simple-settings");
    await driver.closeErrors();
    // The language depends on whether the program could save it: either will do here.
    await driver.click(page.getByRole("button", { name: /^(Light|浅色)$/ }));
    assert.equal(await page.getAttribute("html", "data-theme"), "day");
    await driver.click(page.getByRole("button", { name: "中文", exact: true }));
    await driver.waitForFirstTab("首页");
    await driver.shot("simple-day-settings");
    await page.waitForTimeout(300); // the batched settings update goes out after 60 ms
    await driver.open(program.url);
    assert.equal(await page.getAttribute("html", "data-theme"), "day");
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "simple");
    await driver.closeErrors();
    await driver.shot("simple-day-connect");
    await driver.click(page.locator(".ui-mode-menu-trigger"));
    await driver.click(page.locator(".ui-mode-menu-item").nth(1));
    await page.waitForSelector(".app-shell:not(.simple-shell)", { timeout: STEP_MS });
    await page.setViewportSize({ width: 1100, height: 760 });
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "pro");
  });

  test("raised no page errors, console errors or content security policy violations", (t) => {
    const { pageErrors, consoleErrors, cspViolations, dialogs } = browser.seen;
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(cspViolations, []);
    assert.deepEqual(unexpectedConsoleErrors(consoleErrors), []);
    assert.deepEqual(dialogs, []);
    const missing = [...new Set(consoleErrors.map(({ url }) => url.split("/invoke/")[1]).filter(Boolean))].sort();
    if (missing.length) t.diagnostic(`commands the program does not offer yet: ${missing.join(", ")}`);
    if (browser.seen.errorTexts.size) t.diagnostic(`errors the pages showed: ${[...browser.seen.errorTexts].join(" | ")}`);
  });
});
