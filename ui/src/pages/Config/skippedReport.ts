// The skipped-nodes report: one block per import or refresh whose parser left
// entries out, and the plain text the user copies to send on.

import type { ImportNote, ImportResult, SkippedEntry } from "../../api/types";
import type { Translate } from "../../i18n/translate";

export interface SkippedBlock {
  name: string;
  source: string;
  format: string | null;
  skipped: SkippedEntry[];
  /** Nodes that were imported, read in a way of their own. */
  notes: ImportNote[];
}

// Query keys whose values are credentials (password, obfs-password, psk,
// token, private keys, uuids and the like).
const SECRET_QUERY_KEY = /pass|pwd|psk|token|secret|key|auth|uuid|sig/i;
// Links whose whole body is the credential when it holds no "@".
const BODY_IS_CREDENTIAL = new Set(["vmess", "ss", "ssr"]);
const LINK = /([A-Za-z][A-Za-z0-9+.-]*):\/\/(\S*)/g;

function maskQuery(query: string): string {
  return query
    .split("&")
    .map((pair) => {
      const eq = pair.indexOf("=");
      return eq > 0 && SECRET_QUERY_KEY.test(pair.slice(0, eq)) ? `${pair.slice(0, eq + 1)}***` : pair;
    })
    .join("&");
}

function maskLink(scheme: string, rest: string): string {
  const hashAt = rest.indexOf("#");
  const fragment = hashAt >= 0 ? rest.slice(hashAt) : "";
  const beforeFragment = hashAt >= 0 ? rest.slice(0, hashAt) : rest;
  const queryAt = beforeFragment.indexOf("?");
  const query = queryAt >= 0 ? beforeFragment.slice(queryAt + 1) : null;
  const body = queryAt >= 0 ? beforeFragment.slice(0, queryAt) : beforeFragment;
  const slashAt = body.indexOf("/");
  const authority = slashAt >= 0 ? body.slice(0, slashAt) : body;
  const path = slashAt >= 0 ? body.slice(slashAt) : "";
  const at = authority.lastIndexOf("@");
  if (at < 0 && BODY_IS_CREDENTIAL.has(scheme.toLowerCase()) && body !== "") return `***${fragment}`;
  const shownAuthority = at >= 0 ? `***${authority.slice(at)}` : authority;
  return `${shownAuthority}${path}${query === null ? "" : `?${maskQuery(query)}`}${fragment}`;
}

/**
 * The source as it may be sent to others: every link in it with its user
 * information and password-like query values replaced by "***" (the body of a
 * vmess or whole-body ss link too, as it is the credential).
 */
export function maskSourceCredentials(source: string): string {
  return source.replace(LINK, (_match, scheme: string, rest: string) => `${scheme}://${maskLink(scheme, rest)}`);
}

/** The block an import answer gives, or null when its parser neither skipped nor noted anything. */
export function skippedBlock(result: ImportResult): SkippedBlock | null {
  const skipped = result.skipped ?? [];
  const notes = result.notes ?? [];
  if (skipped.length === 0 && notes.length === 0) return null;
  return {
    name: result.subscription.name,
    source: maskSourceCredentials(result.subscription.source_display ?? ""),
    format: result.subscription.format ?? null,
    skipped,
    notes,
  };
}

export function notedTotal(blocks: readonly SkippedBlock[]): number {
  return blocks.reduce((sum, block) => sum + block.notes.length, 0);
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
    if (block.notes.length > 0) {
      lines.push(t("config.reportNoted", { n: block.notes.length }));
      block.notes.forEach((entry, index) => lines.push(`  ${index + 1}. ${entry.name} — ${entry.note}`));
    }
  }
  return lines.join("\n");
}
