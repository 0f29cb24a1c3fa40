// Large text, against the real program (BREVANTO_BIN): with Chromium's
// minimum font size at 20 px the top navigation shows that tabs are out of
// sight and reaches them, log lines grow with their text, protocol chips show
// whole ("shadowsocks" too), the node list's headers read whole, the DNS
// resolver choice stays in its card, neither the node list's headers nor the
// settings tabs run into each other, and the settings tab row shows ‹ › for
// tabs out of sight, at that size and in a window zoomed to 200 %. Screenshots land in
// e2e/screenshots/large-text/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;

/** VLESS nodes with REALITY over gRPC: three chips each. */
function storeText() {
  const nodes = [];
  for (let i = 0; i < 6; i += 1) {
    nodes.push({
      subscription_id: "b",
      id: `${String(i).repeat(16)}${"b".repeat(16)}`,
      name: `Large node ${i}`,
      protocol: "vless",
      server: "127.0.0.1",
      port: 9,
      config: { protocol: "vless", uuid: "11111111-2222-3333-4444-555555555555" },
      tls: { enabled: true, server_name: "cdn.example.com", reality_public_key: "pk" },
      transport: { type: "grpc" },
    });
  }
  // A chip as long as any: "shadowsocks".
  nodes.push({
    subscription_id: "b",
    id: `${"7".repeat(16)}${"b".repeat(16)}`,
    name: "Large node ss",
    protocol: "shadowsocks",
    server: "127.0.0.1",
    port: 9,
    config: { protocol: "shadowsocks", method: "aes-128-gcm", password: "pw" },
  });
  return providerStoreText([providerSubscription("b", nodes.length)], nodes);
}

/** Header cells of the node list's fixed columns (proto, port, latency) whose text is cut ("LATEN…"). */
const cutHeaders = () =>
  page.evaluate(() =>
    [...document.querySelectorAll(".node-list-head > *")]
      .filter((el, i) => [3, 5, 6].includes(i) && el.scrollWidth > el.clientWidth + 1)
      .map((el) => el.textContent),
  );

/**
 * The settings tab row's signs of tabs out of sight: whether tabs lie before
 * or after what the row shows, and whether a ‹ or › says so.
 */
const settingsTabSigns = () =>
  page.evaluate(() => {
    const row = document.querySelector(".settings-tabs");
    const sign = (side) => Boolean(document.querySelector(`.settings-tabs-bar .tab-row-more.${side}`)?.getBoundingClientRect().width);
    return {
      before: row.scrollLeft > 1,
      after: row.scrollLeft + row.clientWidth < row.scrollWidth - 1,
      signBefore: sign("before"),
      signAfter: sign("after"),
    };
  });

async function checkSettingsTabSigns(where) {
  await driver.animationsDone(600);
  const signs = await settingsTabSigns();
  assert.ok(signs.before || signs.after, `${where}: every settings tab fits, the test shows no hidden tabs`);
  assert.equal(signs.signBefore, signs.before, `${where}: ${JSON.stringify(signs)}`);
  assert.equal(signs.signAfter, signs.after, `${where}: ${JSON.stringify(signs)}`);
}

/** Boxes that overlap side by side (more than half a pixel), named by their text. */
function overlaps(selectorOfGroups, childSelector) {
  return page.evaluate(
    ({ selectorOfGroups, childSelector }) => {
      const faults = [];
      for (const group of document.querySelectorAll(selectorOfGroups)) {
        const boxes = [...group.querySelectorAll(childSelector)].map((el) => ({ el, box: el.getBoundingClientRect() }));
        for (let i = 1; i < boxes.length; i += 1) {
          if (boxes[i - 1].box.right > boxes[i].box.left + 0.5) faults.push(`${boxes[i - 1].el.textContent} runs into ${boxes[i].el.textContent}`);
        }
        // Text wider than its own box spills onto its neighbour unless it is cut with an ellipsis.
        for (const { el } of boxes) {
          const style = getComputedStyle(el);
          if (el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== "ellipsis") faults.push(`${el.textContent} is wider than its box`);
        }
      }
      return faults;
    },
    { selectorOfGroups, childSelector },
  );
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("large-text", {
    storeText: storeText(),
    browserArgs: ["--blink-settings=minimumFontSize=20"],
  }));
  await driver.open(program.url);
  await driver.closeErrors();
});

after(async () => {
  await endSession({ program, browser });
});

describe("large text (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("the minimum font size is in force", async () => {
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".topnav-item")).fontSize), "20px");
  });

  test("the top navigation shows that more tabs are there and brings the active one into sight", async () => {
    const state = () =>
      page.evaluate(() => {
        const row = document.querySelector(".topnav-items").getBoundingClientRect();
        const tabs = [...document.querySelectorAll(".topnav-item")].map((tab) => {
          const box = tab.getBoundingClientRect();
          return { text: tab.textContent, before: box.left < row.left - 1, after: box.right > row.right + 1, active: tab.classList.contains("active") };
        });
        const sign = (side) => {
          const el = document.querySelector(`.topnav-more.${side}`);
          return Boolean(el && el.getBoundingClientRect().width > 0);
        };
        return { tabs, before: sign("before"), after: sign("after") };
      });
    for (const key of ["1", "5", ","]) {
      await page.keyboard.press(`Control+${key}`);
      await driver.animationsDone(600);
      const { tabs, before, after } = await state();
      const active = tabs.find((tab) => tab.active);
      assert.ok(!active.before && !active.after, `the active tab ${active.text} is out of sight`);
      assert.equal(before, tabs.some((tab) => tab.before), `Ctrl+${key}: the sign of tabs before`);
      assert.equal(after, tabs.some((tab) => tab.after), `Ctrl+${key}: the sign of tabs after`);
      if (key === "1") assert.ok(after, "at 20 px every tab fits: the test no longer shows hidden tabs");
    }
    await driver.shot("topnav");
  });

  test("log lines are as tall as their text and their columns stay apart", async () => {
    await page.keyboard.press("Control+5");
    await page.locator(".logs-list .log-line").first().waitFor({ timeout: STEP_MS });
    const faults = await page.evaluate(() => {
      const found = [];
      const lines = [...document.querySelectorAll(".logs-list .log-line")];
      for (const [i, line] of lines.entries()) {
        if (line.scrollHeight > line.clientHeight + 1) found.push(`line ${i} cuts its text`);
        const next = lines[i + 1];
        if (next && line.getBoundingClientRect().bottom > next.getBoundingClientRect().top + 0.5) found.push(`line ${i} overlaps the next`);
      }
      return found;
    });
    assert.deepEqual(faults, []);
    assert.deepEqual(await overlaps(".logs-list .log-line", ".log-ts, .log-lvl, .log-target"), []);
    await driver.shot("logs");
  });

  test("protocol chips show whole and the node list's headers stay apart", async () => {
    await page.keyboard.press("Control+2");
    await page.locator(".node-list-row").first().waitFor({ timeout: STEP_MS });
    const cut = await page.evaluate(() => {
      const found = [];
      for (const tags of document.querySelectorAll(".node-proto-tags")) {
        const box = tags.getBoundingClientRect();
        for (const chip of tags.children) {
          const c = chip.getBoundingClientRect();
          const inside = c.left >= box.left - 0.5 && c.right <= box.right + 0.5 && c.top >= box.top - 0.5 && c.bottom <= box.bottom + 0.5;
          const outside = c.left >= box.right || c.top >= box.bottom;
          if (!inside && !outside) found.push(`chip cut: ${chip.textContent}`);
        }
      }
      return found;
    });
    assert.deepEqual(cut, []);
    assert.deepEqual(await overlaps(".node-list-head", ":scope > *"), []);
    assert.deepEqual(await cutHeaders(), []);
    await driver.shot("nodes");
  });

  test("the settings tabs stay apart and the DNS resolver choice stays in its card", async () => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page", { timeout: STEP_MS });
    assert.deepEqual(await overlaps(".settings-tabs", ".glass-seg-btn"), []);
    await checkSettingsTabSigns("20 px");
    await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "DNS" }));
    await page.waitForSelector(".dns-cell-general .glass-seg", { timeout: STEP_MS });
    const outside = await page.evaluate(() => {
      const card = document.querySelector(".dns-cell-general").getBoundingClientRect();
      return [...document.querySelectorAll(".dns-cell-general .glass-seg-btn")]
        .filter((button) => {
          const b = button.getBoundingClientRect();
          return b.left < card.left - 0.5 || b.right > card.right + 0.5 || b.top < card.top - 0.5 || b.bottom > card.bottom + 0.5;
        })
        .map((button) => button.textContent);
    });
    assert.deepEqual(outside, []);
    await driver.shot("dns");
  });

  test("in a window zoomed to 200 % the headers and the settings tabs still stay apart", async () => {
    // 200 % of the default window leaves the page half its width and height.
    await page.setViewportSize({ width: 550, height: 380 });
    await page.keyboard.press("Control+2");
    await page.locator(".node-list-row").first().waitFor({ timeout: STEP_MS });
    await driver.animationsDone(600);
    assert.deepEqual(await overlaps(".node-list-head", ":scope > *"), []);
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page", { timeout: STEP_MS });
    await driver.animationsDone(600);
    assert.deepEqual(await overlaps(".settings-tabs", ".glass-seg-btn"), []);
    await checkSettingsTabSigns("200 %");
    await driver.shot("zoomed-settings");
    await page.setViewportSize({ width: 1100, height: 760 });
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
