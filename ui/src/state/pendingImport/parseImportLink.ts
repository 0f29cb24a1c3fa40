// Deep links that prefill the add-subscription dialog: clash://install-config,
// sing-box://import-remote-profile and their relatives.

export interface ImportPrefill {
  url: string;
  name?: string;
}

function decodeOnce(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

const CLASH_TARGETS = new Set(["install-config", "install", ""]);
const SINGBOX_TARGETS = new Set(["import-remote-profile", "install-config", "import", ""]);

/** The prefill a link asks for, or null when it is no import link. */
export function parseImportLink(link: string): ImportPrefill | null {
  const text = link.trim();
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const scheme = url.protocol.replace(/:$/, "").toLowerCase();
  const target = (url.host || url.pathname.replace(/^\/+/, "").split("/")[0] || "").toLowerCase();
  const hasUrl = url.searchParams.has("url");

  let accepted = false;
  if (scheme === "clash") accepted = CLASH_TARGETS.has(target) || hasUrl;
  else if (scheme === "sing-box" || scheme === "singbox") accepted = SINGBOX_TARGETS.has(target) || hasUrl;
  if (!accepted) return null;

  const address = decodeOnce((url.searchParams.get("url") ?? "").trim());
  if (!address.trim()) return null;

  let name = url.searchParams.get("name") ?? "";
  if (!name) name = decodeOnce(url.hash.replace(/^#/, "").replace(/^\//, ""));
  name = name.trim();
  if (name) name = decodeOnce(name);
  return name ? { url: address.trim(), name } : { url: address.trim() };
}
