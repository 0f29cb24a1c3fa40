// Pure text steps of the DNS and hosts tabs: what the dialogs and inputs turn
// into before anything is saved. No I/O except the stored domain list.

import type { DnsAnswerRow, DnsRuleSet } from "../../../api/types";

/** Shown first in the diagnosis table, in this order. */
export const BUILTIN_DIAG_DOMAINS: ReadonlyArray<string> = [
  "www.google.com",
  "www.youtube.com",
  "github.com",
  "www.cloudflare.com",
  "www.baidu.com",
];
export const MAX_CUSTOM_DIAG_DOMAINS = 32;
export const DIAG_DOMAINS_KEY = "brevanto.dnsDiagDomains";
export const MAX_REMOTE_DNS = 8;

function pieces(text: string): string[] {
  return text
    .split(/[\r\n,]+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export type RemoteDnsParse = { ok: true; list: string[] } | { ok: false; error: "invalid"; value: string } | { ok: false; error: "max" };

/** The remote DoH list of the dialog's text: https:// only, repeats once, at most 8. */
export function parseRemoteDns(text: string): RemoteDnsParse {
  const list: string[] = [];
  for (const piece of pieces(text)) {
    if (!piece.startsWith("https://")) return { ok: false, error: "invalid", value: piece };
    if (!list.includes(piece)) list.push(piece);
  }
  if (list.length > MAX_REMOTE_DNS) return { ok: false, error: "max" };
  return { ok: true, list };
}

/** Bypass suffixes of the FakeIP dialog: "*." and "." dropped from the front. */
export function parseBypass(text: string): string[] {
  return pieces(text)
    .map((piece) => {
      let rest = piece;
      if (rest.startsWith("*.")) rest = rest.slice(2);
      if (rest.startsWith(".")) rest = rest.slice(1);
      return rest;
    })
    .filter((piece) => piece !== "");
}

/** The host of a typed domain or URL, letter case kept; "" when none. */
export function normalizeDiagDomain(text: string): string {
  let rest = text.trim();
  if (rest.startsWith("http://")) rest = rest.slice(7);
  else if (rest.startsWith("https://")) rest = rest.slice(8);
  rest = rest.split("/")[0].split(":")[0];
  return rest.trim();
}

/** The stored custom domains; anything unreadable gives none. */
export function loadCustomDomains(storage: Pick<Storage, "getItem"> = localStorage): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(DIAG_DOMAINS_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const kept: string[] = [];
  for (const item of parsed) {
    if (typeof item !== "string") continue;
    const domain = item.trim();
    if (domain === "" || BUILTIN_DIAG_DOMAINS.includes(domain) || kept.includes(domain)) continue;
    kept.push(domain);
  }
  return kept.slice(0, MAX_CUSTOM_DIAG_DOMAINS);
}

export function storeCustomDomains(domains: string[], storage: Pick<Storage, "setItem"> = localStorage): void {
  try {
    storage.setItem(DIAG_DOMAINS_KEY, JSON.stringify(domains));
  } catch {
    // A full or disabled storage only loses the list for the next visit.
  }
}

export function formatDnsAnswer(answer: DnsAnswerRow): string {
  if (answer.type === 1 || answer.type === 28) return `${answer.data} · TTL ${answer.ttl}`;
  if (answer.type === 5) return `CNAME ${answer.data}`;
  return `TYPE ${answer.type} ${answer.data}`;
}

const IPV4_PART = /^\d{1,3}$/;

export function isIpAddress(text: string): boolean {
  const parts = text.split(".");
  if (parts.length === 4 && parts.every((part) => IPV4_PART.test(part) && Number(part) <= 255)) return true;
  return text.includes(":") && /^[0-9a-fA-F:.]+$/.test(text);
}

export function randomId(prefix: string): string {
  return `${prefix}-${Math.random().toString(36).slice(2, 10)}`;
}

/** Puts the reordered hosts sets into the places hosts sets held; other sets stay. */
export function placeHostsSets(ruleSets: DnsRuleSet[], hostsSets: DnsRuleSet[]): DnsRuleSet[] {
  let next = 0;
  return ruleSets.map((set) => (set.kind === "hosts" ? hostsSets[next++] : set));
}

/** The mapping domain as stored: trimmed, lower case, one trailing "." dropped. */
export function normalizeMappingDomain(text: string): string {
  const lowered = text.trim().toLowerCase();
  return lowered.endsWith(".") ? lowered.slice(0, -1) : lowered;
}
