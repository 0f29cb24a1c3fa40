// The dashboard's automatic selection, configuration and core menus, the
// probe card and the particle hero, against the real program with the
// stand-in core in its bin folder. Latency tests fetch a local address
// through the core. Screenshots of both themes land in e2e/screenshots/dashboard/.

import assert from "node:assert/strict";
import { createServer as createHttpServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { axeFaults } from "./axe.mjs";
import { STEP_MS } from "./browser.mjs";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const runnable = Boolean(bin) && Boolean(standIn);

const CUSTOM_ID = "sub-custom";
let program;
let browser;
let page;
let driver;
let probeTarget;


async function invoke(command, args = {}) {
  const { status, body } = await program.invoke(command, args);
  return { ok: status === 200, missing: status === 404, body };
}

const settings = async () => (await invoke("get_settings")).body;

/** A stored setting once it has the wanted value (the page batches its changes), else the last value read. */
async function storedSetting(key, want) {
  const deadline = Date.now() + STEP_MS;
  let value;
  do {
    value = (await settings())[key];
    if (value === want) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  } while (Date.now() < deadline);
  return value;
}
const rail = (name) => page.locator(`.dash-side-rail [data-rail="${name}"] .glass-seg-btn`);

async function pressed(name, index) {
  await page.waitForFunction(
    ([n, i]) => document.querySelector(`.dash-side-rail [data-rail="${n}"]`)?.querySelectorAll(".glass-seg-btn")[i]?.getAttribute("aria-pressed") === "true",
    [name, index],
    { timeout: STEP_MS },
  );
}

/** The text of the one error dialog expected now, closed afterwards. */
async function shownError() {
  const dialog = page.locator(".error-modal").first();
  await dialog.waitFor({ timeout: STEP_MS });
  const text = await dialog.locator(".error-modal-text").innerText();
  await dialog.locator(".modal-footer .glass-btn").last().click();
  await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  return text;
}

/**
 * How many transitions the indicator in `container` starts or runs when its
 * button labelled `label` is clicked, counted until that button is the
 * chosen one and the frames after it are drawn.
 */
function slides(container, label) {
  return page.evaluate(
    async ([box, text, wait]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const area = document.querySelector(box);
      const indicator = area.querySelector(".topnav-indicator, .glass-seg-indicator");
      let started = 0;
      const count = () => (started += 1);
      indicator.addEventListener("transitionrun", count);
      const button = [...area.querySelectorAll("button")].find((b) => b.textContent === text);
      const deadline = Date.now() + wait;
      while (button.disabled && Date.now() < deadline) await frame();
      button.click();
      while (!button.classList.contains("active") && Date.now() < deadline) await frame();
      await frame();
      await frame();
      indicator.removeEventListener("transitionrun", count);
      if (!button.classList.contains("active")) throw new Error(`"${text}" was not chosen`);
      return started + indicator.getAnimations().length;
    },
    [container, label, STEP_MS],
  );
}

async function openSubmenu(label) {
  const more = page.locator(".dash-more-menu");
  if (!(await more.isVisible().catch(() => false))) await driver.click(page.locator(".dash-more-btn"));
  await driver.click(page.locator(".dash-more-sub > button", { hasText: label }));
  return page.locator(".dash-more-submenu");
}

before(async () => {
  if (!runnable) return;
  probeTarget = createHttpServer((_req, res) => {
    res.statusCode = 204;
    res.end();
  });
  await new Promise((resolve) => probeTarget.listen(0, "127.0.0.1", resolve));
  const customConfig = {
    inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: await freePort() }],
    outbounds: [{ type: "direct", tag: "direct" }],
    experimental: { clash_api: { external_controller: `127.0.0.1:${await freePort()}` } },
  };
  const store = oneNodeStore(
    {
      mixed_port: await freePort(),
      api_port: await freePort(),
      api_secret_enabled: true,
      locale: "en",
      theme: "aerospace",
      hero_style: "particle",
      probe_url: `http://127.0.0.1:${probeTarget.address().port}/generate_204`,
    },
    [
      { id: CUSTOM_ID, name: "Lab config", source: { kind: "custom", content: JSON.stringify(customConfig) }, last_update: 1650000000, node_count: 0, enabled: false, auto_update: false },
    ],
  );
  ({ program, browser, page, driver } = await startSession("dashboard", { storeText: JSON.stringify(store), standInCores: standIn }));
  await driver.open(program.url);
  await page.waitForSelector(".dash-hero.is-stopped", { timeout: STEP_MS });
});

after(async () => {
  await endSession({ program, browser });
  probeTarget?.close();
});

describe("the dashboard's controls and hero (the program)", { timeout: 180_000, skip: !runnable && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("the particle hero draws the sphere, or the still disc without WebGL 2", async () => {
    await page.waitForSelector(".orbit.particle-orbit .particle-sphere, .orbit.particle-orbit .particle-sphere-fallback", { timeout: STEP_MS });
    const webgl = await page.evaluate(() => Boolean(document.createElement("canvas").getContext("webgl2")));
    if (webgl) {
      const size = await page.locator(".particle-sphere-canvas").evaluate((c) => [c.width, c.height]);
      assert.ok(size[0] >= 460 && size[1] >= 460, `drawing buffer ${size}`);
    } else {
      await page.waitForSelector(".particle-orbit .particle-sphere-fallback", { timeout: STEP_MS });
    }
    assert.equal(await page.locator(".orbit.particle-orbit").getAttribute("aria-hidden"), "true");
  });

  test("under reduced motion the classic hero stands still while the core runs, and the indicators of tabs and segments jump", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    try {
      await page.goto("about:blank");
      assert.equal((await invoke("update_settings", { heroStyle: "classic" })).ok, true);
      assert.equal((await invoke("start_proxy", { enableSystemProxy: false })).ok, true);
      await driver.open(program.url);
      await page.waitForSelector(".dash-hero.is-live .orbit.spin .orbit-sat", { timeout: STEP_MS });
      const turning = await page.evaluate(() =>
        [...document.querySelectorAll(".orbit-ring, .orbit-sat")].filter((el) => el.getAnimations().length > 0).map((el) => el.className),
      );
      assert.deepEqual(turning, []);
      // Each indicator moves to the chosen tab or segment at once instead of
      // sliding there: no transition of it even starts.
      assert.equal(await slides('.dash-side-rail [data-rail="routing"]', "Global"), 0, "the routing segment");
      assert.equal(await slides('.dash-side-rail [data-rail="routing"]', "Rule"), 0, "the routing segment, back");
      assert.equal(await slides(".topnav-items", "Nodes"), 0, "the top navigation");
      await page.keyboard.press("Control+,");
      await page.waitForSelector(".settings-tabs .glass-seg-btn.active", { timeout: STEP_MS });
      assert.equal(await slides(".settings-tabs", "Application"), 0, "the settings tabs");
      assert.equal(await slides(".settings-tabs", "Ports"), 0, "the settings tabs, on");
    } finally {
      await page.emulateMedia({ reducedMotion: "no-preference" });
      await page.goto("about:blank");
      await invoke("stop_proxy");
      await invoke("update_settings", { heroStyle: "particle" });
      await driver.open(program.url);
      await page.waitForSelector(".dash-hero.is-stopped", { timeout: STEP_MS });
    }
  });

  test("the quick menu closes as its message shows, and the message covers none of the Overview's controls", async () => {
    const trigger = page.locator(".ui-mode-menu-trigger");
    await driver.click(trigger);
    await driver.click(page.locator(".ui-mode-menu-item", { hasText: "Copy proxy env" }));
    await page.locator(".ui-mode-menu-toast").waitFor({ timeout: STEP_MS });
    const seen = await page.evaluate(() => {
      const toast = document.querySelector(".ui-mode-menu-toast").getBoundingClientRect();
      const apart = (b) => b.right <= toast.left || b.left >= toast.right || b.bottom <= toast.top || b.top >= toast.bottom;
      const covered = [...document.querySelectorAll(".main button, .main [role=button]")]
        .filter((el) => el.getClientRects().length > 0 && !apart(el.getBoundingClientRect()))
        .map((el) => el.getAttribute("aria-label") ?? el.textContent.trim());
      return { menu: document.querySelectorAll(".ui-mode-menu-pop").length, covered, focus: document.activeElement?.className };
    });
    assert.deepEqual(seen, { menu: 0, covered: [], focus: "ui-mode-menu-trigger" });
  });

  test("smart selection is stored and answered calmly; manual turns it off", async () => {
    await pressed("auto-select", 0);
    await driver.click(rail("auto-select").nth(2));
    const smartMissing = (await invoke("smart_switch_now")).missing;
    // Stopped core: the switch says it needs one; without the command its own error shows.
    assert.equal(await shownError(), smartMissing ? "command smart_switch_now not found" : "Start the proxy before smart switch can probe.");
    await pressed("auto-select", 2);
    assert.equal(await page.locator(".dash-smart-probing").count(), 0);
    assert.equal(await storedSetting("auto_select", "smart"), "smart");
    await driver.shot("auto-select-smart");

    await driver.click(rail("auto-select").nth(0));
    await pressed("auto-select", 0);
    assert.equal(await storedSetting("auto_select", "off"), "off");
  });

  test("the configuration submenu runs a custom configuration and goes back to the generated one", async () => {
    const submenu = await openSubmenu("Config");
    const items = submenu.locator("[role=menuitemradio]");
    assert.deepEqual(await items.locator(".dash-more-label").allInnerTexts(), ["Generated config", "Lab config"]);
    assert.equal(await items.nth(0).getAttribute("aria-checked"), "true");
    await driver.shot("config-submenu");
    await driver.click(items.nth(1));
    await page.waitForFunction(() => document.querySelector(".dash-hero-title")?.textContent === "Custom mode:Lab config", null, { timeout: STEP_MS });
    assert.equal(await storedSetting("runtime_source", `singbox:${CUSTOM_ID}`), `singbox:${CUSTOM_ID}`);
    // Modes that only shape the generated configuration are off for a custom one.
    assert.equal(await rail("routing").nth(0).isDisabled(), true);
    await driver.animationsDone(400);
    assert.deepEqual(await axeFaults(page), []);

    const back = await openSubmenu("Config");
    assert.equal(await back.locator("[role=menuitemradio]").nth(1).getAttribute("aria-checked"), "true");
    await driver.click(back.locator("[role=menuitemradio]").nth(0));
    await page.waitForFunction(() => document.querySelector(".dash-hero-title")?.textContent === "Disconnected", null, { timeout: STEP_MS });
    assert.equal(await storedSetting("runtime_source", "generated"), "generated");
  });

  test("the core submenu marks the running kind and asks for another", async () => {
    const submenu = await openSubmenu("Core");
    const items = submenu.locator("[role=menuitemradio]");
    assert.deepEqual(await items.locator(".dash-more-label").allInnerTexts(), ["sing-box", "Xray", "mihomo"]);
    assert.equal(await items.nth(0).getAttribute("aria-checked"), "true");
    // Asking for the kind already in use changes nothing, and tells whether the program has the command.
    const missing = (await invoke("set_core_type", { kind: "singbox" })).missing;
    await driver.click(items.nth(1));
    if (missing) {
      assert.equal(await shownError(), "command set_core_type not found");
    } else {
      await page.waitForFunction(() => document.querySelector('[data-card="core"] .instrument-label')?.textContent?.includes("Xray"), null, { timeout: STEP_MS });
      const again = await openSubmenu("Core");
      await driver.click(again.locator("[role=menuitemradio]").nth(0));
      await page.waitForFunction(() => document.querySelector('[data-card="core"] .instrument-label')?.textContent?.includes("sing-box"), null, { timeout: STEP_MS });
    }
    assert.equal(await page.locator(".dash-more-menu").count(), 0);
  });

  test("the preview shows the generated configuration and jumps between matches", async () => {
    await driver.click(page.locator(".dash-more-btn"));
    // The menu's own entries light up under the pointer as its submenu entries do.
    const hoveredBackground = async (locator) => {
      await locator.hover();
      // Read once the entry is enabled again (the last test's command may still run), hovered, and its transition ended.
      const element = await locator.elementHandle();
      await page.waitForFunction((el) => el.matches(":hover:enabled") && el.getAnimations().length === 0, element, { timeout: STEP_MS });
      return element.evaluate((el) => getComputedStyle(el).backgroundColor);
    };
    const preview = page.locator(".dash-more-menu > button", { hasText: "Preview" });
    const wash = await hoveredBackground(page.locator(".dash-more-sub > button").first());
    assert.notEqual(wash, "rgba(0, 0, 0, 0)");
    assert.equal(await hoveredBackground(preview), wash);
    await driver.click(preview);
    const dialog = page.locator(".preview-modal");
    await dialog.waitFor({ timeout: STEP_MS });
    assert.equal(await dialog.locator(".preview-modal-title").innerText(), "Preview · sing-box");
    assert.match(await dialog.locator(".preview-json").innerText(), /"inbounds"/);
    await dialog.locator(".preview-search").fill("LISTEN_PORT");
    const count = await dialog.locator(".preview-match-count").innerText();
    const [, n] = /^1 \/ (\d+) matches$/.exec(count) ?? [];
    assert.ok(Number(n) >= 1, count);
    const currentLine = () => dialog.locator(".preview-line.current .preview-line-no").innerText();
    const first = await currentLine();
    await dialog.locator(".preview-search").press("Shift+Enter");
    assert.equal(await dialog.locator(".preview-match-count").innerText(), `${n} / ${n} matches`);
    await dialog.locator(".preview-search").press("Enter");
    assert.equal(await currentLine(), first);
    assert.ok((await dialog.locator(".preview-line.current mark").count()) >= 1);
    await driver.shot("preview");
    // Escape leaves a search in a long document alone; the close button ends it.
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 1);
    await driver.click(dialog.locator(".modal-header .icon-btn"));
    await dialog.waitFor({ state: "detached", timeout: STEP_MS });
  });

  test("the probe card measures the running node and looks up the exit", async () => {
    await driver.click(page.locator(".dash-hero-actions .btn-pill").first());
    await page.waitForSelector(".dash-hero.is-live", { timeout: STEP_MS });
    const probe = page.locator('[data-card="probe"]');
    // Starting tests the node once; a click tests it again.
    await page.waitForFunction(() => /^\d+ ms$/.test(document.querySelector('[data-card="probe"] .instrument-value')?.textContent ?? ""), null, { timeout: STEP_MS });
    await driver.click(probe);
    await page.waitForFunction(() => /^\d+ ms$/.test(document.querySelector('[data-card="probe"] .instrument-value')?.textContent ?? ""), null, { timeout: STEP_MS });
    assert.match(await probe.locator(".instrument-value").getAttribute("class"), /lat-(good|ok|slow)/);
    assert.match(await page.locator(".dash-hero-desc").innerText(), /^TROJAN · \d+ ms$/);
    // No route to the public lookup services here: the check ends quietly with no address.
    await page.waitForFunction(() => !document.querySelector('[data-card="probe"] .exit-ip .lat-spinner'), null, { timeout: 30_000 });
    const exit = await probe.locator(".exit-ip").innerText();
    assert.ok(exit === "—" || /\d/.test(exit), exit);
    assert.equal(await driver.closeErrors(), null);
  });

  test("smart selection with the core running probes and keeps the working node", async (t) => {
    if ((await invoke("smart_switch_now")).missing) return t.skip("the program has no smart switch");
    await driver.click(rail("auto-select").nth(2));
    await pressed("auto-select", 2);
    await page.waitForFunction(() => !document.querySelector(".dash-smart-probing"), null, { timeout: 30_000 });
    // The switch's own verdict decides the hint: nothing when it found a node, else its probe hint.
    const hint = await driver.closeErrors();
    const verdict = (await invoke("smart_switch_now")).body;
    t.diagnostic(`smart switch: ${JSON.stringify(verdict)}`);
    const probeFailed = ["all probes failed", "clash api unavailable"].includes(verdict.message);
    assert.equal(hint, probeFailed ? "Smart switch probe failed — check network / nodes." : null);
    assert.equal(await storedSetting("auto_select", "smart"), "smart");
    assert.equal(await page.locator(".dash-hero-title").innerText(), "HK 01");
    await driver.click(rail("auto-select").nth(0));
    await pressed("auto-select", 0);
    assert.equal(await storedSetting("auto_select", "off"), "off");
  });

  test("the core card labels the installed version when the program knows it", async () => {
    const info = await invoke("get_core_info", { kind: "singbox" });
    const version = page.locator('[data-card="core"] .instrument-kv > div').first().locator(".kv-v");
    if (info.ok && info.body.installed) await page.waitForFunction(() => /^sing-box \S+$/.test(document.querySelector('[data-card="core"] .kv-v')?.textContent ?? ""), null, { timeout: STEP_MS });
    else assert.equal(await version.innerText(), "—");
  });

  test("screenshots of the running dashboard in both themes", async () => {
    await page.mouse.move(1, 700); // no tooltip over the cards
    await driver.settle();
    await driver.shot("running-aerospace");
    assert.equal((await invoke("update_settings", { theme: "day" })).ok, true);
    await driver.open(program.url);
    await page.waitForSelector(".dash-hero.is-live", { timeout: STEP_MS });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "day", null, { timeout: STEP_MS });
    await driver.settle();
    await driver.shot("running-day");
    await driver.click(page.locator(".dash-hero-actions .btn-pill.danger"));
    await page.waitForSelector(".dash-hero.is-stopped", { timeout: STEP_MS });
    await driver.shot("stopped-day");
  });
});
