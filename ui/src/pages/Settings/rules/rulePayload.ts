// Checks of what the user types as rule payloads, before anything is sent:
// several tokens become several rules, each one must fit its rule type.

export type RuleTypeName = "domain_suffix" | "domain" | "domain_keyword" | "ip_cidr" | "process";

export interface PayloadIssue {
  kind: "domain" | "ip" | "process";
  /** Position of the token, counted from 1. */
  index: number;
  token: string;
}

export function splitTokens(text: string): string[] {
  return text
    .split(/\s+/u)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

const LABEL = /^[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?$/u;

export function isValidDomain(text: string): boolean {
  if (text.length === 0 || text.length > 253) return false;
  return text.split(".").every((label) => LABEL.test(label));
}

export function isIPv4Address(text: string): boolean {
  const parts = text.split(".");
  return (
    parts.length === 4 &&
    parts.every((part) => /^(0|[1-9]\d{0,2})$/.test(part) && Number(part) <= 255)
  );
}

export function isIPv6Address(text: string): boolean {
  if (!text.includes(":")) return false;
  try {
    return new URL(`http://[${text}]/`).hostname.length > 2;
  } catch {
    return false;
  }
}

/** The CIDR form of a token: a bare address gets its full prefix; null when it is none. */
export function normalizeCidr(text: string): string | null {
  const slash = text.split("/");
  if (slash.length > 2) return null;
  const [address, prefix] = slash;
  const v4 = isIPv4Address(address);
  const v6 = !v4 && isIPv6Address(address);
  if (prefix === undefined) return v4 ? `${address}/32` : v6 ? `${address}/128` : null;
  if (!/^\d{1,3}$/.test(prefix)) return null;
  const bits = Number(prefix);
  if ((v4 && bits <= 32) || (v6 && bits <= 128)) return text;
  return null;
}

export function payloadIssues(tokens: ReadonlyArray<string>, type: string): PayloadIssue[] {
  const issues: PayloadIssue[] = [];
  tokens.forEach((token, i) => {
    const index = i + 1;
    if ((type === "domain" || type === "domain_suffix") && !isValidDomain(token)) issues.push({ kind: "domain", index, token });
    if (type === "ip_cidr" && normalizeCidr(token) === null) issues.push({ kind: "ip", index, token });
    if (type === "process" && /[/\\:]/.test(token)) issues.push({ kind: "process", index, token });
  });
  return issues;
}

/** The last two labels of a host; IP literals and single labels stay whole. */
export function baseDomain(host: string): string {
  if (isIPv4Address(host) || host.includes(":")) return host;
  const labels = host.split(".");
  return labels.length <= 2 ? host : labels.slice(-2).join(".");
}

/** The host a pasted URL stands for, as a domain or domain-suffix payload. */
export function urlToRuleHost(token: string, type: string): string | null {
  if (type !== "domain" && type !== "domain_suffix") return null;
  const trimmed = token.trim();
  if (!/^https?:\/\//i.test(trimmed)) return null;
  let host: string;
  try {
    host = new URL(trimmed).hostname;
  } catch {
    return null;
  }
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  if (host === "") return null;
  return type === "domain" ? host : baseDomain(host);
}

/** Include keywords also found (ignoring case) among the exclude keywords, each once. */
export function keywordConflicts(include: ReadonlyArray<string>, exclude: ReadonlyArray<string>): string[] {
  const excluded = new Set(exclude.map((k) => k.toLowerCase()));
  const seen = new Set<string>();
  const out: string[] = [];
  for (const keyword of include) {
    const lower = keyword.toLowerCase();
    if (excluded.has(lower) && !seen.has(lower)) {
      seen.add(lower);
      out.push(keyword);
    }
  }
  return out;
}

export function countKeywordMatches(
  nodes: ReadonlyArray<{ name: string }>,
  include: ReadonlyArray<string>,
  exclude: ReadonlyArray<string>,
): number {
  const inc = include.map((k) => k.toLowerCase());
  const exc = exclude.map((k) => k.toLowerCase());
  return nodes.filter((node) => {
    const name = node.name.toLowerCase();
    if (exc.some((k) => name.includes(k))) return false;
    return inc.length === 0 || inc.some((k) => name.includes(k));
  }).length;
}

/** What is sent for each token: CIDR payloads normalised (unusable ones dropped), repeats removed. */
export function payloadsToSave(tokens: ReadonlyArray<string>, type: string): string[] {
  const mapped = type === "ip_cidr" ? tokens.map(normalizeCidr).filter((p): p is string => p !== null) : [...tokens];
  return [...new Set(mapped)];
}
