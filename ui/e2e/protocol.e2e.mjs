// The bridge's wire protocol, as the page's client relies on it, checked on
// the fake bridge and, when BREVANTO_BIN names it, on the program too: the
// same requests must get the same answers from both, so that the fake can
// stand in for the program.

import assert from "node:assert/strict";
import { request } from "node:http";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";
import { realProgramPath, startProgram } from "./program.mjs";

const targets = [{ name: "the fake bridge", fake: true }];
if (realProgramPath()) targets.push({ name: "the program", fake: false });

/** One HTTP request with exactly the headers given (fetch would not let a test set Host). */
function raw(program, { method = "POST", path, headers = {}, body }) {
  const { port } = new URL(program.origin);
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, text, headers: res.headers }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const authed = (program) => ({ Authorization: `Bearer ${program.secret}`, "Content-Type": "application/json" });

/** Opens the events socket and sends `first` as its first message; collects what comes back. */
function openSocket(program, first) {
  const ws = new WebSocket(`${program.origin.replace("http:", "ws:")}/events`, { headers: { Origin: program.origin } });
  const messages = [];
  const waiters = [];
  ws.on("message", (data) => {
    messages.push(JSON.parse(String(data)));
    for (const wake of waiters.splice(0)) wake();
  });
  const closed = new Promise((resolve) => ws.on("close", (code) => resolve(code)));
  const opened = new Promise((resolve, reject) => {
    ws.on("open", resolve);
    ws.on("error", reject);
  });
  return {
    ws,
    closed,
    messages,
    async ready() {
      await opened;
      ws.send(JSON.stringify(first));
    },
    /** Resolves with the first message that `match` accepts. */
    async next(match, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = messages.find(match);
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`no such message; got ${JSON.stringify(messages)}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 100);
        });
      }
    },
  };
}

for (const target of targets) {
  describe(`the bridge protocol (${target.name})`, { timeout: 60_000 }, () => {
    let program;
    before(async () => (program = await startProgram({ fake: target.fake })));
    after(async () => program?.stop());

    test("refuses what lacks the secret or comes from elsewhere, and runs nothing", async () => {
      const cases = [
        { name: "a foreign Host", path: "/invoke/get_lan_ip", headers: { ...authed(program), Host: "brevanto.example:80" }, status: 403, text: '"forbidden host"' },
        { name: "a foreign Origin", path: "/invoke/get_lan_ip", headers: { ...authed(program), Origin: "http://evil.example" }, status: 403, text: '"forbidden origin"' },
        { name: "no secret", path: "/invoke/get_lan_ip", headers: {}, status: 401, text: '"missing or wrong secret"' },
        { name: "another secret", path: "/window/is_maximized", headers: { Authorization: `Bearer ${"0".repeat(64)}` }, status: 401, text: '"missing or wrong secret"' },
        { name: "a GET of a command", method: "GET", path: "/invoke/get_lan_ip", headers: authed(program), status: 405, text: '"use POST"' },
        { name: "an unknown command", path: "/invoke/no_such_command", headers: authed(program), status: 404, text: '"command no_such_command not found"' },
        { name: "an unknown window operation", path: "/window/set_position", headers: authed(program), status: 404, text: '"unknown window operation set_position"' },
        { name: "the socket's path without an upgrade", method: "GET", path: "/events", headers: {}, status: 400, text: '"expected a WebSocket upgrade"' },
      ];
      for (const c of cases) {
        const answer = await raw(program, c);
        assert.equal(answer.status, c.status, c.name);
        assert.equal(answer.text, c.text, c.name);
      }
    });

    test("works the window as the page expects, and tells its sockets of each resize", async () => {
      const socket = openSocket(program, { auth: program.secret });
      await socket.ready();
      const ready = await socket.next((m) => m.ready === true);
      assert.match(ready.socket, /^\S+$/);
      assert.deepEqual(Object.keys(ready).sort(), ["ready", "socket"]);

      const op = async (name, body) => {
        const answer = await raw(program, { path: `/window/${name}`, headers: authed(program), body: body === undefined ? undefined : JSON.stringify(body) });
        return { status: answer.status, value: JSON.parse(answer.text) };
      };
      assert.deepEqual(await op("current_monitor"), {
        status: 200,
        value: { name: "headless", position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
      });
      assert.deepEqual(await op("set_min_size", { width: 320, height: 480 }), { status: 200, value: null });
      assert.deepEqual(await op("set_max_size", null), { status: 200, value: null });
      assert.deepEqual(await op("set_size", { width: 1000, height: 300 }), { status: 200, value: null });
      assert.deepEqual(await op("inner_size"), { status: 200, value: { width: 1000, height: 480 } });
      assert.deepEqual(await op("set_size", { width: 1100, height: 800 }), { status: 200, value: null });
      await socket.next((m) => m.event === "window:resized" && m.payload.width === 1100);
      assert.deepEqual(
        socket.messages.filter((m) => m.event === "window:resized"),
        [
          { event: "window:resized", payload: { width: 1000, height: 480 } },
          { event: "window:resized", payload: { width: 1100, height: 800 } },
        ],
      );
      assert.deepEqual(await op("set_resizable", { resizable: true }), { status: 200, value: null });
      assert.deepEqual(await op("is_maximized"), { status: 200, value: false });
      assert.deepEqual(await op("app_version"), { status: 200, value: "1.0.47" });
      assert.deepEqual(await op("open_file_dialog", { title: "Import", filters: [{ name: "YAML", extensions: ["yaml"] }] }), { status: 200, value: null });

      const refused = [
        ["set_size", { size: { width: 420, height: 720 } }, 400, /^invalid size: /],
        ["set_size", { width: 0, height: 720 }, 400, /^invalid size: width and height must be positive$/],
        ["set_resizable", {}, 400, /^invalid body: /],
        ["open_file_dialog", { title: null }, 400, /^invalid body: unexpected `title`$/],
        ["open_url", { url: "file:///etc/passwd" }, 403, /^url not allowed: only http, https, mailto and tel links open$/],
      ];
      for (const [name, body, status, text] of refused) {
        const answer = await op(name, body);
        assert.equal(answer.status, status, `${name} ${JSON.stringify(body)}`);
        assert.match(answer.value, text, `${name} ${JSON.stringify(body)}`);
      }
      socket.ws.close();
    });

    test("closes a socket whose first message is not the secret", async () => {
      for (const first of [{ auth: "0".repeat(64) }, { auth: program.secret, extra: 1 }, { hello: true }]) {
        const socket = openSocket(program, first);
        await socket.ready();
        assert.equal(await socket.closed, 1008, JSON.stringify(first));
        assert.deepEqual(socket.messages, []);
      }
    });

    test("refuses a result channel that names no socket of its own", async (t) => {
      const latency = await program.invoke("test_nodes_latency", { ids: null, timeoutMs: 100, onResult: { socket: "s999999", channel: 1 } });
      if (latency.status === 404) {
        t.skip("the program has no streaming command yet");
        return;
      }
      assert.deepEqual(latency, {
        status: 400,
        body: "invalid args `onResult` for command `test_nodes_latency`: unknown socket",
      });
      const bare = await program.invoke("test_nodes_latency", { ids: null, timeoutMs: 100, onResult: 7 });
      assert.equal(bare.body, 'invalid args `onResult` for command `test_nodes_latency`: expected a result channel {"socket", "channel"}');
    });

    test("streams a channel's messages, numbered, and its end to the socket named, before the reply", async (t) => {
      const socket = openSocket(program, { auth: program.secret });
      const other = openSocket(program, { auth: program.secret });
      await Promise.all([socket.ready(), other.ready()]);
      const { socket: id } = await socket.next((m) => m.ready === true);
      await other.next((m) => m.ready === true);
      const answer = await program.invoke("test_nodes_latency", { ids: null, timeoutMs: 100, onResult: { socket: id, channel: 9 } });
      if (answer.status === 404) {
        t.skip("the program has no streaming command yet");
        return;
      }
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      // The socket's frames are written before the reply; allow them to arrive.
      await socket.next((m) => m.end === true);
      const frames = socket.messages.filter((m) => "channel" in m);
      const count = frames.length - 1;
      if (!program.real) assert.equal(count, 4, "one message a node of the fake's four");
      assert.deepEqual(
        frames.map(({ channel, index, end }) => ({ channel, index, end })),
        [
          ...Array.from({ length: count }, (_, index) => ({ channel: 9, index, end: undefined })),
          { channel: 9, index: count, end: true },
        ],
      );
      assert.ok(frames.slice(0, count).every((frame) => "message" in frame && !("end" in frame)));
      assert.deepEqual(other.messages.filter((m) => "channel" in m), []);
      socket.ws.close();
      other.ws.close();
    });
  });
}
