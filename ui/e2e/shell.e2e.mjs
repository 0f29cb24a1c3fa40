// The UI frame in a real browser: Debian's Chromium, headless, with a fresh
// profile, driving the real program when BREVANTO_BIN names it, else the fake
// bridge beside this file. Screenshots land in e2e/screenshots/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startProgram } from "./program.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const shots = join(here, "screenshots");
const STEP_MS = 15_000;

let program;
let context;
let page;
const pageErrors = [];
const cspViolations = [];
const dialogs = [];

async function shot(name) {
  await page.waitForTimeout(350); // let entrance animations finish
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

async function open() {
  // The address differs from the current one only in its fragment: leave the
  // page first, or the browser would merely scroll instead of loading again.
  await page.goto("about:blank");
  await page.goto(program.url);
  await page.waitForSelector(".app-shell", { timeout: STEP_MS });
}

/** Closes error dialogs (a missing command shows its text there), keeping a picture of the first. */
async function closeErrors(name) {
  let shown = null;
  for (let i = 0; i < 5; i += 1) {
    const dialog = page.locator(".error-modal").first();
    if (!(await dialog.isVisible().catch(() => false))) break;
    shown ??= await dialog.locator(".error-modal-text").innerText();
    if (name && i === 0) await shot(`${name}-error`);
    await dialog.locator(".modal-footer .glass-btn").last().click();
  }
  return shown;
}

async function tabTexts() {
  return page.locator(".topnav-item").allInnerTexts();
}

async function goToTab(index) {
  await page.locator(".topnav-item").nth(index).click();
  await page.waitForSelector(".page-enter .page-header h1, .page-enter .simple-connect", { timeout: STEP_MS });
}

before(async () => {
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  program = await startProgram();
  context = await chromium.launchPersistentContext(program.profileDir, {
    executablePath: process.env.BREVANTO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1100, height: 760 },
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) cspViolations.push(message.text());
  });
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    void dialog.dismiss();
  });
});

after(async () => {
  await context?.close();
  await program?.stop();
});

describe("the UI frame", { timeout: 180_000 }, () => {
  test("boots in pro mode with the day theme and takes the secret out of the address", async () => {
    await open();
    assert.equal(await page.getAttribute("html", "data-theme"), "day");
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "pro");
    assert.equal(await page.locator(".topnav-item").count(), 6);
    assert.ok(!page.url().includes("secret"), `address still holds the secret: ${page.url()}`);
    assert.ok(await page.locator('meta[http-equiv="Content-Security-Policy"]').count(), "no content security policy");
    await page.waitForSelector(".topnav-status-text");
    await closeErrors("pro-day-dashboard");
    await shot("pro-day-dashboard");
  });

  test("navigates between the pro pages, showing command errors without breaking the frame", async () => {
    const names = ["dashboard", "nodes", "config", "traffic", "logs", "settings"];
    const texts = await tabTexts();
    for (let i = 0; i < names.length; i += 1) {
      await goToTab(i);
      await page.waitForFunction(() => !document.querySelector("[aria-busy='true'].page-fallback"));
      await closeErrors(`pro-day-${names[i]}`);
      assert.equal(await page.locator(".page-enter .page-header h1").first().innerText(), texts[i]);
      assert.equal(await page.locator(".topnav").count(), 1);
      await shot(`pro-day-${names[i]}`);
    }
  });

  test("switches pages with keyboard shortcuts, but not from a text field", async () => {
    const texts = await tabTexts();
    await page.keyboard.press("Control+2");
    await page.waitForFunction((title) => document.querySelector(".page-header h1")?.textContent === title, texts[1]);
    await closeErrors();
    await page.locator(".nodes-page .search").focus();
    await page.keyboard.press("Control+3");
    await page.waitForTimeout(200);
    assert.equal(await page.locator(".page-header h1").innerText(), texts[1]);
    await page.locator(".nodes-page .search").blur();
    await page.keyboard.press("Control+,");
    await page.waitForFunction((title) => document.querySelector(".page-header h1")?.textContent === title, texts[5]);
    await closeErrors();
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
    await page.locator(".topnav-theme-btn").nth(1).click();
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    await page.waitForTimeout(300); // the batched settings update goes out after 60 ms
    await open();
    assert.equal(await page.getAttribute("html", "data-theme"), "aerospace");
    const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    assert.equal(background, "rgb(17, 20, 28)");
    await closeErrors();
    await shot("pro-dark-dashboard");
  });

  test("switches the locale at once and keeps it across a reload", async () => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page");
    await closeErrors();
    await page.getByRole("button", { name: "ENG", exact: true }).click();
    await page.waitForFunction(() => document.querySelector(".topnav-item")?.textContent === "Overview");
    await shot("pro-dark-settings-en");
    await page.waitForTimeout(300); // the batched settings update goes out after 60 ms
    await open();
    await page.waitForFunction(() => document.querySelector(".topnav-item")?.textContent === "Overview", null, {
      timeout: STEP_MS,
    });
    assert.deepEqual(await tabTexts(), ["Overview", "Nodes", "Profiles", "Connections", "Logs", "Settings"]);
    await closeErrors();
    await shot("pro-dark-dashboard-en");
  });

  test("renders node names from subscriptions as text", async (t) => {
    if (program.real) return t.skip("the fake bridge holds the hostile name");
    await goToTab(1);
    await page.waitForSelector(".node-list-row");
    const names = await page.locator(".node-list-name").allInnerTexts();
    assert.ok(names.includes("<img src=x onerror=alert(1)> US 03"), names.join(" | "));
    assert.equal(await page.locator(".node-list img").count(), 0);
    assert.deepEqual(dialogs, []);
    await shot("pro-dark-nodes-en");
  });

  test("starts and stops the proxy through the busy indicator", async (t) => {
    if (program.real) return t.skip("needs a core");
    await goToTab(0);
    await page.locator(".dash-hero-actions .btn-pill").first().click();
    await page.waitForFunction(() => document.querySelector(".topnav-status-text")?.textContent === "RUN", null, {
      timeout: STEP_MS,
    });
    await shot("pro-dark-running");

    // The fake bridge has no connection command: its error shows, the frame stays.
    await goToTab(3);
    await page.waitForSelector(".error-modal", { timeout: STEP_MS });
    const text = await closeErrors("pro-dark-traffic");
    assert.match(text, /list_connection_changes/);
    await page.waitForTimeout(1500);
    assert.equal(await page.locator(".error-modal").count(), 0, "a dismissed error came back on the next poll");
    assert.equal(await page.locator(".topnav").count(), 1);
    await goToTab(0);
    await page.locator(".dash-hero-actions .btn-pill.danger").click();
    await page.waitForFunction(() => document.querySelector(".topnav-status-text")?.textContent === "OFF");
  });

  test("opens the profiles page for a deep link", async (t) => {
    if (program.real) return t.skip("the fake bridge pushes the event");
    await goToTab(0);
    await program.control("emit", {
      event: "deep-link-urls",
      payload: ["clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub&name=Home"],
    });
    await page.waitForSelector(".config-page", { timeout: STEP_MS });
  });

  test("switches to simple mode, navigates it and boots in it", async () => {
    await page.locator(".ui-mode-menu-trigger").click();
    await page.waitForSelector(".ui-mode-menu-pop");
    await shot("pro-dark-quick-menu");
    await page.locator(".ui-mode-menu-item").first().click();
    await page.waitForSelector(".simple-shell", { timeout: STEP_MS });
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "simple");
    await page.setViewportSize({ width: 420, height: 720 });
    await closeErrors();
    await shot("simple-dark-connect");
    const names = ["connect", "servers", "traffic", "settings"];
    for (let i = 1; i < names.length; i += 1) {
      await page.locator(".topnav-item").nth(i).click();
      await page.waitForSelector(".simple-page .page-header h1", { timeout: STEP_MS });
      await closeErrors(`simple-dark-${names[i]}`);
      await shot(`simple-dark-${names[i]}`);
    }
    await open();
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "simple");
    assert.equal(await page.locator(".simple-shell").count(), 1);
    await closeErrors();
  });

  test("switches the theme from the simple settings and returns to pro mode", async () => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".simple-settings");
    await closeErrors();
    await page.getByRole("button", { name: "Light", exact: true }).click();
    assert.equal(await page.getAttribute("html", "data-theme"), "day");
    await page.getByRole("button", { name: "中文", exact: true }).click();
    await page.waitForFunction(() => document.querySelector(".topnav-item")?.textContent === "首页");
    await shot("simple-day-settings");
    await page.keyboard.press("Control+1");
    await closeErrors();
    await shot("simple-day-connect");
    await page.locator(".simple-settings, .simple-connect").first().waitFor();
    await page.locator(".ui-mode-menu-trigger").click();
    await page.locator(".ui-mode-menu-item").nth(1).click();
    await page.waitForSelector(".app-shell:not(.simple-shell)", { timeout: STEP_MS });
    await page.setViewportSize({ width: 1100, height: 760 });
    assert.equal(await page.getAttribute("html", "data-ui-mode"), "pro");
  });

  test("raised no page errors and no content security policy violations", () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(cspViolations, []);
  });
});
