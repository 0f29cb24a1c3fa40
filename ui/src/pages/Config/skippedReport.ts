// The skipped-nodes report: one block per import or refresh whose parser left
// entries out, and the plain text the user copies to send on.

import type { ImportResult, SkippedEntry } from "../../api/types";
import type { Translate } from "../../i18n/translate";

export interface SkippedBlock {
  name: string;
  source: string;
  format: string | null;
  skipped: SkippedEntry[];
}

/** The block an import answer gives, or null when its parser skipped nothing. */
export function skippedBlock(result: ImportResult): SkippedBlock | null {
  const skipped = result.skipped ?? [];
  if (skipped.length === 0) return null;
  return {
    name: result.subscription.name,
    source: result.subscription.source_display ?? "",
    format: result.subscription.format ?? null,
    skipped,
  };
}

export function skippedTotal(blocks: readonly SkippedBlock[]): number {
  return blocks.reduce((sum, block) => sum + block.skipped.length, 0);
}

export function entryName(entry: SkippedEntry, t: Translate): string {
  return entry.name ? entry.name : t("config.skippedUnnamed");
}

/** Lines joined by a line feed; the version is "?" when the shell did not give it. */
export function skippedReportText(blocks: readonly SkippedBlock[], version: string | null, t: Translate): string {
  const lines = [t("config.reportTitle", { v: version || "?" }), t("config.reportTotal", { n: skippedTotal(blocks) })];
  for (const block of blocks) {
    lines.push("");
    const profile = t("config.reportProfile", { name: block.name });
    lines.push(block.format ? `${profile}（${block.format}）` : profile);
    lines.push(t("config.reportSource", { source: block.source }));
    block.skipped.forEach((entry, index) => {
      lines.push(`  ${index + 1}. ${entryName(entry, t)} — ${entry.reason}`);
    });
  }
  return lines.join("\n");
}
