// A core download watched while it runs, against the real program
// (BREVANTO_BIN), with a download proxy named by the environment and no core
// running: the card of the main core never says "Running", and how the
// download travels is shown on its own line. The proxy is a small forwarding
// proxy on loopback; the release host and mirror are served here too.
// Screenshots land in e2e/screenshots/download/.

import assert from "node:assert/strict";
import { createServer, request as httpRequest } from "node:http";
import { connect } from "node:net";
import { after, before, describe, test } from "node:test";
import { STEP_MS } from "./browser.mjs";
import { realProgramPath } from "./program.mjs";
import { RELEASE, serveReleases } from "./releases.mjs";
import { endSession, startSession } from "./session.mjs";

const real = Boolean(realProgramPath());
let program;
let browser;
let page;
let driver;
let releases;
let proxy;
const requests = [];
const proxied = [];

/** An HTTP proxy: plain requests are forwarded, CONNECT is tunnelled. */
function serveProxy() {
  const server = createServer((req, res) => {
    proxied.push(req.url);
    const target = new URL(req.url);
    const upstream = httpRequest(
      { host: target.hostname, port: target.port, path: `${target.pathname}${target.search}`, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => res.writeHead(502).end());
    req.pipe(upstream);
  });
  server.on("connect", (req, socket, head) => {
    proxied.push(`CONNECT ${req.url}`);
    const [host, port] = req.url.split(":");
    const upstream = connect(Number(port), host, () => {
      socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on("error", () => socket.destroy());
    socket.on("error", () => upstream.destroy());
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

before(async () => {
  if (!real) return;
  releases = await serveReleases(requests, { slowMs: 1500 });
  proxy = await serveProxy();
  const base = `http://127.0.0.1:${releases.address().port}`;
  ({ program, browser, page, driver } = await startSession("download", {
    storeText: JSON.stringify({ schema_version: 12, settings: { mixed_port: 2080, api_port: 19090, locale: "en" } }),
    env: {
      HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}`,
      BREVANTO_RELEASE_HOST: base,
      BREVANTO_RELEASE_API: `${base}/api/`,
      BREVANTO_DOWNLOAD_MIRROR: `${base}/mirror/`,
      BREVANTO_GEODATA_BASE: `${base}/geodata`,
      BREVANTO_MIHOMO_GEODATA_BASE: `${base}/geodata`,
    },
  }));
  await driver.open(program.url);
  await driver.closeErrors();
});

after(async () => {
  await endSession({ program, browser });
  releases?.close();
  proxy?.close();
});

describe("a core download through a proxy from the environment (the program)", { timeout: 180_000, skip: !real && "needs the program (BREVANTO_BIN)" }, () => {
  test("keeps the card's Running for a core that runs and shows the download's way apart", async () => {
    await page.keyboard.press("Control+,");
    await page.waitForSelector(".settings-page");
    await driver.click(page.locator(".settings-tabs .glass-seg-btn", { hasText: "Version" }));
    const card = page.locator('.kernel-card[data-core-kind="singbox"]');
    await card.locator(".kernel-card-platform").filter({ hasNotText: "…" }).waitFor({ timeout: STEP_MS });
    await driver.click(card.locator(".glass-btn", { hasText: "Install" }));
    await page.locator(".core-download-toast .core-download-percent", { hasText: "%" }).waitFor({ timeout: STEP_MS });
    await driver.shot("downloading");

    // Watch the card and the top bar until the download ends.
    const seen = await page.evaluate(async () => {
      const out = { running: [], routes: new Set(), percents: new Set() };
      const deadline = Date.now() + 30_000;
      let started = false;
      while (Date.now() < deadline) {
        const toast = document.querySelector(".core-download-toast");
        if (toast) started = true;
        else if (started) break;
        const card = document.querySelector('.kernel-card[data-core-kind="singbox"]');
        const run = card?.querySelector(".kernel-run");
        if (run) out.running.push(document.querySelector(".topnav-status-text")?.textContent ?? "");
        const route = card?.querySelector(".kernel-route")?.textContent;
        if (route) out.routes.add(route);
        const percent = toast?.querySelector(".core-download-percent")?.textContent;
        if (percent) out.percents.add(percent);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      return { running: out.running, routes: [...out.routes], percents: [...out.percents] };
    });
    assert.ok(seen.percents.some((p) => /^\d+%$/.test(p)), `no progress was seen: ${JSON.stringify(seen)}`);
    assert.deepEqual(seen.running, [], "the card said Running while no core ran");
    assert.deepEqual(seen.routes, ["Through the download proxy"]);
    assert.ok(proxied.length > 0, "nothing went through the proxy");
    assert.ok(requests.some((url) => url.startsWith("/mirror/")), "the archive came from elsewhere than the mirror");
    await card.locator(".kernel-version", { hasText: RELEASE }).waitFor({ timeout: STEP_MS });
    assert.equal(await card.locator(".kernel-route").count(), 0);
    assert.equal(await driver.closeErrors(), null);
    await driver.shot("after-download");
  });

  test("raised no page errors", () => {
    assert.deepEqual(browser.seen.pageErrors, []);
  });
});
