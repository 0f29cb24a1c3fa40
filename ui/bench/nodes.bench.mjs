// How the Nodes page holds up with 10,000 nodes, in headless Chromium against
// the program named by BREVANTO_BIN (its optimized build: `make bench-ui`).
// Every figure is printed beside a floor measured in the same run on the same
// machine, so that a loaded machine shows in both:
//   - scrolling the list: frame times beside a static page of 10,000 plain rows,
//     and the page thread's time per frame of a second, traced scroll;
//   - the Nodes tab to its first row: beside one bare `list_all_nodes` fetch and parse;
//   - opening the page to the first node row: beside the shell being shown,
//     and one more opening under a trace that shows where its time went;
//   - a search or sort change: the page's main-thread time until the reload is done.
// Nothing here fails on a figure: it prints them (and, where BENCH_JSON names
// a file, writes them there as numbers for make bench-compare).

import { startSession, endSession } from "../e2e/session.mjs";
import { providerStoreText, providerSubscription } from "../e2e/fixtures.mjs";
import { realProgramPath } from "../e2e/program.mjs";

const NODE_COUNT = 10_000;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
const SCROLL_FRAMES = Number(process.env.BENCH_SCROLL_FRAMES ?? 360);
const SCROLL_PX_PER_FRAME = 60;
const ROW_PX = 49;

/** Nodes as imports leave them: TLS, a WebSocket transport and the share link, a third with a latency. */
function storeText() {
  const regions = ["🇭🇰 香港", "🇯🇵 日本 东京", "🇺🇸 US Seattle", "🇸🇬 Singapore", "🇩🇪 Frankfurt"];
  const nodes = [];
  for (let i = 0; i < NODE_COUNT; i += 1) {
    const id = i.toString(16).padStart(32, "0");
    const server = `node-${i}.edge-${i % 97}.example.com`;
    const password = `b831381d-6324-4d53-ad4f-${String(i).padStart(12, "0")}`;
    nodes.push({
      subscription_id: "a",
      id,
      name: `${regions[i % regions.length]} ${String(i).padStart(5, "0")} | IPLC ×${1 + (i % 3)}`,
      protocol: "trojan",
      server,
      port: 10_000 + (i % 50_000),
      tls: { enabled: true, server_name: `sni-${i}.example.net`, alpn: ["h2", "http/1.1"], utls_fingerprint: "chrome" },
      transport: { type: "ws", path: `/ws/${i}?ed=2048`, headers: { Host: `cdn-${i}.example.org` } },
      udp: true,
      config: { protocol: "trojan", password },
      raw: `trojan://${password}@${server}:${10_000 + (i % 50_000)}?security=tls&sni=sni-${i}.example.net&type=ws&path=%2Fws%2F${i}#node-${i}`,
      ...(i % 3 === 0 ? { latency_ms: 40 + ((i * 37) % 400), latency_at: 1_700_000_000 } : {}),
    });
  }
  return providerStoreText([providerSubscription("a", NODE_COUNT)], nodes);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)] : NaN;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const range = (xs) => `${ms(median(xs))} (${ms(Math.min(...xs))}–${ms(Math.max(...xs))})`;

function row(what, figure, floor) {
  console.log(`${what.padEnd(44)} ${figure.padEnd(46)} floor: ${floor}`);
}

/**
 * Scrolls `selector` by a fixed step every frame in the page and answers the
 * frame intervals and the long tasks seen meanwhile.
 */
async function scrollFrames(page, selector) {
  return page.evaluate(
    ({ selector, frames, step }) =>
      new Promise((resolve) => {
        const scroller = document.querySelector(selector);
        const longTasks = [];
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longTasks.push(entry.duration);
        });
        observer.observe({ type: "longtask" });
        const intervals = [];
        let last = null;
        let direction = 1;
        const tick = (now) => {
          if (last !== null) intervals.push(now - last);
          last = now;
          if (intervals.length >= frames) {
            observer.disconnect();
            resolve({ intervals, longTasks });
            return;
          }
          const max = scroller.scrollHeight - scroller.clientHeight;
          if (scroller.scrollTop + step * direction > max || scroller.scrollTop + step * direction < 0) direction = -direction;
          scroller.scrollTop += step * direction;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { selector, frames: SCROLL_FRAMES, step: SCROLL_PX_PER_FRAME },
  );
}

function frameFigures({ intervals, longTasks }) {
  const over = intervals.filter((x) => x > 33.4).length / intervals.length;
  const longest = longTasks.length ? Math.max(...longTasks) : 0;
  return {
    text: `median ${ms(median(intervals))}, p95 ${ms(quantile(intervals, 0.95))}, ${(over * 100).toFixed(0)} % > 33 ms, longest task ${longTasks.length ? ms(longest) : "none > 50 ms"}`,
    short: `median ${ms(median(intervals))}, p95 ${ms(quantile(intervals, 0.95))}`,
  };
}

/** Waits in the page for a selector to match, answering performance.now() at that moment. */
function whenShown(selector) {
  return new Promise((resolve) => {
    const check = () => {
      if (!document.querySelector(selector)) return false;
      observer.disconnect();
      resolve(performance.now());
      return true;
    };
    const observer = new MutationObserver(check);
    observer.observe(document, { subtree: true, childList: true });
    check();
  });
}

async function main() {
  if (!realProgramPath()) {
    console.error("BREVANTO_BIN must name the program (make bench-ui builds and names the optimized one)");
    process.exit(2);
  }
  const session = await startSession("bench-nodes", { storeText: storeText() });
  const { program, page, driver, browser } = session;
  try {
    const cdp = await browser.context.newCDPSession(page);

    /**
     * Runs `during` under a trace and answers the page's main-thread time
     * between the marks it sets ("a" and "b" → spans.ab …): the tasks of the
     * page's own thread, not those of its workers.
     */
    async function mainThreadSpans(during) {
      const events = [];
      const collect = (batch) => events.push(...batch.value);
      cdp.on("Tracing.dataCollected", collect);
      const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
      await cdp.send("Tracing.start", { categories: "toplevel,blink.user_timing", transferMode: "ReportEvents" });
      await during();
      await cdp.send("Tracing.end");
      await complete;
      cdp.off("Tracing.dataCollected", collect);
      const main = new Set(
        events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
      );
      const marks = new Map(events.filter((e) => e.name.startsWith("bench-")).map((e) => [e.name.slice(6), e.ts]));
      const tasks = events.filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && main.has(`${e.pid}:${e.tid}`));
      const busy = (from, to) =>
        tasks.reduce((sum, e) => sum + Math.max(0, Math.min(e.ts + e.dur, to) - Math.max(e.ts, from)), 0) / 1000;
      const names = [...marks.keys()].sort();
      return Object.fromEntries(names.slice(1).map((name, i) => [`${names[i]}${name}`, busy(marks.get(names[i]), marks.get(name))]));
    }
    const mark = (name) => page.evaluate((n) => performance.mark(`bench-${n}`), name);

    /**
     * One more opening under a trace, to show where its time goes: each
     * `list_all_nodes` request (sent, its answer's head, the loader done, in
     * ms from the navigation), the page thread's longest task after the first
     * answer's head (taking the list in), the shell and the first row.
     */
    async function tracedOpening() {
      await page.goto("about:blank");
      const events = [];
      const collect = (batch) => events.push(...batch.value);
      cdp.on("Tracing.dataCollected", collect);
      const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
      await cdp.send("Tracing.start", { categories: "devtools.timeline,toplevel,blink.user_timing", transferMode: "ReportEvents" });
      await page.goto(`${program.url}&bench=open`);
      const { shell, row } = await page.evaluate(() => window.__benchOpen);
      await cdp.send("Tracing.end");
      await complete;
      cdp.off("Tracing.dataCollected", collect);
      const origin = events.find((e) => e.name === "navigationStart" && e.args?.data?.documentLoaderURL?.includes("bench=open"))?.ts;
      if (origin === undefined) return "no trace of the opening";
      const at = (ts) => Math.round((ts - origin) / 1000);
      const requests = new Map();
      for (const e of events) {
        const data = e.args?.data;
        if (!data?.requestId) continue;
        if (e.name === "ResourceSendRequest") {
          const command = /\/invoke\/(list_all_nodes|list_nodes_page)$/.exec(data.url)?.[1];
          if (command) requests.set(data.requestId, { command, sent: e.ts });
        }
        const request = requests.get(data.requestId);
        if (!request) continue;
        if (e.name === "ResourceReceiveResponse") request.head = e.ts;
        if (e.name === "ResourceFinish") request.read = e.ts;
      }
      const timesOf = (command) =>
        [...requests.values()]
          .filter((r) => r.command === command)
          .sort((a, b) => a.sent - b.sent)
          .map((r) => `${at(r.sent)}/${r.head ? at(r.head) : "-"}/${r.read ? at(r.read) : "-"}`)
          .join(", ") || "none";
      const lists = [...requests.values()].filter((r) => r.command === "list_all_nodes").sort((a, b) => a.sent - b.sent);
      const main = new Set(
        events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
      );
      const firstHead = lists[0]?.head ?? Infinity;
      const takeIn = events
        .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && main.has(`${e.pid}:${e.tid}`) && e.ts >= firstHead)
        .reduce((longest, e) => (longest && longest.dur >= e.dur ? longest : e), null);
      return `shell ${Math.round(shell)}, list requests (sent/head/done) ${timesOf("list_all_nodes")}, first screen ${timesOf(
        "list_nodes_page",
      )}, longest page task after the first head ${takeIn ? `${at(takeIn.ts)}+${Math.round(takeIn.dur / 1000)}` : "-"}, row ${Math.round(row)}`;
    }

    // Opening the page, the Nodes tab clicked as soon as the shell shows. The
    // helper goes in as a script of the page (no eval: the page's policy forbids it).
    await browser.context.addInitScript({
      content: `window.__benchWhenShown = ${whenShown.toString()};
        if (location.hash.includes("bench=open")) {
          window.__benchOpen = (async () => {
            const shell = await window.__benchWhenShown(".app-shell .topnav-item");
            document.querySelectorAll(".topnav-item")[1].click();
            const row = await window.__benchWhenShown(".nodes-page .node-list-row");
            return { shell, row };
          })();
        }`,
    });
    const shellTimes = [];
    const openTimes = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      await page.goto("about:blank");
      await page.goto(`${program.url}&bench=open`);
      const { shell, row } = await page.evaluate(() => window.__benchOpen);
      shellTimes.push(shell);
      openTimes.push(row);
    }
    const openSteps = await tracedOpening();

    // The bare fetch and parse of the whole node list, as the page's own origin does it.
    await driver.open(program.url);
    const bare = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      bare.push(
        await page.evaluate(async (secret) => {
          const started = performance.now();
          const response = await fetch("/invoke/list_all_nodes", {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${secret}` },
            body: "{}",
            cache: "no-store",
          });
          const nodes = JSON.parse(await response.text());
          if (nodes.length !== 10_000) throw new Error(`${nodes.length} nodes`);
          return performance.now() - started;
        }, program.secret),
      );
    }
    const bytes = await page.evaluate(async (secret) => {
      const response = await fetch("/invoke/list_all_nodes", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${secret}` },
        body: "{}",
      });
      return (await response.arrayBuffer()).byteLength;
    }, program.secret);

    // The Nodes tab from the dashboard to its first row.
    const tabTimes = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      await driver.goToTab(0);
      await driver.settle(300);
      tabTimes.push(
        await page.evaluate(async () => {
          const started = performance.now();
          document.querySelectorAll(".topnav-item")[1].click();
          return (await window.__benchWhenShown(".nodes-page .node-list-row")) - started;
        }),
      );
    }

    // Scrolling the list of 10,000 rows.
    await page.waitForFunction((n) => document.querySelector(".nodes-page .page-desc .mono")?.textContent === `${n} nodes`, NODE_COUNT);
    await driver.settle(300);
    const frames = await scrollFrames(page, ".main");
    // The same scroll under a trace: the page thread's own time per frame,
    // which the frame intervals show only once it passes a frame's budget.
    let scrollFrameCount = 0;
    const scrollWork = await mainThreadSpans(async () => {
      await mark("a");
      scrollFrameCount = (await scrollFrames(page, ".main")).intervals.length;
      await mark("b");
    });
    const scrollWorkPerFrame = scrollWork.ab / scrollFrameCount;

    // A search or sort change: the page's main-thread time to show the
    // searched or sorted list, then that of the reload that follows it (the
    // page reloads the list 150 ms after the change, and its request may run
    // in a worker, out of the browser driver's sight): a window long enough
    // for the reload, beside the same window with no change at all.
    const reloadWindowMs = 150 + 3 * median(bare) + 300;
    const showTimes = [];
    const showWork = [];
    const reloadWork = [];
    const quietWork = [];
    const search = (text) => Object.assign(async () => page.fill(".nodes-page input.search", text), { search: true });
    const changeTo = [
      async () => page.locator(".nodes-page .glass-seg").first().getByText("Name").click(),
      search("seattle"),
      search(""),
      async () => page.locator(".nodes-page .glass-seg").first().getByText("Default").click(),
    ];
    for (let i = 0; i < 2 * Math.max(ROUNDS, 4); i += 1) {
      const change = changeTo[i % changeTo.length];
      await driver.settle(300);
      await page.waitForTimeout(reloadWindowMs);
      const quiet = await mainThreadSpans(async () => {
        await mark("a");
        await page.waitForTimeout(reloadWindowMs);
        await mark("b");
      });
      quietWork.push(quiet.ab);

      let started = 0;
      let shown = 0;
      const spans = await mainThreadSpans(async () => {
        started = await page.evaluate(() => {
          window.__benchChanged = new Promise((resolve) => {
            const first = () => document.querySelector(".nodes-page .node-list-name")?.textContent;
            const was = first();
            const observer = new MutationObserver(() => {
              if (first() !== was && !document.querySelector(".nodes-page .empty:not(.card)")) {
                observer.disconnect();
                // The moment the changed list has been painted.
                requestAnimationFrame(() =>
                  setTimeout(() => {
                    performance.mark("bench-b");
                    resolve(performance.now());
                  }),
                );
              }
            });
            observer.observe(document, { subtree: true, childList: true, characterData: true });
          });
          performance.mark("bench-a");
          return performance.now();
        });
        await change();
        shown = await page.evaluate(() => window.__benchChanged);
        await page.waitForTimeout(reloadWindowMs);
        await mark("c");
      });
      showTimes.push(shown - started);
      showWork.push(spans.ab);
      // A sort change also slides the control's marker for a while: the
      // reload's own cost is read after search changes alone.
      if (change.search) reloadWork.push(spans.bc);
    }

    // The floor for frames: a static page of 10,000 plain rows, scrolled the same way.
    const plain = await browser.context.newPage();
    await plain.setViewportSize({ width: 1100, height: 760 });
    await plain.setContent(
      `<!doctype html><body style="margin:0"><div class="main" style="height:100vh;overflow:auto">${Array.from(
        { length: NODE_COUNT },
        (_, i) => `<div style="height:${ROW_PX}px;border-bottom:1px solid #ddd">node ${i} · node-${i}.example.com · 443</div>`,
      ).join("")}</div></body>`,
    );
    await plain.waitForTimeout(300);
    const floorFrames = await scrollFrames(plain, ".main");
    await plain.close();

    const [load1, load5, load15] = (await import("node:os")).loadavg();
    console.log(`Nodes page, ${NODE_COUNT} nodes (list_all_nodes ${(bytes / 1e6).toFixed(1)} MB); ${ROUNDS} rounds; load ${load1.toFixed(1)} ${load5.toFixed(1)} ${load15.toFixed(1)}`);
    row("scrolling the list, frame interval", frameFigures(frames).text, frameFigures(floorFrames).short + " (static plain rows)");
    row("scrolling the list, page thread per frame", ms(scrollWorkPerFrame), "(traced, a second scroll)");
    row("Nodes tab to its first row", range(tabTimes), `${range(bare)} (one list_all_nodes fetch+parse)`);
    row("opening the page to the first node row", range(openTimes), `${range(shellTimes)} (shell shown)`);
    console.log(
      `${"  every round, shell → row, in ms".padEnd(44)} ${openTimes.map((row, i) => `${Math.round(shellTimes[i])}→${Math.round(row)}`).join(", ")}`,
    );
    console.log(`${"  one traced opening, in ms".padEnd(44)} ${openSteps}`);
    row("search change, the reload's main thread", range(reloadWork), `${range(quietWork)} (the same time, no change)`);
    row("search/sort change, to the list shown", range(showTimes), `main thread ${range(showWork)} of it`);
    if (process.env.BENCH_JSON) {
      const over = (xs) => xs.intervals.filter((x) => x > 33.4).length;
      const figures = {
        "scroll: frame interval median, ms": median(frames.intervals),
        "scroll: frame interval p95, ms": quantile(frames.intervals, 0.95),
        "scroll: frames over 33 ms": over(frames),
        "scroll: page thread per frame, ms": scrollWorkPerFrame,
        "scroll floor: frame interval p95, ms": quantile(floorFrames.intervals, 0.95),
        "scroll floor: frames over 33 ms": over(floorFrames),
        "Nodes tab to its first row, ms": median(tabTimes),
        "floor: one list_all_nodes fetch+parse, ms": median(bare),
        "opening the page to the first node row, ms": median(openTimes),
        "floor: shell shown, ms": median(shellTimes),
        "search change, the reload's main thread, ms": median(reloadWork),
        "floor: the same time, no change, ms": median(quietWork),
        "search/sort change, to the list shown, ms": median(showTimes),
      };
      (await import("node:fs")).writeFileSync(process.env.BENCH_JSON, JSON.stringify({ frames: frames.intervals.length, figures }));
    }
  } finally {
    await endSession(session);
  }
}

await main();
