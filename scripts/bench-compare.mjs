#!/usr/bin/env node
// Today's optimized program beside a base revision's, measured side by side:
// the base is built in a worktree of its own under build/compare/ (kept
// between runs, so a second comparison builds nothing), then the user-path
// benchmarks of today's tree drive both programs in turn, alternating which
// goes first each round, so that a machine that gets busier or quieter
// meanwhile weighs on both alike. Each figure is printed for both with the
// ratio today/base (the median over the rounds).
//
// --side-by-side N adds the other form: both programs launched together N
// times and called in turn (bench/side_by_side.cpp), so that each call meets
// what a user's call meets after a pause, where a benchmark's row of calls to
// one program finds the pages of the call before still held. --rounds 0
// leaves the rounds out.
//
//   node scripts/bench-compare.mjs --base <revision> [--rounds N] [--side-by-side N] [--filter REGEX] [--no-ui]
//
// Figures from the benchmarks' in-process floors are measured by today's code
// in both columns: their ratio shows how much the machine alone moved.
// Timings on a shared machine are no test: nothing here fails on a figure.

import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { cpus, loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";

const top = resolve(new URL("..", import.meta.url).pathname);

function options(argv) {
  const out = { base: "", rounds: 3, sideBySide: 0, filter: "", ui: true };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === "--base") out.base = argv[++i] ?? "";
    else if (a === "--rounds") out.rounds = Number(argv[++i]);
    else if (a === "--side-by-side") out.sideBySide = Number(argv[++i]);
    else if (a === "--filter") out.filter = argv[++i] ?? "";
    else if (a === "--no-ui") out.ui = false;
    else fail(`unknown option ${a}`);
  }
  if (!out.base) fail("name the base revision: make bench-compare BASE=<revision>");
  if (!Number.isInteger(out.rounds) || out.rounds < 0) fail("--rounds takes a whole number");
  if (!Number.isInteger(out.sideBySide) || out.sideBySide < 0) fail("--side-by-side takes a whole number of launches");
  if (out.rounds === 0 && out.sideBySide === 0) fail("nothing to measure: --rounds 0 wants --side-by-side N");
  return out;
}

function fail(text) {
  console.error(`bench-compare: ${text}`);
  process.exit(2);
}

const git = (...args) => execFileSync("git", ["-C", top, ...args], { encoding: "utf8" }).trim();

function run(command, args, extra = {}) {
  const done = spawnSync(command, args, { stdio: "inherit", ...extra });
  if (done.status !== 0) fail(`${command} ${args.join(" ")} ended with ${done.status ?? done.signal}`);
}

// The base revision's own optimized program, built by its own Makefile in a
// worktree kept under build/compare/.
function baseProgram(revision) {
  let sha;
  try {
    sha = git("rev-parse", "--verify", `${revision}^{commit}`);
  } catch {
    fail(`no such revision: ${revision}`);
  }
  const dir = join(top, "build", "compare", sha.slice(0, 12));
  if (!existsSync(join(dir, ".git"))) {
    git("worktree", "prune");
    mkdirSync(join(top, "build", "compare"), { recursive: true });
    git("worktree", "add", "--detach", dir, sha);
  }
  console.log(`bench-compare: building the base program (${sha.slice(0, 12)}) in ${dir}`);
  run("make", ["-C", dir, "--no-print-directory", "build"]);
  return { name: `base ${sha.slice(0, 10)}`, exe: join(dir, "build", "default", "src", "brevanto") };
}

// One benchmark program's figures: each benchmark's time and counters.
function benchFigures(binary, exe, filter) {
  const scratch = mkdtempSync(join(tmpdir(), "bench-compare-"));
  const out = join(scratch, "figures.json");
  try {
    const args = [`--benchmark_out=${out}`, "--benchmark_out_format=json"];
    if (filter) args.push(`--benchmark_filter=${filter}`);
    const done = spawnSync(binary, args, {
      stdio: ["ignore", "ignore", "pipe"],
      encoding: "utf8",
      env: { ...process.env, BREVANTO_PROGRAM: exe },
    });
    if (done.status !== 0 || !existsSync(out)) {
      console.error(`bench-compare: ${binary} ended with ${done.status ?? done.signal}\n${done.stderr}`);
      return {};
    }
    const text = readFileSync(out, "utf8");
    const figures = {};
    // A filter that matches none of a program's benchmarks leaves its file empty.
    for (const b of text.trim() ? (JSON.parse(text).benchmarks ?? []) : []) {
      // A benchmark that reports its repetitions' aggregates alone (the
      // first calls after a start) is read by its median.
      if (b.error_occurred || (b.run_type === "aggregate" && b.aggregate_name !== "median")) continue;
      figures[`${b.name}: time, ${b.time_unit}`] = b.real_time;
      for (const [key, value] of Object.entries(b)) {
        if (typeof value !== "number" || known.has(key)) continue;
        figures[`${b.name}: ${key}`] = value;
      }
    }
    return figures;
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

// Fields of Google Benchmark's own, not counters of ours.
const known = new Set([
  "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
  "iterations", "real_time", "cpu_time",
]);

function uiFigures(exe) {
  const scratch = mkdtempSync(join(tmpdir(), "bench-compare-ui-"));
  const out = join(scratch, "figures.json");
  try {
    const done = spawnSync("node", ["bench/nodes.bench.mjs"], {
      cwd: join(top, "ui"),
      stdio: ["ignore", "ignore", "inherit"],
      // Each program serves the page it was built with: that is what is compared.
      env: { ...process.env, BREVANTO_BIN: exe, BENCH_JSON: out, BREVANTO_ANY_UI: "1" },
    });
    if (done.status !== 0 || !existsSync(out)) {
      console.error(`bench-compare: the Nodes page benchmark ended with ${done.status ?? done.signal}`);
      return {};
    }
    const figures = {};
    for (const [key, value] of Object.entries(JSON.parse(readFileSync(out, "utf8")).figures)) figures[`Nodes page: ${key}`] = value;
    return figures;
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return NaN;
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

function figureText(x) {
  if (!Number.isFinite(x)) return "—";
  const digits = Math.abs(x) >= 100 ? 1 : Math.abs(x) >= 10 ? 2 : 3;
  return x.toFixed(digits);
}

const opts = options(process.argv.slice(2));
const today = { name: "today", exe: join(top, "build", "default", "src", "brevanto") };
if (!existsSync(today.exe)) fail(`today's program is not built: ${today.exe}`);
const base = baseProgram(opts.base);
if (!existsSync(base.exe)) fail(`the base program is not built: ${base.exe}`);

const benches = ["bench_user_path", "bench_memory"].map((b) => join(top, "build", "bench", "bench", b));
const sideBySide = join(top, "build", "bench", "bench", "side_by_side");
for (const b of [...benches, ...(opts.sideBySide ? [sideBySide] : [])])
  if (!existsSync(b)) fail(`the benchmark is not built: ${b} (make bench-compare builds it)`);

// figures[program name][figure] = values over the rounds
const figures = { [base.name]: {}, [today.name]: {} };
const order = [];
const keep = (program, found) => {
  for (const [key, value] of Object.entries(found)) {
    if (!order.includes(key)) order.push(key);
    (figures[program.name][key] ??= []).push(value);
  }
};

for (let round = 0; round < opts.rounds; ++round) {
  const pair = round % 2 ? [today, base] : [base, today];
  console.log(`bench-compare: round ${round + 1} of ${opts.rounds} (${pair[0].name} first); load ${loadavg()[0].toFixed(1)}`);
  for (const bench of benches) for (const program of pair) keep(program, benchFigures(bench, program.exe, opts.filter));
  if (opts.ui) for (const program of pair) keep(program, uiFigures(program.exe));
}

if (opts.rounds > 0) {
  const width = Math.max(...order.map((k) => k.length), 20);
  console.log(
    `\nMedian of ${opts.rounds} rounds, alternating; ${cpus().length} cores, load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`,
  );
  console.log(`${"figure".padEnd(width)}  ${base.name.padStart(16)}  ${"today".padStart(12)}  today/base`);
  for (const key of order) {
    const b = median(figures[base.name][key] ?? []);
    const t = median(figures[today.name][key] ?? []);
    const ratio = Number.isFinite(b) && Number.isFinite(t) && b !== 0 ? (t / b).toFixed(2) : "—";
    console.log(`${key.padEnd(width)}  ${figureText(b).padStart(16)}  ${figureText(t).padStart(12)}  ${ratio.padStart(10)}`);
  }
}

if (opts.sideBySide > 0) {
  console.log(`\nbench-compare: ${base.name} and today side by side, ${opts.sideBySide} launches`);
  run(sideBySide, ["--base", base.exe, "--today", today.exe, "--launches", String(opts.sideBySide)]);
}
