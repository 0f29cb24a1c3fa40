// Runs the browser test files side by side. Each file starts its own program
// (own data folder, ports chosen apart) and its own browser profile, so files
// share nothing. They mostly wait on the program and the browser, so one file
// more than the cores the process may use keeps those cores busy.
// BREVANTO_E2E_JOBS sets the number of files at a time; arguments name files
// to run instead of all of them.

import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

function jobs() {
  const asked = process.env.BREVANTO_E2E_JOBS;
  if (asked) {
    const n = Number(asked);
    if (!Number.isInteger(n) || n < 1) throw new Error(`BREVANTO_E2E_JOBS must be a whole number above 0, not "${asked}"`);
    return n;
  }
  return Math.max(2, availableParallelism() + 1);
}

const flags = process.argv.slice(2).filter((arg) => arg.startsWith("-"));
const named = process.argv.slice(2).filter((arg) => !arg.startsWith("-"));
const files = named.length ? named : readdirSync(here).filter((name) => name.endsWith(".e2e.mjs")).sort().map((name) => join(here, name));

// A file whose clean-up failed half-way may leave a server open: its tests
// are over and reported, so its process ends rather than wait on it.
const child = spawn(process.execPath, ["--test", "--test-force-exit", `--test-concurrency=${jobs()}`, ...flags, ...files], {
  stdio: "inherit",
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => child.kill(signal));
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
