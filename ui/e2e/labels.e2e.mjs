// Long labels in both languages at 960 and 1280 px, against the real program
// (BREVANTO_BIN): a latency text the protocol cannot measure stays one line in
// the node list and leaves the card's name its line; protocol chips show whole
// or not at all; the search placeholder fits its field; the new-set dialog's
// route options stay inside it; the add dialog's secret fields are as wide as
// the edit dialog's. Screenshots land in e2e/screenshots/labels/.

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

/** QUIC nodes (no ping), and VLESS nodes with REALITY over gRPC (three chips). */
function storeText() {
  const nodes = [];
  for (let i = 0; i < 8; i += 1) {
    const quic = i % 2 === 0;
    nodes.push({
      subscription_id: "l",
      id: `${String(i).repeat(16)}${"e".repeat(16)}`,
      name: `${quic ? "Hysteria" : "Reality"} node with a rather long display name ${i}`,
      protocol: quic ? "hysteria2" : "vless",
      // Loopback, nothing listening: a ping is refused at once, nothing leaves the machine.
      server: "127.0.0.1",
      port: 9,
      config: quic ? { protocol: "hysteria2", password: `pw${i}` } : { protocol: "vless", uuid: "11111111-2222-3333-4444-555555555555" },
      ...(quic ? {} : { tls: { enabled: true, server_name: "cdn.example.com", reality_public_key: "pk" }, transport: { type: "grpc" } }),
    });
  }
  return providerStoreText([providerSubscription("l", nodes.length)], nodes);
}

/** Sets the language with no page open, so that no page writes its own back. */
async function setLocale(locale) {
  await page.goto("about:blank");
  await program.call("update_settings", { locale });
}

/** What is cut in the node page: latency cells over one line, chips cut mid-word, names squashed, a placeholder that does not fit. */
function nodePageFaults() {
  return page.evaluate(() => {
    const faults = [];
    for (const cell of document.querySelectorAll(".node-list-latency .lat, .node-card-latency .lat")) {
      const tops = [...cell.getClientRects()].map((r) => r.top);
      if (Math.max(...tops) - Math.min(...tops) > 4) faults.push(`latency on more than one line: ${cell.textContent}`);
    }
    for (const tags of document.querySelectorAll(".node-proto-tags")) {
      const box = tags.getBoundingClientRect();
      for (const chip of tags.children) {
        const c = chip.getBoundingClientRect();
        const inside = c.left >= box.left - 0.5 && c.right <= box.right + 0.5 && c.top >= box.top - 0.5 && c.bottom <= box.bottom + 0.5;
        const outside = c.left >= box.right || c.top >= box.bottom;
        if (!inside && !outside) faults.push(`chip cut: ${chip.textContent}`);
      }
    }
    for (const name of document.querySelectorAll(".node-card-name")) {
      if (name.getBoundingClientRect().height < 10) faults.push(`card name squashed: ${name.textContent}`);
    }
    const search = document.querySelector(".nodes-toolbar input.search");
    if (search) {
      const style = getComputedStyle(search);
      const context = document.createElement("canvas").getContext("2d");
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = search.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (context.measureText(search.placeholder).width > room) faults.push(`placeholder cut: ${search.placeholder}`);
    }
    return faults;
  });
}

before(async () => {
  if (!real) return;
  ({ program, browser, page, driver } = await startSession("labels", { storeText: storeText() }));
});

after(async () => {
  await endSession({ program, browser });
});

describe("long labels (the program)", { timeout: 300_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("the node list and grid keep latency, chips, names and the search placeholder whole", async () => {
    for (const locale of ["en", "zh"]) {
      await setLocale(locale);
      for (const width of [960, 1280]) {
        await page.setViewportSize({ width, height: 720 });
        await driver.openInMode(program.url, "pro");
        await driver.closeErrors();
        await driver.goToTab(1);
        await page.waitForSelector(".nodes-page .node-list-row", { timeout: STEP_MS });
        // The ping test: QUIC nodes answer that their protocol cannot be pinged.
        await driver.click(page.locator(".nodes-test-ping"));
        await page.waitForFunction(() => !document.querySelector(".nodes-page .lat-spinner") && document.querySelector(".node-list-latency .lat-none"), null, { timeout: STEP_MS });
        await driver.shot(`nodes-list-${locale}-${width}`);
        assert.deepEqual(await nodePageFaults(), [], `${locale} at ${width}px, list`);
        await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(1));
        await page.waitForSelector(".nodes-page .node-card .lat-none", { timeout: STEP_MS });
        await driver.shot(`nodes-grid-${locale}-${width}`);
        assert.deepEqual(await nodePageFaults(), [], `${locale} at ${width}px, grid`);
        await driver.click(page.locator(".nodes-view-segs .glass-seg").last().locator(".glass-seg-btn").nth(0));
      }
    }
  });

  test("the new-set dialog keeps its route options inside, and the add dialog's UUID field takes the row", async () => {
    for (const locale of ["en", "zh"]) {
      await setLocale(locale);
      for (const width of [960, 1280]) {
        await page.setViewportSize({ width, height: 720 });
        await driver.openInMode(program.url, "pro");
        await driver.closeErrors();
        await page.keyboard.press("Control+,");
        await page.waitForSelector(".settings-page");
        await driver.click(page.locator(".settings-tabs .glass-seg-btn").nth(2));
        await driver.click(page.locator(".ruleset-new"));
        const dialog = page.locator(".new-set-modal");
        await dialog.waitFor({ timeout: STEP_MS });
        const cut = await dialog.evaluate((modal) => {
          const body = modal.getBoundingClientRect();
          return [...modal.querySelectorAll(".glass-seg-btn")]
            .filter((b) => b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > body.right - 1)
            .map((b) => b.textContent);
        });
        await driver.shot(`new-set-${locale}-${width}`);
        assert.deepEqual(cut, [], `${locale} at ${width}px`);
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached", timeout: STEP_MS });

        await page.keyboard.press("Control+3");
        await driver.click(page.locator(".config-add").first());
        await driver.click(page.locator(".config-add-modal .glass-seg-btn").nth(1));
        await driver.click(page.locator(".node-draft .solid-select-trigger").first());
        await page.locator(".node-draft [role=option]", { hasText: /^VLESS$/ }).first().dispatchEvent("pointerdown");
        const share = await page.locator(".config-add-modal").evaluate((modal) => {
          const field = [...modal.querySelectorAll(".node-draft .field")].find((f) => f.textContent.startsWith("UUID"));
          return field.querySelector("input").getBoundingClientRect().width / field.getBoundingClientRect().width;
        });
        assert.ok(share > 0.8, `${locale} at ${width}px: the UUID field takes ${Math.round(share * 100)}% of its row`);
        await driver.shot(`add-manual-${locale}-${width}`);
        await page.keyboard.press("Escape");
      }
    }
    await setLocale("en");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
