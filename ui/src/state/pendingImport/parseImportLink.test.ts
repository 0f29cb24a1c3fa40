import { describe, expect, it } from "vitest";
import { parseImportLink } from "./parseImportLink";

describe("parseImportLink", () => {
  it.each([
    ["clash install-config with a name parameter", "clash://install-config?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3D1&name=Home", { url: "https://example.com/sub?token=1", name: "Home" }],
    ["sing-box import-remote-profile named by the fragment", "sing-box://import-remote-profile?url=https://example.com/a#Home", { url: "https://example.com/a", name: "Home" }],
    ["singbox without a target", "singbox://?url=https://example.com/b", { url: "https://example.com/b" }],
    ["a twice-encoded name and blanks around the link", "  clash://install?url=https://x.test/s&name=%25E5%25AE%25B6  ", { url: "https://x.test/s", name: "家" }],
    ["any target when a url parameter is given", "clash://whatever?url=https://x.test/s", { url: "https://x.test/s" }],
    ["a target in the path", "clash:install-config?url=https://x.test/p", { url: "https://x.test/p" }],
    ["a fragment that starts with a slash", "sing-box://import?url=https://x.test/q#/Work%20VPN", { url: "https://x.test/q", name: "Work VPN" }],
  ])("accepts %s", (_name, link, prefill) => {
    expect(parseImportLink(link)).toEqual(prefill);
  });

  it.each([
    ["an unknown clash target without url", "clash://open-dashboard"],
    ["a blank url", "clash://install-config?url=%20%20"],
    ["another scheme", "https://example.com/?url=https://x.test"],
    ["no link at all", "   "],
    ["text that is no URL", "not a link"],
  ])("refuses %s", (_name, link) => {
    expect(parseImportLink(link)).toBeNull();
  });
});
