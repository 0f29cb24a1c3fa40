// The running core's controller against a page on another loopback origin,
// in real Chromium: the program (BREVANTO_BIN) runs the stand-in core from a
// store whose secret an earlier version had left off. The page tries the
// controller's REST calls and WebSocket streams without a secret, with a
// guessed one and even with the real one: its origin alone is refused, so it
// can neither read the user's nodes and connections nor switch the selector.

import assert from "node:assert/strict";
import { createServer, request } from "node:http";
import { after, before, describe, test } from "node:test";
import { oneNodeStore } from "./fixtures.mjs";
import { freePort, realProgramPath, standInCorePath } from "./program.mjs";
import { endSession, startSession } from "./session.mjs";

const bin = realProgramPath();
const standIn = standInCorePath(bin);
const real = Boolean(bin) && Boolean(standIn);

let program;
let browser;
let page;
let hostile;
let apiPort = 0;
let secret = "";

/** A GET of the controller from this process, which sends no Origin, with the secret unless told otherwise. */
function controllerGet(path, token = secret) {
  return new Promise((resolve, reject) => {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    const req = request({ host: "127.0.0.1", port: apiPort, path, headers }, (res) => {
      let body = "";
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

before(async () => {
  if (!real) return;
  hostile = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title><p>another site</p>");
  });
  await new Promise((resolve) => hostile.listen(0, "127.0.0.1", resolve));
  apiPort = await freePort();
  const store = oneNodeStore({ mixed_port: await freePort(), api_port: apiPort, api_secret_enabled: false });
  ({ program, browser, page } = await startSession("controller", { storeText: JSON.stringify(store), standInCores: standIn }));
  const started = await program.invoke("start_proxy", { enableSystemProxy: false });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const settings = await program.call("get_settings", {});
  assert.equal(settings.api_secret_enabled, true);
  secret = settings.clash_api_secret;
  assert.match(secret, /^[0-9a-f]{32}$/);
  await page.goto(`http://127.0.0.1:${hostile.address().port}/`);
  // The core runs with the secret: without it even a client that sends no Origin is refused.
  assert.equal((await controllerGet("/proxies", "")).status, 401);
});

after(async () => {
  await endSession({ program, browser });
  await new Promise((resolve) => (hostile ? hostile.close(resolve) : resolve()));
});

describe("the core's controller seen from another page", { timeout: 120_000, skip: !real && "needs the program (BREVANTO_BIN) and the stand-in core" }, () => {
  const tokens = () => [
    ["no secret", ""],
    ["a guessed secret", "0123456789abcdef0123456789abcdef"],
    ["the real secret", secret],
  ];

  test("the page opens none of the controller's streams", async () => {
    for (const [name, token] of tokens()) {
      for (const stream of ["/connections?interval=100", "/logs?level=info", "/traffic"]) {
        const outcome = await page.evaluate(
          ({ port, path, token }) =>
            new Promise((resolve) => {
              const query = token ? `${path.includes("?") ? "&" : "?"}token=${token}` : "";
              const socket = new WebSocket(`ws://127.0.0.1:${port}${path}${query}`);
              socket.onmessage = (event) => resolve(`read ${String(event.data).slice(0, 40)}`);
              socket.onerror = () => resolve("refused");
              socket.onclose = () => resolve("refused");
            }),
          { port: apiPort, path: stream, token },
        );
        assert.equal(outcome, "refused", `${stream} with ${name}`);
      }
    }
  });

  test("the page neither reads the nodes nor switches the selector", async () => {
    const before = JSON.parse((await controllerGet("/proxies/proxy")).body).now;
    assert.match(before, /^node-/);
    for (const [name, token] of tokens()) {
      const outcomes = await page.evaluate(
        async ({ port, token }) => {
          const call = async (method, path, body) => {
            const headers = token ? { Authorization: `Bearer ${token}` } : {};
            if (body) headers["Content-Type"] = "application/json";
            try {
              const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers, body });
              return `status ${res.status}: ${(await res.text()).slice(0, 40)}`;
            } catch {
              return "refused";
            }
          };
          return [
            await call("GET", "/proxies"),
            await call("GET", "/connections"),
            await call("PUT", "/proxies/proxy", JSON.stringify({ name: "direct" })),
            await call("PATCH", "/configs", JSON.stringify({ mode: "direct" })),
            await call("DELETE", "/connections"),
          ];
        },
        { port: apiPort, token },
      );
      assert.deepEqual(outcomes, ["refused", "refused", "refused", "refused", "refused"], name);
    }
    // Nothing reached the core: the user's node is still selected.
    assert.equal(JSON.parse((await controllerGet("/proxies/proxy")).body).now, before);
  });
});
