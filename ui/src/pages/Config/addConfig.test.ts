import { describe, expect, it } from "vitest";
import {
  buildPayload,
  canSubmit,
  detectCustomConfigKind,
  initialAddConfigState,
  isDuplicateUrl,
  parseIntervalMinutes,
  type AddConfigState,
} from "./addConfig";

const fresh = (patch: Partial<AddConfigState> = {}): AddConfigState => ({ ...initialAddConfigState(null), ...patch });
const trojan = { protocol: "trojan", server: "a.example.com", port: 443, password: "pw", tls: true };

describe("custom interval minutes", () => {
  it.each([
    ["90", 90],
    [" 4294967295 ", 4294967295],
    ["0", null],
    ["1.5", null],
    ["-3", null],
    ["4294967296", null],
    ["1e3", null],
    ["", null],
  ])("%j reads as %j", (text, minutes) => {
    expect(parseIntervalMinutes(text)).toBe(minutes);
  });

  it("keeps the submit closed while the custom text does not parse, and sends it once it does", () => {
    const state = fresh({ url: "https://a.example/sub", interval: "custom", customMinutes: "1.5" });
    expect(canSubmit(state, false)).toBe(false);
    const payload = buildPayload({ ...state, customMinutes: "90" });
    expect(payload).toMatchObject({ kind: "url", autoUpdate: true, autoUpdateIntervalMin: 90 });
  });
});

describe("the payload", () => {
  it("of a subscription: trimmed, the user agent only when given, off counts as 1440 minutes", () => {
    const state = fresh({ name: " Home ", url: " https://a.example/sub ", interval: "disabled", userAgent: "  ", viaProxy: true });
    expect(buildPayload(state)).toEqual({
      name: "Home",
      kind: "url",
      url: "https://a.example/sub",
      viaProxy: true,
      autoUpdate: false,
      autoUpdateIntervalMin: 1440,
    });
    expect(buildPayload({ ...state, interval: "12h", userAgent: " ua/1 " })).toMatchObject({ autoUpdate: true, autoUpdateIntervalMin: 720, userAgent: "ua/1" });
  });

  it("of pasted text and custom configs: trimmed content, no proxy, no update, whatever the switches say", () => {
    const state = fresh({ type: "local", localKind: "multi", content: "\n trojan://pw@a:443#A \n", viaProxy: true, interval: "1h" });
    expect(buildPayload(state)).toEqual({ name: "", kind: "text", content: "trojan://pw@a:443#A", viaProxy: false, autoUpdate: false, autoUpdateIntervalMin: 60 });
    expect(buildPayload({ ...state, type: "custom" }).kind).toBe("custom");
  });

  it("of a node: needs a name; the name goes into the draft, and other keys of the draft pass through", () => {
    const state = fresh({ type: "local", localKind: "node", draft: { ...trojan, alpn: ["h2"], name: "Old" } });
    expect(canSubmit(state, false)).toBe(false);
    const named = { ...state, name: " Mine " };
    expect(canSubmit(named, false)).toBe(true);
    expect(canSubmit(named, true)).toBe(false);
    expect(buildPayload(named).node).toEqual({ ...trojan, alpn: ["h2"], name: "Mine" });
    expect(buildPayload(state).node?.name).toBe("Old");
    expect(buildPayload({ ...state, draft: trojan }).node).not.toHaveProperty("name");
  });
});

describe("opening", () => {
  it("from a link handed to the program: a URL subscription updating daily", () => {
    const state = initialAddConfigState({ kind: "url", name: "", url: "https://a.example/s", autoUpdate: true, autoUpdateIntervalMin: 1440 });
    expect(state).toMatchObject({ type: "subscription", url: "https://a.example/s", interval: "24h", customMinutes: "1440" });
  });

  it.each([
    [{ kind: "url" as const, autoUpdate: false, autoUpdateIntervalMin: 60 }, "disabled", ""],
    [{ kind: "url" as const, autoUpdateIntervalMin: 720 }, "12h", "720"],
    [{ kind: "url" as const, autoUpdate: true, autoUpdateIntervalMin: 90 }, "custom", "90"],
  ])("the interval of %j", (initial, interval, custom) => {
    expect(initialAddConfigState(initial)).toMatchObject({ interval, customMinutes: custom });
  });

  it("a node given only as a link opens as pasted text", () => {
    const state = initialAddConfigState({ kind: "node", node: { server: "" }, uri: "trojan://pw@a:443#A" });
    expect(state).toMatchObject({ type: "local", localKind: "multi", content: "trojan://pw@a:443#A" });
    expect(initialAddConfigState({ kind: "node", node: trojan })).toMatchObject({ type: "local", localKind: "node", draft: trojan });
  });
});

describe("hints", () => {
  it.each([
    ["the same address with another fragment", "https://a.example/sub#x", true],
    ["a different case of host", "HTTPS://A.EXAMPLE/sub", true],
    ["a different path", "https://a.example/other", false],
    ["not http", "ftp://a.example/sub", false],
    ["not an address", "a.example/sub", false],
  ])("duplicate: %s", (_name, url, duplicate) => {
    expect(isDuplicateUrl(url, ["https://a.example/sub", "not a url"])).toBe(duplicate);
  });

  it.each([
    ["sing-box outbounds", '{"outbounds":[{"type":"direct"}]}', "singbox"],
    ["Xray inbounds", '{"inbounds":[{"protocol":"socks"}],"outbounds":"x"}', "xray"],
    ["both marks", '{"outbounds":[{"type":"direct"}],"inbounds":[{"protocol":"socks"}]}', null],
    ["a list", "[1]", null],
    ["broken JSON", '{"outbounds":', null],
    ["no marks", '{"outbounds":[1, null, {"tag":"a"}]}', null],
    ["mihomo keys", "# profile\n  mixed-port : 7890\nproxies:\n", "mihomo"],
    ["a key only inside a line", "name: proxies: x", null],
  ])("detects %s", (_name, text, kind) => {
    expect(detectCustomConfigKind(text)).toBe(kind);
  });
});
