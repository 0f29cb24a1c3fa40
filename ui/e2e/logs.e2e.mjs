// The Logs page against the real program (BREVANTO_BIN) with the stand-in
// core: the application log's toolbar (level, filter) and header (count,
// Clear), its 24-hour times with milliseconds, one read of the newest 800
// entries and then only what is new, and the dot of the core that runs.
// Screenshots land in e2e/screenshots/logs/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const real = Boolean(bin) && Boolean(standIn);
let program;
let browser;
let page;
let driver;
const reads = [];

const count = () => page.locator(".logs-page .logs-count").innerText().then(Number);

before(async () => {
  if (!real) return;
  const store = oneNodeStore({ mixed_port: await freePort(), api_port: await freePort(), locale: "en" });
  ({ program, browser, page, driver } = await startSession("logs", { storeText: JSON.stringify(store), standInCores: standIn }));
  page.on("request", (request) => {
    if (request.url().endsWith("/invoke/list_app_logs")) reads.push({ at: Date.now(), args: JSON.parse(request.postData() ?? "{}") });
  });
  for (let i = 0; i < 5; i += 1) await program.call("log_frontend_event", { level: "warn", message: `before the visit ${i}` });
  await driver.open(program.url);
  await driver.closeErrors();
});

after(async () => {
  await endSession({ program, browser });
});

describe("the Logs page (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("lays out the application log with its level, filter, count and Clear, times in 24-hour form", async () => {
    await driver.goToTab(4);
    await page.waitForSelector(".logs-panel .log-line", { timeout: STEP_MS });
    const toolbar = page.locator(".logs-toolbar");
    assert.deepEqual(await toolbar.getByRole("group", { name: "Level" }).locator(".glass-seg-btn").allInnerTexts(), ["error", "warn", "info", "debug", "trace"]);
    assert.equal(await toolbar.locator("input.search").getAttribute("placeholder"), "Filter message / target…");
    assert.equal(await page.locator(".page-header .solid-select").count(), 0, "the level is still a drop-down in the header");
    const header = page.locator(".logs-page .page-header");
    assert.equal(await header.locator(".glass-btn", { hasText: "Clear" }).count(), 1);
    assert.equal(await count(), await page.locator(".logs-panel .log-line").count());
    for (const time of await page.locator(".logs-panel .log-ts").allInnerTexts()) assert.match(time, /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
    // Core tabs carry a dot, off while no core runs.
    assert.equal(await toolbar.locator(".glass-seg-btn .seg-dot").count(), 3);
    await driver.shot("app-log");
  });

  test("reads 800 entries once, then only the new ones at every poll", async () => {
    const first = reads.find((read) => read.args.afterId === null || read.args.afterId === undefined);
    assert.ok(first, "no full read");
    assert.equal(first.args.limit, 800);
    const before = await count();
    const since = Date.now();
    await program.call("log_frontend_event", { level: "error", message: "a fresh entry" });
    await page.locator(".logs-panel .log-line", { hasText: "a fresh entry" }).waitFor({ timeout: STEP_MS });
    // The new entry shows once and nothing is lost or doubled: the page counts
    // what the program holds at its level. The program may log lines of its
    // own meanwhile, so the count is not simply one more.
    const { minLevel } = reads[reads.length - 1].args;
    const held = async () => (await program.call("list_app_logs", { minLevel, limit: 800, query: null, afterId: null })).entries.length;
    const deadline = Date.now() + STEP_MS;
    let counts;
    for (;;) {
      counts = { shown: await count(), held: await held() };
      if (counts.shown === counts.held || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(counts.shown, counts.held, "the page shows another number of entries than the program holds");
    assert.ok(counts.shown > before);
    assert.equal(await page.locator(".logs-panel .log-line", { hasText: "a fresh entry" }).count(), 1);
    const later = reads.filter((read) => read.at >= since);
    assert.ok(later.length > 0 && later.every((read) => typeof read.args.afterId === "number" && read.args.afterId > 0), JSON.stringify(later));
    // One read per poll of 1.2 s, not a full list every poll. A poll reads
    // after asking for the running marks, so a slow answer to that ask moves
    // one read closer to the next (and the gap before it longer): the polls
    // keep their pace on the middle of five gaps, which a slow answer on a
    // loaded machine does not move.
    const polls = () => reads.filter((read) => typeof read.args.afterId === "number");
    while (polls().length < 6 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 200));
    const seen = polls();
    const gaps = seen.slice(1).map((read, i) => read.at - seen[i].at);
    const middle = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
    assert.ok(gaps.length > 0 && gaps.every((gap) => gap >= 400) && middle >= 1000 && middle <= 1800, `reads ${gaps.join(", ")} ms apart`);

    await page.fill(".logs-toolbar input.search", "fresh");
    await page.waitForFunction(() => document.querySelectorAll(".logs-panel .log-line").length === 1, null, { timeout: STEP_MS });
    await page.fill(".logs-toolbar input.search", "");
    await driver.click(page.locator(".logs-toolbar").getByRole("group", { name: "Level" }).locator(".glass-seg-btn", { hasText: "error" }));
    await page.waitForFunction(() => [...document.querySelectorAll(".logs-panel .log-line")].every((li) => li.dataset.level === "error"), null, { timeout: STEP_MS });

    await driver.click(page.locator(".logs-page .page-header .glass-btn", { hasText: "Clear" }));
    await page.waitForSelector(".logs-panel .logs-empty", { timeout: STEP_MS });
    assert.equal(await count(), 0);
  });

  test("marks the tab of the core that runs", async () => {
    await program.call("start_proxy", { enableSystemProxy: false });
    await program.waitForAnswer("get_proxy_status", (status) => status.running === true, STEP_MS);
    const dot = page.locator(".logs-toolbar .glass-seg-btn", { hasText: "sing-box" }).locator(".seg-dot.on");
    await dot.waitFor({ timeout: STEP_MS });
    assert.equal(await page.locator(".logs-toolbar .seg-dot.on").count(), 1);
    await driver.shot("core-running-dot");
    await program.call("stop_proxy");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
