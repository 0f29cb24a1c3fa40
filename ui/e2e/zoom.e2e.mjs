// Windows larger than a mode's base size, against the real program
// (BREVANTO_BIN): the page is zoomed to fill them, and what measures the page
// must measure in one unit. Long lists keep rows where the user looks at every
// scroll position and reach their last row; rule sets and hosts sets dragged
// in a zoomed window stay in the list and land where dropped; the simple
// frame, drawn 420 px wide in a large window, lays out as that frame, not as
// the window. Screenshots land in e2e/screenshots/zoom/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { providerStoreText, providerSubscription, trojanNode } from "./fixtures.mjs";
import { realProgramPath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
const NODE_COUNT = 2000;
const LOG_COUNT = 600;
let program;
let browser;
let page;
let driver;

const nodeName = (i) => `Zoom node ${String(i).padStart(4, "0")}`;

function storeText() {
  const nodes = [];
  for (let i = 0; i < NODE_COUNT; i += 1) {
    nodes.push(
      trojanNode({
        subscription: "z",
        id: `${i.toString(16).padStart(16, "0")}${"a".repeat(16)}`,
        name: nodeName(i),
        server: `z${i}.example.com`,
        port: 443,
        password: `pw${i}`,
      }),
    );
  }
  // A long name, so that the simple home's line of names must give way to its count.
  return providerStoreText([{ ...providerSubscription("z", NODE_COUNT), name: "Manually added servers of the whole office" }], nodes);
}

/** Waits until the page is zoomed by the factor a window of this size asks for. */
async function waitForZoom(factor) {
  await page.waitForFunction(
    (want) => document.documentElement.style.zoom === want && document.documentElement.hasAttribute("data-ui-scaled"),
    String(factor),
    { timeout: STEP_MS },
  );
  await page.waitForTimeout(500); // the zoom's transition and the resize that follows it
}

/**
 * Scrolls `scroller` to each share of its height and answers, for each, the
 * text of a `rowSelector` drawn across the middle of its visible band, or
 * null when the user would see an empty spacer there.
 */
function rowsAtMiddle(scroller, rowSelector, shares) {
  return page.evaluate(
    async ({ scroller, rowSelector, shares }) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const area = document.querySelector(scroller);
      const seen = [];
      for (const share of shares) {
        area.scrollTop = share * (area.scrollHeight - area.clientHeight);
        for (let i = 0; i < 4; i += 1) await frame();
        // A row drawn across the middle, give or take the gap between rows.
        const band = area.getBoundingClientRect();
        const middle = band.top + band.height / 2;
        const hit = [...document.querySelectorAll(rowSelector)].find((row) => {
          const box = row.getBoundingClientRect();
          return box.height > 0 && box.top <= middle + 12 && box.bottom >= middle - 12;
        });
        seen.push({ share, row: hit ? hit.textContent : null });
      }
      return seen;
    },
    { scroller, rowSelector, shares },
  );
}

/** Whether an element showing `text` lies whole inside the scroller's visible band. */
function shownWhole(scroller, selector, text) {
  return page.evaluate(
    ({ scroller, selector, text }) => {
      const band = document.querySelector(scroller).getBoundingClientRect();
      return [...document.querySelectorAll(selector)].some((el) => {
        const box = el.getBoundingClientRect();
        return el.textContent.includes(text) && box.top >= band.top - 1 && box.bottom <= band.bottom + 1;
      });
    },
    { scroller, selector, text },
  );
}

const SHARES = [0, 0.1, 0.25, 0.5, 0.75, 0.9, 1];

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("zoom", { storeText: storeText() }));
});

after(async () => {
  await endSession({ program, browser });
});

describe("a window larger than the mode's base size (the program)", { timeout: 300_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("keeps rows in view at every scroll position of the zoomed node list and grid, down to the last node", async () => {
    await page.setViewportSize({ width: 1280, height: 960 });
    await driver.openInMode(program.url, "pro");
    await waitForZoom(1.33);
    await driver.goToTab(1);
    await page.waitForSelector(".nodes-page .node-list-row", { timeout: STEP_MS });
    // Rows are as high as the windowing counts them.
    const heights = await page.$$eval(".nodes-page .node-list-row", (rows) => [...new Set(rows.map((r) => r.offsetHeight))]);
    assert.deepEqual(heights, [49]);
    for (const { share, row } of await rowsAtMiddle(".main", ".node-list-row", SHARES)) {
      assert.ok(row, `nothing at the middle of the list at ${share * 100}% scrolled`);
    }
    assert.ok(await shownWhole(".main", ".node-list-row", nodeName(NODE_COUNT - 1)), "the last node is out of reach");
    await driver.shot("nodes-list-end");

    await page.evaluate(() => (document.querySelector(".main").scrollTop = 0));
    // Switching 2,000 nodes to cards takes its time.
    await page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1).click({ timeout: STEP_MS });
    await page.waitForSelector(".nodes-page .node-card", { timeout: STEP_MS });
    for (const { share, row } of await rowsAtMiddle(".main", ".node-card", SHARES)) {
      assert.ok(row, `no card at the middle of the grid at ${share * 100}% scrolled`);
    }
    assert.ok(await shownWhole(".main", ".node-card", nodeName(NODE_COUNT - 1)), "the last card is out of reach");
    await driver.shot("nodes-grid-end");
    await page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0).click({ timeout: STEP_MS });
  });

  test("keeps log lines in view at every scroll position of the zoomed application log", async () => {
    for (let i = 0; i < LOG_COUNT; i += 1) {
      await program.call("log_frontend_event", { level: "info", message: `zoom line ${String(i).padStart(4, "0")}` });
    }
    await driver.goToTab(4);
    await page.waitForSelector(".logs-panel .log-line", { timeout: STEP_MS });
    await page.waitForFunction((n) => Number(document.querySelector(".logs-count")?.textContent) >= n, LOG_COUNT, { timeout: STEP_MS });
    const rendered = await page.locator(".logs-panel .log-line").count();
    assert.ok(rendered < LOG_COUNT, `all ${rendered} lines are drawn: the long log is not windowed`);
    const heights = await page.$$eval(".logs-panel .log-line", (rows) => [...new Set(rows.map((r) => r.offsetHeight))]);
    assert.deepEqual(heights, [25]);
    // Auto-scroll keeps the newest lines in view: switch it off to scroll.
    await driver.click(page.locator(".logs-page .glass-switch-capsule"));
    for (const { share, row } of await rowsAtMiddle(".logs-panel", ".log-line", SHARES)) {
      assert.ok(row, `no log line at the middle of the panel at ${share * 100}% scrolled`);
    }
    await driver.shot("logs-scrolled");
  });

  test("keeps dragged rule sets and hosts sets in the list and drops them where the pointer is", async () => {
    await page.setViewportSize({ width: 1280, height: 960 });
    await driver.openInMode(program.url, "pro");
    await waitForZoom(1.33);
    for (const name of ["Alpha", "Bravo", "Charlie", "Delta", "Echo"]) await program.call("create_rule_set", { name, target: "proxy" });
    const dns = await program.call("get_dns_settings");
    const hostsSet = (i) => ({ id: `hosts-zoom-${i}`, name: `Hosts ${i}`, kind: "hosts", builtin: false, read_only: false, enabled: true, dns_rules: [], hosts: [] });
    await program.call("update_dns_settings", { settings: { ...dns, rule_sets: [...dns.rule_sets, ...[1, 2, 3, 4].map(hostsSet)] }, apply: false });

    const lists = [
      { tab: "Rules", list: ".rules-route-list", stored: async () => (await program.call("list_rule_sets")).map((s) => s.id) },
      {
        tab: "Hosts",
        list: ".dns-ruleset-nav",
        stored: async () => (await program.call("get_dns_settings")).rule_sets.filter((s) => s.kind === "hosts").map((s) => s.id),
      },
    ];
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page");
    await driver.closeErrors();
    for (const { tab, list, stored } of lists) {
      await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: tab }));
      const items = `${list} .ruleset-item[data-ruleset-id]`;
      await page.waitForFunction((sel) => document.querySelectorAll(sel).length >= 4, items, { timeout: STEP_MS });
      await page.waitForTimeout(400);
      const ids = await page.$$eval(items, (els) => els.map((el) => el.getAttribute("data-ruleset-id")));
      const last = ids[ids.length - 1];
      const from = await page.locator(`${list} [data-ruleset-id="${last}"]`).boundingBox();
      const to = await page.locator(items).first().boundingBox();
      const band = await page.locator(list).boundingBox();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 - 8, { steps: 2 });
      await page.waitForSelector(`${list} .ruleset-drop-gap`, { timeout: STEP_MS });
      // Up past the first set's middle, a step at a time, looking at the others on the way.
      const steps = 16;
      for (let i = 1; i <= steps; i += 1) {
        const y = from.y + from.height / 2 - 8 + ((to.y + 4 - (from.y + from.height / 2 - 8)) * i) / steps;
        await page.mouse.move(from.x + from.width / 2, y);
        await page.waitForTimeout(40);
        const boxes = await page.$$eval(items, (els) => els.map((el) => ({ id: el.getAttribute("data-ruleset-id"), top: el.getBoundingClientRect().top })));
        assert.equal(boxes.length, ids.length - 1, `${tab}: the other sets left the list`);
        for (const box of boxes) {
          assert.ok(box.top > band.y - 200 && box.top < band.y + band.height + 200, `${tab}: ${box.id} flung to ${box.top}`);
        }
      }
      await page.waitForTimeout(300);
      await driver.shot(`drag-${tab.toLowerCase()}`);
      await page.mouse.up();
      const want = [last, ...ids.slice(0, -1)];
      await page.waitForFunction(
        ({ sel, want }) => [...document.querySelectorAll(sel)].map((el) => el.getAttribute("data-ruleset-id")).join() === want,
        { sel: items, want: want.join() },
        { timeout: STEP_MS },
      );
      // The list shows the new order before the program has stored it.
      const deadline = Date.now() + STEP_MS;
      let saved = await stored();
      while (saved.filter((id) => ids.includes(id)).join() !== want.join() && Date.now() < deadline) {
        await page.waitForTimeout(100);
        saved = await stored();
      }
      assert.deepEqual(saved.filter((id) => ids.includes(id)), want, `${tab}: the store holds another order`);
    }
  });

  test("lays the enlarged simple frame out as the 420 px frame it is, and keeps its long server list in view", async () => {
    // The settings card's columns and texts, in the page's own pixels.
    const layout = () =>
      page.$$eval(".settings-panel.settings-app .settings-col, .settings-panel.settings-app .settings-row-text", (els) =>
        els.map((el) => [el.offsetLeft, el.offsetTop, el.offsetWidth]),
      );
    const openSettings = async () => {
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-panel.settings-app .settings-col", { timeout: STEP_MS });
      await driver.closeErrors();
      await page.waitForTimeout(400);
    };
    await page.setViewportSize({ width: 420, height: 720 });
    await driver.openInMode(program.url, "simple");
    await openSettings();
    const inFrame = await layout();
    await page.setViewportSize({ width: 1000, height: 900 });
    await driver.openInMode(program.url, "simple");
    await waitForZoom(1.25);
    await openSettings();
    await driver.shot("simple-settings-enlarged");
    // The same boxes, give or take a pixel of rounding.
    const enlarged = await layout();
    assert.equal(enlarged.length, inFrame.length);
    const apart = enlarged.flatMap((box, i) => box.map((v, j) => Math.abs(v - inFrame[i][j])));
    assert.ok(Math.max(...apart) <= 2, `the enlarged frame lays its settings out otherwise than a 420 px window: ${JSON.stringify({ enlarged, inFrame })}`);

    await page.keyboard.press("Control+2");
    await page.waitForSelector(".simple-node-list .simple-node-item", { timeout: STEP_MS });
    await driver.closeErrors();
    // Every page of the list, so that the whole list is windowed.
    for (let i = 0; i < 20; i += 1) {
      const more = page.locator(".simple-servers-more, .simple-load-more").first();
      if (!(await more.isVisible().catch(() => false))) break;
      await driver.click(more);
      await page.waitForTimeout(200);
    }
    await page.waitForSelector(".simple-node-list.virtualized", { timeout: STEP_MS });
    for (const { share, row } of await rowsAtMiddle(".main", ".simple-node-list > li:not(.node-virtual-spacer)", SHARES)) {
      assert.ok(row, `no server at the middle of the simple list at ${share * 100}% scrolled`);
    }
    await driver.shot("simple-servers-enlarged");
  });

  test("shows the simple home's node count whole at 420 px", async () => {
    await page.setViewportSize({ width: 420, height: 720 });
    await driver.openInMode(program.url, "simple");
    await page.waitForSelector(".simple-hero-subs .shs-count", { timeout: STEP_MS });
    await driver.closeErrors();
    const { count, button } = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const count = document.querySelector(".simple-hero-subs .shs-count");
      return { count: { ...box(count).toJSON(), text: count.textContent, whole: count.scrollWidth <= count.clientWidth + 1 }, button: box(count.closest("button")).toJSON() };
    });
    assert.match(count.text, new RegExp(String(NODE_COUNT)));
    assert.ok(count.left >= button.left && count.right <= button.right + 0.5, `the count lies outside its button: ${JSON.stringify({ count, button })}`);
    await driver.shot("simple-home-420");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
