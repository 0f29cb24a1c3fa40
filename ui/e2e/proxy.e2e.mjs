// The dashboard's core controls against the real program with the stand-in
// core in its bin folder: start and stop, the capture and routing switches and
// the status pill act on the running core and the desktop proxy (a file here).
// Screenshots land in e2e/screenshots/proxy/.

import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const runnable = Boolean(bin) && Boolean(standIn);

let program;
let browser;
let page;
let driver;
let scratch;
let desktopFile;
let mixedPort;


async function status() {
  const { status: code, body } = await program.invoke("get_proxy_status");
  assert.equal(code, 200);
  return body;
}

/** The desktop proxy as the program left it: whether it is on, and where it points. */
function desktopProxy() {
  const text = existsSync(desktopFile) ? readFileSync(desktopFile, "utf8") : "";
  return { on: /^mode manual$/m.test(text), http: /^http (\S+ \d+)$/m.exec(text)?.[1] ?? null };
}

async function pill(text) {
  await page.waitForFunction((want) => document.querySelector(".topnav-status-text")?.textContent === want, text, {
    timeout: STEP_MS,
  });
}

const routing = () => page.locator('.dash-side-rail [data-rail="routing"] .glass-seg-btn');
const capture = () => page.locator('.dash-side-rail [data-rail="capture"] .glass-seg-btn');
/**
 * The capture switch shows a choice at once and the program's answer later:
 * waits for the choice and for the change to have ended.
 */
async function captureDone(index) {
  await page.waitForFunction(
    (i) => {
      const row = document.querySelector('.dash-side-rail [data-rail="capture"]');
      return row?.querySelectorAll(".glass-seg-btn")[i]?.getAttribute("aria-pressed") === "true" && !row.querySelector(".lat-spinner");
    },
    index,
    { timeout: STEP_MS },
  );
}

const startStop = () => page.locator(".dash-hero-actions .btn-pill").first();

before(async () => {
  if (!runnable) return;
  scratch = mkdtempSync(join(tmpdir(), "brevanto-proxy-e2e-"));
  desktopFile = join(scratch, "desktop-proxy");
  mixedPort = await freePort();
  const store = oneNodeStore({ mixed_port: mixedPort, api_port: await freePort(), api_secret_enabled: true });
  ({ program, browser, page, driver } = await startSession("proxy", {
    storeText: JSON.stringify(store),
    standInCores: standIn,
    env: { BREVANTO_SYSTEM_PROXY_FILE: desktopFile },
  }));
  await driver.open(program.url);
});

after(async () => {
  await endSession({ program, browser });
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("the dashboard's core controls (the program)", { timeout: 180_000, skip: !runnable && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  test("starts the core from the dashboard and the pill follows", async () => {
    await pill("OFF");
    await driver.click(startStop());
    await pill("RUN");
    const running = await status();
    assert.equal(running.running, true);
    assert.equal(running.capture_mode, "off");
    assert.deepEqual(desktopProxy().on, false);
    await driver.settle();
    await driver.shot("running");
  });

  test("points the desktop proxy at the core and gives it back with the capture switch", async () => {
    await driver.click(capture().nth(1));
    await captureDone(1);
    const system = await status();
    assert.equal(system.capture_mode, "system");
    assert.equal(system.system_proxy, true);
    assert.deepEqual(desktopProxy(), { on: true, http: `127.0.0.1 ${mixedPort}` });
    await pill("RUN");
    await driver.shot("capture-system");

    await driver.click(capture().nth(0));
    await captureDone(0);
    assert.equal((await status()).system_proxy, false);
    assert.equal(desktopProxy().on, false);
  });

  test("switches the routing mode, restarting the running core", async () => {
    await driver.click(routing().nth(1));
    await page.waitForFunction(() => document.querySelector('.dash-side-rail [data-rail="routing"]')?.querySelectorAll(".glass-seg-btn")[1]?.getAttribute("aria-pressed") === "true", null, { timeout: STEP_MS });
    const global = await status();
    assert.equal(global.outbound_mode, "global");
    assert.equal(global.running, true);
    await pill("RUN");
    await driver.shot("routing-global");
  });

  test("stops the core with the desktop proxy given back", async () => {
    await driver.click(capture().nth(1));
    await captureDone(1);
    assert.equal(desktopProxy().on, true);

    await driver.click(startStop());
    await pill("OFF");
    const stopped = await status();
    assert.equal(stopped.running, false);
    assert.equal(desktopProxy().on, false);
    assert.equal(await driver.closeErrors(), null);
    await driver.shot("stopped");
  });
});
