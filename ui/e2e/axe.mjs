// axe-core's WCAG 2.1 A and AA checks run inside the page. The script is
// evaluated through the browser's debugging channel, which the page's content
// security policy does not govern, so no script tag is added to the page.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Rules reported whatever impact axe gives them: a column header without
// text leaves its column unnamed for a reader moving across the table.
const alwaysReported = new Set(["empty-table-header"]);

/**
 * The serious and critical violations on the page (or inside `selector`), and
 * those of the rules above, one line each: the rule, its help text and the
 * elements that break it.
 */
export async function axeFaults(page, selector) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async (context) => {
    const result = await window.axe.run(context ?? document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => n.target.join(" ")) }));
  }, selector ?? null);
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical" || alwaysReported.has(v.id))
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.targets.slice(0, 6).join(", ")}${v.targets.length > 6 ? ` and ${v.targets.length - 6} more` : ""}`);
}
