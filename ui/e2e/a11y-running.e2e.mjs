// The page for readers and screen-reader users while the core runs, against
// the real program (BREVANTO_BIN) with the stand-in core started: on every
// page and settings tab, in both themes, at 1280×720, axe finds no serious or
// critical fault, each page has one top-level heading, every text meets
// the WCAG AA contrast ratio against the pixels drawn under it, and every kind
// of control shows its keyboard focus in pixels (e2e/contrast.mjs) in the day
// theme and in forced colours; the five pages meet the contrast in Chinese at
// 1366×768 and 1920×1080 too.
// Controls that repeat are named by what they act on. Screenshots land in
// e2e/screenshots/a11y-running/.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { axeFaults } from "./axe.mjs";
import { STEP_MS } from "./browser.mjs";
import { changedPixels, contrastFaults, focusFaults, measuredTextCount } from "./contrast.mjs";
import { providerSubscription, trojanNode } from "./fixtures.mjs";
import { auditsSkipped, freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const runnable = Boolean(bin) && Boolean(standIn);
let program;
let browser;
let page;
let driver;

const invoke = (command, args = {}) => program.call(command, args);

async function storeText() {
  const nodes = ["Tokyo 01", "Tokyo 02", "Osaka 01"].map((name, i) =>
    trojanNode({ subscription: "t", id: `${String(i).repeat(16)}${"d".repeat(16)}`, name, server: `t${i}.example.com`, port: 443, password: `pw${i}`, latency_ms: 120 + i * 90, latency_at: 1_700_000_000 }),
  );
  // A node whose details run longer than their dialog.
  nodes.push({
    subscription_id: "t",
    id: `${"3".repeat(16)}${"d".repeat(16)}`,
    name: "Paris WS",
    protocol: "vmess",
    server: "p.example.com",
    port: 443,
    config: { protocol: "vmess", uuid: "b831381d-6324-4d53-ad4f-8cda48b30811", alter_id: 0, security: "auto" },
    transport: { type: "ws", path: "/ws", headers: { Host: "p.example.com" } },
    tls: { enabled: true, alpn: ["h2", "http/1.1"], server_name: "p.example.com" },
  });
  return JSON.stringify({
    schema_version: 12,
    subscriptions: [providerSubscription("t", nodes.length)],
    nodes,
    settings: { mixed_port: await freePort(), api_port: await freePort(), locale: "en" },
  });
}

/** Sets the look and language with no page open, so that no page writes its own back, and opens the page in a mode. */
async function openAs(theme, mode = "pro", locale = "en") {
  await page.goto("about:blank");
  await invoke("update_settings", { theme, locale });
  await driver.openInMode(program.url, mode);
  await driver.closeErrors();
}

/** A dialog as a view: opened with `open`, closed with Escape once it has been looked at. */
async function* dialog(label, selector, open) {
  await open();
  await page.locator(selector).waitFor({ timeout: STEP_MS });
  yield label;
  await page.keyboard.press("Escape");
  await page.locator(selector).waitFor({ state: "detached", timeout: STEP_MS });
}

/** The views of the program a reader meets, in one theme: the pages, five dialogs, the settings tabs and the simple pages. */
async function* views() {
  for (const [key, label] of [["1", "overview"], ["2", "nodes"], ["3", "profiles"], ["4", "traffic"], ["5", "logs"]]) {
    await page.keyboard.press(`Control+${key}`);
    await page.waitForSelector(".page-enter .page-header h1, .page-enter .dash-hero", { timeout: STEP_MS });
    if (label === "logs") await page.locator(".log-line").first().waitFor({ timeout: STEP_MS });
    yield label;
  }
  yield* dialog("node details", ".node-detail-modal", async () => {
    await page.keyboard.press("Control+2");
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
    await driver.click(page.locator(".node-card", { hasText: "Paris WS" }).locator(".sub-menu-trigger"));
    await driver.click(page.locator(".sub-menu-pop [role=menuitem]", { hasText: "Details" }).first());
  });
  await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
  await page.keyboard.press("Control+3");
  yield* dialog("add profile", ".config-add-modal", () => driver.click(page.locator(".config-page .config-add")));
  for await (const name of driver.settingsTabs()) yield `settings ${name}`;
  await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Rules" }));
  await driver.click(page.locator(".ruleset-item", { hasText: "Streaming" }));
  yield* dialog("rule editor", ".rules-form-modal", () => driver.click(page.locator(".rules-add")));
  // The pool editor's node list cuts its last row in sight, and its keyword
  // form cuts the line of matched names.
  await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Proxy Chain" }));
  await page.waitForSelector(".chain-embed .chain-section", { timeout: STEP_MS });
  const newPool = () => driver.click(page.locator(".chain-section").first().locator(".chain-section-head .glass-btn"));
  yield* dialog("pool editor, nodes picked", ".chain-pool-modal", newPool);
  yield* dialog("pool editor, keywords", ".chain-pool-modal", async () => {
    await newPool();
    await driver.click(page.locator(".chain-pool-modal .glass-seg-btn", { hasText: "Keyword filter" }));
    await page.locator(".chain-pool-match-names").waitFor({ timeout: STEP_MS });
  });
  await driver.openInMode(program.url, "simple");
  await driver.closeErrors();
  for (const [key, label] of [["1", "connect"], ["2", "servers"], ["3", "traffic"], [",", "settings"]]) {
    await page.keyboard.press(`Control+${key}`);
    await page.waitForSelector(".page-enter .page-header h1, .page-enter .simple-connect", { timeout: STEP_MS });
    yield `simple ${label}`;
  }
  await driver.openInMode(program.url, "pro");
}

before(async () => {
  if (!runnable) return;
  ({ program, browser, page, driver } = await startSession("a11y-running", { storeText: await storeText(), standInCores: standIn }));
  await page.setViewportSize({ width: 1280, height: 720 });
  const set = await invoke("create_rule_set", { name: "Streaming", target: "proxy" });
  const rule = { set_id: set.id, id: null, rule_type: "domain_suffix", payload: "example.org", target: "proxy", ord: null, enabled: true };
  await invoke("save_rule", { input: { ...rule, node_id: null, smart_include: null, smart_exclude: null, chain_id: null } });
  await invoke("create_chain", { name: "Two hops", hops: ["0".repeat(16), "1".repeat(16)].map((id) => ({ kind: "node", node_id: `${id}${"d".repeat(16)}` })) });
  await invoke("start_proxy", { enableSystemProxy: false });
  await program.waitForAnswer("get_proxy_status", (status) => status.running === true, STEP_MS);
});

after(async () => {
  await endSession({ program, browser });
});

describe("readers and screen readers with the core running (the program)", { timeout: 600_000, skip: !runnable && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  for (const theme of ["aerospace", "day"]) {
    test(`every view meets AA contrast, has one top-level heading and no serious axe fault (${theme} theme)`, { skip: auditsSkipped }, async () => {
      await openAs(theme);
      const faults = [];
      const judged = new Set();
      let measured = 0;
      // An error dialog stays open for its check: its text's contrast and its name.
      const check = async (view, { errorDialog = false } = {}) => {
        if (!errorDialog) await driver.closeErrors();
        await driver.animationsDone(400);
        const label = `${theme} ${view}`;
        faults.push(...(await contrastFaults(page, label)));
        measured += await measuredTextCount(page);
        for (const fault of await axeFaults(page)) faults.push(`${label}: ${fault}`);
        if (errorDialog) return;
        // In the theme's own colours a ring in the accent over a field's border may stand
        // closer than 3:1 to what it replaces; it must still be seen. Judged in the day
        // theme, whose accent stands closest to its backgrounds.
        if (theme === "day") faults.push(...(await focusFaults(page, label, judged, 1.5)));
        const headings = await page.locator("h1").count();
        if (headings !== 1) faults.push(`${label}: ${headings} top-level headings`);
        const unnamed = await page.evaluate(() =>
          [...document.querySelectorAll("table")].filter((table) => !table.caption && !table.getAttribute("aria-label") && !table.getAttribute("aria-labelledby")).length,
        );
        if (unnamed > 0) faults.push(`${label}: ${unnamed} tables without a name`);
      };
      for await (const view of views()) await check(view);
      await driver.shot(`overview-${theme}`);
      // The two views the core's state redraws, with the core stopped.
      await invoke("stop_proxy");
      try {
        await program.waitForAnswer("get_proxy_status", (status) => status.running === false, STEP_MS);
        await openAs(theme);
        await page.waitForSelector(".dash-hero.is-stopped", { timeout: STEP_MS });
        await check("overview, core stopped");
        if (theme === "day") {
          // An error dialog, where the light theme's error text sits on its
          // tint: smart selection needs a running core. Asked in one theme
          // only: a second ask in the same run shows no dialog again.
          const autoSelect = page.locator('.dash-side-rail [data-rail="auto-select"] .glass-seg-btn');
          await driver.click(autoSelect.nth(2));
          await page.locator(".error-modal").waitFor({ timeout: STEP_MS });
          await check("error dialog", { errorDialog: true });
          await driver.closeErrors();
          await driver.click(autoSelect.nth(0));
          await page.waitForFunction(() => document.querySelector('.dash-side-rail [data-rail="auto-select"] .glass-seg-btn')?.getAttribute("aria-pressed") === "true", null, { timeout: STEP_MS });
        }
        await openAs(theme, "simple");
        await page.waitForSelector(".simple-dash-hero.is-stopped", { timeout: STEP_MS });
        await check("simple connect, core stopped");
        await driver.openInMode(program.url, "pro");
      } finally {
        await invoke("start_proxy", { enableSystemProxy: false });
        await program.waitForAnswer("get_proxy_status", (status) => status.running === true, STEP_MS);
      }
      assert.ok(measured > 300, `only ${measured} texts were measured`);
      assert.deepEqual(faults, []);
    });
  }

  test("in forced colours every kind of control shows its focus, and the current theme is drawn apart", { skip: auditsSkipped }, async () => {
    const faults = [];
    const judged = new Set();
    await page.emulateMedia({ forcedColors: "active" });
    try {
      await openAs("aerospace");
      for await (const view of views()) {
        await driver.closeErrors();
        await driver.animationsDone(400);
        faults.push(...(await focusFaults(page, `forced colours ${view}`, judged)));
      }
      // The same button on and off: the system's colours alone must not draw it alike.
      const dark = page.locator(".topnav-theme-btn").nth(1);
      const shot = async () => {
        await page.evaluate(() => document.activeElement?.blur());
        await page.mouse.move(0, 0);
        return dark.screenshot({ animations: "disabled" });
      };
      const on = await shot();
      await driver.click(page.locator(".topnav-theme-btn").nth(0));
      await page.waitForFunction(() => document.querySelector(".topnav-theme-btn")?.getAttribute("aria-pressed") === "true", null, { timeout: STEP_MS });
      const off = await shot();
      if ((await changedPixels(page, on, off)) === 0) faults.push("forced colours: the Dark theme button looks the same on and off");
      await driver.click(dark);
    } finally {
      await page.emulateMedia({ forcedColors: "none" });
      await invoke("update_settings", { theme: "aerospace" });
    }
    assert.ok(judged.size > 40, `only ${judged.size} kinds of control were judged`);
    assert.deepEqual(faults, []);
  });

  test("the grid of nodes is a list named as the list view, each card telling its place", async () => {
    await openAs("aerospace");
    await page.keyboard.press("Control+2");
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
    await page.locator(".node-card").first().waitFor({ timeout: STEP_MS });
    const grid = page.locator(".node-grid");
    assert.equal(await grid.getAttribute("role"), "list");
    assert.equal(await grid.getAttribute("aria-label"), "Nodes");
    const places = await page.locator(".node-card").evaluateAll((all) => all.map((el) => `${el.getAttribute("role")} ${el.getAttribute("aria-posinset")}/${el.getAttribute("aria-setsize")}`));
    assert.deepEqual(places, ["listitem 1/4", "listitem 2/4", "listitem 3/4", "listitem 4/4"]);
    assert.deepEqual(await axeFaults(page, ".node-grid"), []);
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
  });

  test("the node details of a VMess ws+tls node scroll by keys", async () => {
    await openAs("aerospace");
    await page.keyboard.press("Control+2");
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
    const card = page.locator(".node-card", { hasText: "Paris WS" });
    await driver.click(card.locator(".sub-menu-trigger"));
    await driver.click(page.locator(".sub-menu-pop [role=menuitem]", { hasText: "Details" }).first());
    const dialog = page.locator(".node-detail-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    await driver.animationsDone(400);
    assert.deepEqual(await axeFaults(page), []);
    const body = dialog.locator(".modal-body");
    assert.equal(await body.getAttribute("tabindex"), "0");
    assert.ok(await body.getAttribute("aria-label"));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
    await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
  });

  test("repeated controls are named by what they act on, in both languages", async () => {
    const named = async (selector) => page.locator(selector).evaluateAll((all) => all.map((el) => el.getAttribute("aria-label") ?? el.textContent));
    for (const [locale, want] of [
      ["en", { fav: "Add Tokyo 01 to favorites", group: /^Provider T.*, 4 nodes$/, dns: /^Test /, core: "Use sing-box", set: "Disable the rule set Streaming", nav: "Main", copy: /^Copy the path of \S+$/ }],
      ["zh", { fav: "将 Tokyo 01 加入收藏", group: /^Provider T.*，4 个节点$/, dns: /^测试 /, core: "使用 sing-box", set: "停用规则集 Streaming", nav: "主导航", copy: /^复制 \S+ 的路径$/ }],
    ]) {
      await openAs("aerospace", "pro", locale);
      await page.keyboard.press("Control+2");
      await page.locator(".node-list-row").first().waitFor({ timeout: STEP_MS });
      assert.ok((await named(".node-fav-btn")).includes(want.fav), locale);
      assert.equal(await page.locator(".topnav").getAttribute("aria-label"), want.nav);
      // The theme buttons are targets of at least 24 px square.
      const sizes = await page.locator(".topnav-theme-btn").evaluateAll((all) => all.map((el) => Math.min(el.getBoundingClientRect().width, el.getBoundingClientRect().height)));
      assert.ok(sizes.length === 2 && sizes.every((size) => size >= 24), `theme buttons ${sizes}`);
      await driver.click(page.locator(".nodes-view-segs .glass-seg").first().locator(".glass-seg-btn").nth(1));
      await page.locator(".node-list-group-row").first().waitFor({ timeout: STEP_MS });
      assert.ok((await named(".node-list-group-row")).some((name) => want.group.test(name)), `${locale}: ${await named(".node-list-group-row")}`);
      await driver.click(page.locator(".nodes-view-segs .glass-seg").first().locator(".glass-seg-btn").nth(0));
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-page", { timeout: STEP_MS });
      const tab = (i) => driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(i));
      const tabs = await page.locator(".settings-tabs .glass-seg-btn").allInnerTexts();
      await tab(tabs.indexOf(locale === "en" ? "Rules" : "规则"));
      const streaming = page.locator(".ruleset-item", { hasText: "Streaming" });
      await streaming.waitFor({ timeout: STEP_MS });
      const switches = await streaming.locator("[role=switch]").evaluateAll((all) => all.map((el) => el.getAttribute("aria-label")));
      assert.deepEqual(switches, [want.set]);
      await tab(tabs.indexOf("DNS"));
      await page.locator(".dns-diag-actions-inner .icon-btn").first().waitFor({ timeout: STEP_MS });
      const tests = await named(".dns-diag-actions-inner .icon-btn:first-child");
      assert.ok(tests.length > 1 && tests.every((name) => want.dns.test(name)) && new Set(tests).size === tests.length, `${locale}: ${tests}`);
      await tab(tabs.indexOf(locale === "en" ? "Version" : "版本"));
      await page.locator(".kernel-card").first().waitFor({ timeout: STEP_MS });
      assert.ok((await named(".core-radio")).includes(want.core), locale);
      const installs = await page.locator(".kernel-row-actions .glass-btn").evaluateAll((all) => all.map((el) => el.getAttribute("aria-label") ?? ""));
      assert.equal(new Set(installs).size, installs.length, `${locale}: ${installs}`);
      // Each path's copy button says whose path it copies: the program's own and every installed core's.
      await page.locator(".app-bar-foot .kernel-copy-btn").waitFor({ timeout: STEP_MS });
      const copies = await named(".kernel-copy-btn");
      assert.ok(copies.length >= 2 && new Set(copies).size === copies.length && copies.every((name) => want.copy.test(name)), `${locale}: ${copies}`);
      await tab(tabs.indexOf("Hosts"));
      await driver.click(page.locator(".dns-ruleset-nav .ruleset-item").first());
      await page.locator(".dns-hosts-toolbar h2", { hasText: "Hosts" }).waitFor({ timeout: STEP_MS });
      assert.equal(await page.locator(".dns-hosts-toolbar h2").innerText(), locale === "en" ? "System Hosts" : "系统 Hosts");
      // Simple Connect's traffic button is named by the speeds it shows, in a large window as well.
      await page.setViewportSize(locale === "en" ? { width: 1280, height: 720 } : { width: 1920, height: 1080 });
      await openAs("aerospace", "simple", locale);
      const traffic = page.locator(".simple-hero-traffic");
      await traffic.waitFor({ timeout: STEP_MS });
      assert.deepEqual(await axeFaults(page), [], locale);
      await driver.openInMode(program.url, "pro");
    }
    await page.setViewportSize({ width: 1280, height: 720 });
    await invoke("update_settings", { locale: "en" });
  });

  test("the five pages meet AA contrast in Chinese at 1366×768 (day theme) and 1920×1080 (aerospace theme)", { skip: auditsSkipped }, async () => {
    const faults = [];
    try {
      for (const [theme, size] of [["day", { width: 1366, height: 768 }], ["aerospace", { width: 1920, height: 1080 }]]) {
        await page.setViewportSize(size);
        await openAs(theme, "pro", "zh");
        for (const [key, label] of [["1", "overview"], ["2", "nodes"], ["3", "profiles"], ["4", "traffic"], ["5", "logs"]]) {
          await page.keyboard.press(`Control+${key}`);
          await page.waitForSelector(".page-enter .page-header h1, .page-enter .dash-hero", { timeout: STEP_MS });
          if (label === "logs") await page.locator(".log-line").first().waitFor({ timeout: STEP_MS });
          await driver.animationsDone(400);
          faults.push(...(await contrastFaults(page, `${theme} ${size.width}×${size.height} zh ${label}`)));
        }
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 720 });
      await invoke("update_settings", { locale: "en" });
    }
    assert.deepEqual(faults, []);
  });
});
