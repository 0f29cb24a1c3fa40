// Starts the program whose UI the browser tests drive: the real one when
// BREVANTO_BIN names it (headless, on a free port, with a temporary data
// directory), else the fake bridge. Both print the page's address first.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const START_MS = 30_000;

export async function startProgram() {
  const scratch = mkdtempSync(join(tmpdir(), "brevanto-e2e-"));
  const real = Boolean(process.env.BREVANTO_BIN);
  const child = real
    ? spawn(process.env.BREVANTO_BIN, ["--headless", "--bridge-port", "0"], {
        env: { ...process.env, BREVANTO_DATA_DIR: join(scratch, "data") },
        stdio: ["ignore", "pipe", "inherit"],
      })
    : spawn(process.execPath, [join(here, "fake-bridge.mjs"), "--dist", join(here, "..", "dist")], {
        stdio: ["ignore", "pipe", "inherit"],
      });

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the program printed no address")), START_MS);
    child.once("exit", (code) => reject(new Error(`the program ended early with status ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#secret=[0-9a-f]{64}$/.test(url)) throw new Error(`unexpected first line: ${url}`);
  const address = new URL(url);
  const secret = address.hash.slice("#secret=".length);

  return {
    url,
    real,
    profileDir: join(scratch, "profile"),
    /** Fake bridge only: pushes an event or a pending link. */
    async control(op, body) {
      const response = await fetch(`${address.origin}/__test/${op}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
        body: JSON.stringify(body ?? {}),
      });
      if (!response.ok) throw new Error(`${op}: ${response.status}`);
      return response.json();
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await ended;
        clearTimeout(timer);
      }
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}
