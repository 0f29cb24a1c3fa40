// The frame at the sizes and in the states a user meets outside the happy
// path: the simple window at its minimum width in both locales, segmented
// controls, the error dialog from the keyboard, the add dialog's forms in a
// small window, and a page whose secret the program no longer takes. Screenshots land in e2e/screenshots/fit/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { startProgram } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

let program;
let browser;
let page;
let driver;

before(async () => {
  ({ program, browser, page, driver } = await startSession("fit"));
});

after(async () => {
  await endSession({ program, browser });
});

/** Each tab's label, and whether it shows whole (nothing cut off by an ellipsis). */
function tabLabels() {
  return page.$$eval(".topnav-items .topnav-item", (tabs) =>
    tabs.map((tab) => ({ text: tab.textContent, whole: tab.scrollWidth <= tab.clientWidth })),
  );
}

/** The segments of the first segmented control and its indicator, in page pixels. */
function segments() {
  return page.$eval(".glass-seg", (seg) => {
    const box = (el) => el.getBoundingClientRect();
    const buttons = [...seg.querySelectorAll(".glass-seg-btn")];
    const active = buttons.find((b) => b.classList.contains("active")) ?? buttons[0];
    const indicator = box(seg.querySelector(".glass-seg-indicator"));
    return {
      widths: buttons.map((b) => box(b).width),
      active: { left: box(active).left, width: box(active).width },
      indicator: { left: indicator.left, width: indicator.width },
    };
  });
}

/** Saves the UI language as the settings page does: a flat patch of the settings. */
async function setLocale(locale) {
  const settings = await program.call("update_settings", { locale });
  assert.equal(settings.locale, locale);
}

const HAN = /[\u4e00-\u9fff]/;

/** Waits until the page shows `locale`: the document's language and Chinese text, or none. */
async function waitForLocale(locale) {
  await page.waitForFunction((lang) => document.documentElement.lang === lang, locale === "zh" ? "zh-CN" : "en", { timeout: STEP_MS });
  const text = await page.locator(".topnav-items").innerText();
  if (locale === "zh") assert.match(text, HAN, `the tabs read "${text}", not Chinese`);
  else assert.doesNotMatch(text, HAN, `the tabs read "${text}", not English`);
}

describe(`the frame at its edges (${process.env.BREVANTO_BIN ? "the program" : "the fake bridge"})`, { timeout: 180_000 }, () => {
  test("keeps every simple-mode tab label whole down to the window's minimum width, in both locales", async () => {
    await driver.open(program.url);
    await page.evaluate(() => localStorage.setItem("brevanto.uiMode", "simple"));
    for (const locale of ["en", "zh"]) {
      await setLocale(locale);
      for (const width of [320, 360, 420]) {
        await page.setViewportSize({ width, height: 600 });
        await driver.open(program.url);
        await page.waitForSelector(".simple-shell");
        await driver.closeErrors();
        await waitForLocale(locale);
        await page.waitForFunction(() => document.fonts.status === "loaded");
        const labels = await tabLabels();
        assert.equal(labels.length, 4);
        for (const label of labels) assert.ok(label.whole, `${locale} at ${width}px: "${label.text}" is cut`);
        await driver.shot(`simple-${locale}-${width}`);
      }
    }
  });

  test("gives every segment of a segmented control an equal share, the indicator lying on the active one", async () => {
    for (const locale of ["en", "zh"]) {
      await setLocale(locale);
      await driver.open(program.url);
      await driver.closeErrors();
      await waitForLocale(locale);
      await page.waitForSelector(".glass-seg");
      await page.waitForTimeout(400); // the indicator's slide
      const { widths, active, indicator } = await segments();
      assert.ok(widths.length >= 2);
      assert.ok(Math.max(...widths) - Math.min(...widths) <= 1, `${locale}: segments ${widths.join(", ")}`);
      assert.ok(Math.abs(indicator.left - active.left) <= 1, `${locale}: indicator at ${indicator.left}, segment at ${active.left}`);
      assert.ok(Math.abs(indicator.width - active.width) <= 1, `${locale}: indicator ${indicator.width} wide, segment ${active.width}`);
    }
    await page.evaluate(() => localStorage.setItem("brevanto.uiMode", "pro"));
    await page.setViewportSize({ width: 1100, height: 760 });
  });

  test("moves focus into an error dialog, closes it on Escape and gives focus back", async () => {
    // The program cannot be made to fail an apply on demand: the fake bridge
    // sends the event that opens the dialog.
    const fake = await startProgram({ fake: true });
    try {
      await driver.open(fake.url);
      await driver.closeErrors();
      const opener = page.locator(".topnav-theme-btn").first();
      await opener.focus();
      await fake.control("emit", { event: "config-apply-status", payload: { status: "error", error: "a refused apply" } });
      const dialog = page.locator(".error-modal");
      await dialog.waitFor({ timeout: STEP_MS });
      await page.waitForFunction(() => document.querySelector(".error-modal")?.contains(document.activeElement));
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached", timeout: STEP_MS });
      assert.ok(await page.evaluate(() => document.activeElement?.classList.contains("topnav-theme-btn")));
    } finally {
      await page.goto("about:blank");
      await fake.stop();
    }
  });

  test("keeps the language control on the right of its row, beside its text", async () => {
    await setLocale("en");
    for (const [mode, width] of [
      ["simple", 420],
      ["pro", 800],
    ]) {
      await page.setViewportSize({ width, height: 760 });
      await driver.openInMode(program.url, mode);
      await driver.closeErrors();
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-row");
      await driver.closeErrors();
      const row = await page.$eval(".settings-row", (r) => {
        const box = (el) => el.getBoundingClientRect();
        const text = box(r.querySelector(".settings-row-text"));
        const control = box(r.querySelector(".glass-seg"));
        return { right: box(r).right, text, control };
      });
      assert.ok(Math.abs(row.control.right - row.right) <= 1, `${mode} at ${width}px: the control left the right edge`);
      assert.ok(row.control.top < row.text.bottom && row.control.bottom > row.text.top, `${mode} at ${width}px: the control dropped below its text`);
      await driver.shot(`settings-language-${mode}-${width}`);
    }
    await page.evaluate(() => localStorage.setItem("brevanto.uiMode", "pro"));
    await page.setViewportSize({ width: 1100, height: 760 });
  });

  test("keeps every form of the add dialog within its body's width in a 960×720 window", async () => {
    await page.setViewportSize({ width: 960, height: 720 });
    await driver.openInMode(program.url, "pro");
    await driver.closeErrors();
    await page.keyboard.press("Control+3");
    await driver.click(page.locator(".config-page .config-add").first());
    const dialog = page.locator(".config-add-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    const types = dialog.locator(".glass-seg").first().locator(".glass-seg-btn");
    for (let i = 0; i < (await types.count()); i += 1) {
      await driver.click(types.nth(i));
      await driver.animationsDone(400);
      // Where scroll bars take room, as the window's do, the body's vertical
      // bar narrows its content box: anything drawn beyond that box then
      // makes the body scroll sideways as well.
      const outside = await dialog.evaluate((modal) => {
        const body = modal.querySelector(":scope > .modal-body");
        const style = getComputedStyle(body);
        const left = body.getBoundingClientRect().left + body.clientLeft + parseFloat(style.paddingLeft);
        const right = left + body.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const faults = [...body.querySelectorAll("*")]
          .filter((el) => {
            const box = el.getBoundingClientRect();
            return box.width > 1 && box.height > 1 && (box.left < left - 0.5 || box.right > right + 0.5);
          })
          .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} reaches ${el.getBoundingClientRect().left.toFixed(1)}–${el.getBoundingClientRect().right.toFixed(1)}, the body ${left.toFixed(1)}–${right.toFixed(1)}`);
        if (body.scrollWidth > body.clientWidth) faults.push(`the body scrolls sideways: ${body.scrollWidth} > ${body.clientWidth}`);
        return faults;
      });
      assert.deepEqual(outside, [], `"${await types.nth(i).innerText()}"`);
      await driver.shot(`add-dialog-${i}-960x720`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    await page.setViewportSize({ width: 1100, height: 760 });
  });

  test("shows why the node list could not be read instead of an empty list", async () => {
    // A program without the listing command: the call fails as a refused one would.
    const fake = await startProgram({ fake: true, only: ["get_settings", "update_settings", "get_proxy_status"] });
    try {
      await driver.open(fake.url);
      await driver.closeErrors();
      await page.keyboard.press("Control+2");
      await page.waitForSelector(".nodes-page");
      await driver.closeErrors();
      await page.waitForSelector(".nodes-load-error", { timeout: STEP_MS });
      const text = await page.locator(".nodes-page").innerText();
      assert.doesNotMatch(text, /No nodes|暂无节点|0 nodes|0 个节点/);
      await driver.shot("nodes-load-error");
    } finally {
      await page.goto("about:blank");
      await fake.stop();
    }
  });

  test("says the page must be reopened once the program refuses its secret, and stops calling", async () => {
    const stale = program.url.replace(/secret=[0-9a-f]{64}/, `secret=${"0".repeat(64)}`);
    let calls = 0;
    const count = (request) => /\/invoke\//.test(request.url()) && (calls += 1);
    page.on("request", count);
    await page.goto("about:blank");
    await page.goto(stale);
    await page.waitForSelector(".session-lost", { timeout: STEP_MS });
    await driver.shot("session-lost");
    const after = calls;
    await page.waitForTimeout(3500); // longer than the status poll's period
    page.off("request", count);
    assert.equal(calls, after, "the page went on calling the program");
    assert.equal(await page.locator(".app-shell").count(), 0);
  });
});
