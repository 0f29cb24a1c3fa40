// Starts the program whose UI the browser tests drive: the real one when
// BREVANTO_BIN names it (headless, with its own home, data and runtime
// folders), else the fake bridge beside this file. Both print the page's
// address first; both keep what they store across a restart, on the same port,
// so that the page's origin and its local storage stay as well.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const START_MS = 30_000;
const STOP_MS = 10_000;
const ADDRESS = /^http:\/\/127\.0\.0\.1:(\d+)\/#secret=([0-9a-f]{64})$/;

/** The lowest port the system hands out for outgoing connections and port 0. */
function ephemeralFloor() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}
const PORT_FLOOR = 10_000;
const PORT_CEILING = Math.max(PORT_FLOOR + 1000, ephemeralFloor());

/**
 * A TCP port on 127.0.0.1 that was free a moment ago, for a server the
 * program starts later (a core's ports). It is drawn at random below the
 * range of ports the system gives outgoing connections: between this check
 * and the program's bind, a connection of a browser or a program running
 * beside this one could otherwise take it.
 */
export async function freePort() {
  for (;;) {
    const port = PORT_FLOOR + Math.floor(Math.random() * (PORT_CEILING - PORT_FLOOR));
    const server = createServer();
    const bound = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (!bound) continue;
    await new Promise((resolve) => server.close(resolve));
    return port;
  }
}

/**
 * The program's settings once `check` holds of them, within `limitMs`: a page
 * may send its save a moment after the click that asked for it.
 */
export async function settingsWhen(program, check, limitMs = 15_000) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    last = await program.call("get_settings", {});
    if (check(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`the settings never changed as expected: ${JSON.stringify(last)}`);
}

/**
 * Why the page's rendering audits (axe, contrast) are skipped in this pass, or
 * false when they run. They judge the page's markup and colours, which are the
 * same whichever build of the program serves the page: the pass over the
 * optimized program (BREVANTO_E2E_AUDITS=0) leaves them to the pass over the
 * sanitizer build, and drives the same pages through every other test.
 */
export const auditsSkipped = process.env.BREVANTO_E2E_AUDITS === "0" && "the page's audits run in the other pass";

/** The real program when BREVANTO_BIN names it, unless `fake` asks for the fake bridge. */
export function realProgramPath({ fake = false } = {}) {
  return fake ? "" : (process.env.BREVANTO_BIN ?? "");
}

/**
 * The built stand-in core for the real program: BREVANTO_STAND_IN_CORE when
 * set (the optimized program borrows the sanitizer build's), else the one
 * built beside the program, <build>/tools/stand-in-core/stand-in-core.
 * Empty when there is none, so that suites needing it skip themselves.
 */
export function standInCorePath(bin = realProgramPath()) {
  const path = process.env.BREVANTO_STAND_IN_CORE || (bin && join(dirname(dirname(bin)), "tools", "stand-in-core", "stand-in-core"));
  return path && existsSync(path) ? path : "";
}

/**
 * Tells the stand-in core, through the control file `path` it reads at each
 * start (the program's `standInControl`), to fail its next start at once or
 * to run.
 */
export function standInCoreFails(path, fails) {
  writeFileSync(path, JSON.stringify(fails ? { exit_after_ms: 0, exit_code: 1, exit_line: "FATAL[0000] start service: a refused start" } : {}));
}

/**
 * The machine's shared data folders mirrored under `scratch` without their
 * desktop entries (applications/), as an XDG_DATA_DIRS list: an installed
 * copy's entry or another program's claim on the link schemes never decides
 * what a run does, while the rest of those folders stays in reach.
 */
function sharedDataWithoutDesktopEntries(scratch) {
  const machine = (process.env.XDG_DATA_DIRS || "/usr/local/share:/usr/share").split(":").filter((d) => d.startsWith("/"));
  return machine
    .map((dir, i) => {
      const mirror = join(scratch, "shared-data", String(i));
      mkdirSync(mirror, { recursive: true });
      let entries = [];
      try {
        entries = readdirSync(dir);
      } catch {
        // a folder the machine names but lacks
      }
      for (const name of entries) if (name !== "applications") symlinkSync(join(dir, name), join(mirror, name));
      return mirror;
    })
    .join(":");
}

/**
 * `options.env`: extra environment of the real program (BREVANTO_TEST_COMMANDS, …).
 * `options.storeText`: the store file the real program starts with (the
 * fixture of the tests that need data).
 * `options.standInCores`: the built stand-in core, put into the data
 * folder's `bin` under the names of the real cores.
 * `options.only`: the fake bridge keeps just these commands (an array of
 * names), so that a page meets the failure of the others.
 */
export async function startProgram(options = {}) {
  const bin = realProgramPath(options);
  const real = Boolean(bin);
  const scratch = mkdtempSync(join(tmpdir(), "brevanto-e2e-"));
  for (const sub of ["home", "config", "share", "data", "shared-config"]) mkdirSync(join(scratch, sub));
  if (real && options.storeText) {
    mkdirSync(join(scratch, "data", "data"));
    writeFileSync(join(scratch, "data", "data", "store.json"), options.storeText);
  }
  if (real && options.standInCores) {
    // The stand-in core under every core's name, where the program looks for cores.
    const bin = join(scratch, "data", "bin");
    mkdirSync(bin, { recursive: true });
    for (const name of ["sing-box", "xray", "mihomo"]) {
      try {
        linkSync(options.standInCores, join(bin, name));
      } catch {
        copyFileSync(options.standInCores, join(bin, name));
        chmodSync(join(bin, name), 0o755);
      }
    }
  }
  mkdirSync(join(scratch, "run"), { mode: 0o700 });
  const stderrPath = join(scratch, "stderr.txt");

  // The program writes autostart and URL-scheme files under the home folders:
  // here they go to the scratch folder, never to the user's own. Nor does it
  // reach the desktop's settings, which copies running side by side would
  // share: without a desktop, its proxy setting is the file a test names.
  const env = { ...process.env };
  // A first start takes its page language from the locale: every run starts
  // from the same one, whatever the developer's desktop speaks.
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "LC_ALL", "LC_MESSAGES"])
    delete env[name];
  Object.assign(env, {
    LANG: "C.UTF-8",
    HOME: join(scratch, "home"),
    XDG_CONFIG_HOME: join(scratch, "config"),
    XDG_DATA_HOME: join(scratch, "share"),
    XDG_DATA_DIRS: sharedDataWithoutDesktopEntries(scratch),
    XDG_CONFIG_DIRS: join(scratch, "shared-config"),
    XDG_RUNTIME_DIR: join(scratch, "run"),
    BREVANTO_DATA_DIR: join(scratch, "data"),
  });
  Object.assign(env, options.env ?? {});

  let child = null;
  let port = 0;
  let secret = "";
  let url = "";

  function spawnWith(args) {
    const err = openSync(stderrPath, "a");
    try {
      return real
        ? spawn(bin, args, { env, stdio: ["ignore", "pipe", err] })
        : spawn(process.execPath, [join(here, "fake-bridge.mjs"), ...args], { stdio: ["ignore", "pipe", err] });
    } finally {
      closeSync(err);
    }
  }

  async function launch() {
    const args = real
      ? ["--headless"]
      : [
          "--dist",
          join(here, "..", "dist"),
          "--state",
          join(scratch, "data", "fake-state.json"),
          "--port",
          String(port),
          ...(options.only ? ["--only", options.only.join(",")] : []),
        ];
    child = spawnWith(args);
    const started = child;
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the program printed no address${stderrTail()}`)), START_MS);
      started.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`the program ended early with status ${code}${stderrTail()}`));
      });
      createInterface({ input: started.stdout }).once("line", (text) => {
        clearTimeout(timer);
        resolve(text.trim());
      });
    });
    const match = ADDRESS.exec(line);
    if (!match) throw new Error(`unexpected first line: ${line}`);
    if (port && Number(match[1]) !== port) throw new Error(`the program moved from port ${port} to ${match[1]}`);
    port = Number(match[1]);
    secret = match[2];
    url = line;
  }

  /** The end of a file the program wrote, named as `what`, for an error message. */
  function tailOf(path, what) {
    try {
      const text = readFileSync(path, "utf8").trim();
      return text ? `; its ${what} ends:\n${text.slice(-4000)}` : "";
    } catch {
      return "";
    }
  }

  function stderrTail() {
    return tailOf(stderrPath, "standard error");
  }

  /** The end of the program's newest application log: what it did last. */
  function appLogTail() {
    const logs = join(scratch, "data", "logs");
    let newest;
    try {
      newest = readdirSync(logs).filter((name) => name.startsWith("app-") && name.endsWith(".log")).sort().pop();
    } catch {
      return "";
    }
    return newest ? tailOf(join(logs, newest), "application log") : "";
  }

  /** Ends the running copy with SIGTERM; a real program must end cleanly. */
  async function quit() {
    const running = child;
    child = null;
    if (!running || running.exitCode !== null || running.signalCode !== null) return;
    const ended = new Promise((resolve) => running.once("exit", (code, signal) => resolve({ code, signal })));
    running.kill("SIGTERM");
    const timer = setTimeout(() => running.kill("SIGKILL"), STOP_MS);
    const { code, signal } = await ended;
    clearTimeout(timer);
    if (real && code !== 0)
      throw new Error(`the program ended with ${signal ?? `status ${code}`} after SIGTERM${stderrTail()}${appLogTail()}`);
  }

  async function post(path, body) {
    const response = await fetch(`http://127.0.0.1:${port}${path}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
    });
    return { status: response.status, body: await response.json() };
  }

  await launch();
  // The program carries the UI it was built with: a stale build would test
  // another page. A comparison of two programs (make bench-compare) measures
  // each with its own page on purpose and says so with BREVANTO_ANY_UI=1.
  if (real && process.env.BREVANTO_ANY_UI !== "1") {
    const served = await (await fetch(`http://127.0.0.1:${port}/index.html`)).text();
    let built = "";
    try {
      built = readFileSync(join(here, "..", "dist", "index.html"), "utf8");
    } catch {
      /* no build of the UI: compared below */
    }
    if (served !== built) {
      await quit().catch(() => {});
      rmSync(scratch, { recursive: true, force: true });
      throw new Error(`${bin} serves another UI than ui/dist: build the UI, then the program`);
    }
  }

  return {
    real,
    get url() {
      return url;
    },
    get origin() {
      return `http://127.0.0.1:${port}`;
    },
    get secret() {
      return secret;
    },
    profileDir: join(scratch, "profile"),
    /**
     * The fault file the stand-in cores read at each start, beside them: a
     * core the program starts as root gets none of the test's environment.
     */
    standInControl: join(scratch, "data", "bin", "stand-in-control.json"),

    /** Runs a command as the page would; answers the status and the JSON body. */
    invoke: (command, args) => post(`/invoke/${command}`, args),

    /** Runs a command that must succeed; answers its JSON body. */
    async call(command, args = {}) {
      const { status, body } = await post(`/invoke/${command}`, args);
      assert.equal(status, 200, `${command}: ${JSON.stringify(body)}`);
      return body;
    },

    /** Asks a command until `check` holds for its answer, or fails after `limitMs`. */
    async waitForAnswer(command, check, limitMs) {
      const deadline = Date.now() + limitMs;
      let last;
      while (Date.now() < deadline) {
        last = (await post(`/invoke/${command}`, {})).body;
        if (check(last)) return last;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.fail(`${command} never answered as expected: ${JSON.stringify(last)}`);
    },

    /** Whether the program offers a command; asks with a command that only reads. */
    async offers(readCommand) {
      return (await post(`/invoke/${readCommand}`, {})).status !== 404;
    },

    /** Ends the program and starts it again on the same data; the address keeps its port, not its secret. */
    async restart() {
      await quit();
      await launch();
      return url;
    },

    /** Hands a link to the running program as the desktop does: a second launch (real) or the event (fake). */
    async openLink(link) {
      if (!real) {
        await post("/__test/pending", { urls: [link] });
        await post("/__test/emit", { event: "deep-link-urls", payload: [link] });
        return;
      }
      const second = spawnWith([link]);
      const code = await new Promise((resolve) => second.once("exit", resolve));
      if (code !== 0) throw new Error(`the second launch ended with status ${code}${stderrTail()}`);
    },

    /** Fake bridge only: the test controls (push an event, read the window calls). */
    async control(op, body) {
      if (real) throw new Error("the real program has no test controls");
      const { status, body: answer } = await post(`/__test/${op}`, body);
      if (status !== 200) throw new Error(`${op}: ${status}`);
      return answer;
    },

    async stop() {
      try {
        await quit();
      } finally {
        rmSync(scratch, { recursive: true, force: true });
      }
    },
  };
}
