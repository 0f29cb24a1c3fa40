// scripts/check-doc-links against a small set of pages: one whose every kind
// of local link leads somewhere (and whose addresses and code are left
// alone), one whose links lead nowhere, each named with its line.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const checker = join(here, "..", "..", "scripts", "check-doc-links");
const fixtures = join(here, "..", "fixtures", "doc-links");

const check = (...files) => spawnSync(process.execPath, [checker, "--root", fixtures, ...files], { cwd: fixtures, encoding: "utf8" });

test("finds every local link of a sound page: files, folders, headings, HTML, the root", () => {
  const run = check("good.md", "other.md");
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /all found/);
});

test("names each link that leads nowhere with its file and line, and fails", () => {
  const run = check("broken.md");
  assert.equal(run.status, 1);
  assert.deepEqual(run.stderr.trim().split("\n"), [
    "broken.md:3: no such file or folder: gone.md",
    "broken.md:3: no such file or folder: images/gone.png",
    "broken.md:4: no heading for #third-part in other.md",
    "broken.md:4: no heading for #nowhere in broken.md",
    "broken.md:5: no such file or folder: images/none.svg",
    "broken.md:9: no such file or folder: missing-folder/",
    "broken.md:11: a link with no target",
    "check-doc-links: 7 of 8 local links lead nowhere",
  ]);
});

test("fails on a page that is not there", () => {
  const run = check("absent.md");
  assert.equal(run.status, 1);
  assert.match(run.stderr, /absent\.md: no such file/);
});
