// Debian's Chromium, headless, with a profile that outlives page loads (the
// page's local storage lives there), and the drivers the browser tests share.

import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const STEP_MS = 15_000;

/**
 * Opens the browser. Everything the page reports that a user would never see
 * is collected: uncaught errors, console errors, policy violations, dialogs.
 * `extraArgs` go to Chromium as well (a test of the user's font settings).
 */
export async function openBrowser(profileDir, shotsName, extraArgs = []) {
  const shots = join(here, "screenshots", shotsName);
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  const context = await chromium.launchPersistentContext(profileDir, {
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
      ...extraArgs,
    ],
    viewport: { width: 1100, height: 760 },
  });
  if (process.env.BREVANTO_E2E_NO_BLUR) await context.addInitScript(withoutBackdropBlur);
  const page = context.pages()[0] ?? (await context.newPage());
  const seen = { pageErrors: [], consoleErrors: [], cspViolations: [], dialogs: [], errorTexts: new Set() };
  page.on("pageerror", (error) => seen.pageErrors.push(error.message));
  page.on("console", (message) => {
    const text = message.text();
    if (/Content Security Policy/i.test(text)) seen.cspViolations.push(text);
    else if (message.type() === "error") seen.consoleErrors.push({ text, url: message.location().url ?? "" });
  });
  page.on("dialog", (dialog) => {
    seen.dialogs.push(dialog.message());
    void dialog.dismiss();
  });
  // Reported by the page itself too, in case a violation never reaches the
  // console; and every error text the page showed, whenever it showed it.
  await page.exposeFunction("__brevantoCspViolation", (text) => seen.cspViolations.push(text));
  await page.exposeFunction("__brevantoErrorShown", (text) => seen.errorTexts.add(text));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__brevantoCspViolation(`${event.violatedDirective} blocked ${event.blockedURI}`);
    });
    new MutationObserver(() => {
      for (const node of document.querySelectorAll(".error-modal-text:not([data-e2e-seen])")) {
        node.setAttribute("data-e2e-seen", "");
        window.__brevantoErrorShown(node.textContent ?? "");
      }
    }).observe(document, { subtree: true, childList: true });
  });
  return { context, page, seen, driver: pageDriver(page, shots) };
}

/**
 * Takes the frosted-glass blur off every element. The browser tests run
 * Chromium without a GPU, where the blur is drawn in software: behind an open
 * dialog the whole window is blurred again at every caret blink, which made
 * up about two thirds of the tests' processor time. The pass against the
 * sanitizer program leaves it out (BREVANTO_E2E_NO_BLUR); the pass against the
 * optimized program keeps the page's full look, and its screenshots are the
 * ones left. Added as a constructed style sheet: the page's content security
 * policy refuses inline styles.
 */
function withoutBackdropBlur() {
  document.addEventListener("DOMContentLoaded", () => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync("*, *::before, *::after { backdrop-filter: none !important; }");
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  });
}

/**
 * Console errors other than the failed calls of commands the program lacks
 * (their text is shown in the page) and the dashboard's exit-address checks,
 * which find no public lookup service from a test machine and fail quietly.
 */
export function unexpectedConsoleErrors(consoleErrors) {
  return consoleErrors.filter(
    ({ text, url }) =>
      !(/status of 404/.test(text) && /\/invoke\/[a-z_]+$/.test(url)) &&
      !(/status of 400/.test(text) && /\/invoke\/check_exit_ip$/.test(url)),
  );
}

export function pageDriver(page, shots) {
  // Calls to the program under way: an error dialog can only follow one of them.
  let inFlight = 0;
  const isCall = (request) => /\/(invoke|window)\//.test(new URL(request.url()).pathname);
  page.on("request", (request) => isCall(request) && (inFlight += 1));
  for (const done of ["requestfinished", "requestfailed"]) {
    page.on(done, (request) => isCall(request) && (inFlight = Math.max(0, inFlight - 1)));
  }

  const driver = {
    /** Waits until no call has been under way for a moment, so that their errors have shown. */
    async settle(quietMs = 200) {
      const deadline = Date.now() + STEP_MS;
      let quietSince = Date.now();
      while (Date.now() < deadline) {
        if (inFlight > 0) quietSince = Date.now();
        else if (Date.now() - quietSince >= quietMs) return;
        await page.waitForTimeout(25);
      }
    },

    /**
     * Waits until the page runs no finite animation or transition (endless
     * ones, such as spinners, never end); at most `limitMs`, so that a long
     * one (a toast's fade) does not hold the test up. Two frames first, so
     * that what the last step changed has started its transitions, and one
     * after, so that where they ended is drawn.
     */
    async animationsDone(limitMs) {
      const deadline = Date.now() + limitMs;
      const frames = (count) =>
        page.evaluate(
          (n) => new Promise((resolve) => {
            const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : resolve());
            step(n);
          }),
          count,
        );
      await frames(2);
      await page
        .waitForFunction(
          () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
          null,
          { timeout: Math.max(1, deadline - Date.now()), polling: "raf" },
        )
        .catch(() => {});
      await frames(1);
    },

    async shot(name) {
      await driver.animationsDone(350); // let entrance animations finish
      await page.screenshot({ path: join(shots, `${name}.png`) });
    },

    async open(url) {
      // An address that differs from the current one only in its fragment
      // would merely scroll: leave the page first.
      await page.goto("about:blank");
      await page.goto(url);
      await page.waitForSelector(".app-shell", { timeout: STEP_MS });
    },

    /** Opens the page in a UI mode ("pro" or "simple"), which the page keeps in its local storage. */
    async openInMode(url, mode) {
      await driver.open(url);
      await page.evaluate((m) => localStorage.setItem("brevanto.uiMode", m), mode);
      await driver.open(url);
    },

    /** Closes error dialogs (a missing command shows its text there), keeping a picture of the first. */
    async closeErrors(name) {
      await driver.settle();
      let shown = null;
      for (let i = 0; i < 5; i += 1) {
        const dialog = page.locator(".error-modal").first();
        if (!(await dialog.isVisible().catch(() => false))) break;
        shown ??= await dialog.locator(".error-modal-text").innerText();
        if (name && i === 0) await driver.shot(`${name}-error`);
        await dialog.locator(".modal-footer .glass-btn").last().click();
      }
      return shown;
    },

    /**
     * Clicks, closing error dialogs that open in the way: a page that calls a
     * command the program lacks may show its error at any time. A short trial
     * (which clicks nothing) finds a dialog in the way soon; the click itself
     * then has the whole step, as a busy machine may take seconds to deliver it.
     */
    async click(locator) {
      for (let attempt = 0; attempt < 2; attempt += 1) {
        try {
          await locator.click({ timeout: 3000, trial: true });
          break;
        } catch {
          if (!(await driver.closeErrors())) break;
        }
      }
      try {
        await locator.click({ timeout: STEP_MS });
      } catch (error) {
        if (!(await driver.closeErrors())) throw error;
        await locator.click({ timeout: STEP_MS });
      }
    },

    tabTexts: () => page.locator(".topnav-item").allInnerTexts(),

    /** Opens Settings by its key and shows each of its tabs in turn, yielding the tab's name once it is shown. */
    async *settingsTabs() {
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-page", { timeout: STEP_MS });
      const tabs = await page.locator(".settings-tabs .glass-seg-btn").allInnerTexts();
      for (const [i, name] of tabs.entries()) {
        await driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(i));
        await page.waitForTimeout(300);
        yield name;
      }
    },

    async goToTab(index) {
      await driver.click(page.locator(".topnav-item").nth(index));
      await page.waitForSelector(".page-enter .page-header h1, .page-enter .simple-connect", { timeout: STEP_MS });
    },

    async waitForFirstTab(text) {
      await page.waitForFunction((want) => document.querySelector(".topnav-item")?.textContent === want, text, {
        timeout: STEP_MS,
      });
    },
  };
  return driver;
}
