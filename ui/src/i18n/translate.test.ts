import { describe, expect, it } from "vitest";
import { en } from "./en";
import { dictionaries, normalizeLocale, translate } from "./translate";
import { zh } from "./zh";

const placeholders = (text: string) => [...new Set(text.match(/\{[A-Za-z]+\}/g) ?? [])].sort();

describe("the dictionaries", () => {
  it("hold the same keys, each with a text in both languages and the same placeholders", () => {
    expect(Object.keys(zh)).toEqual(Object.keys(en));
    expect(Object.keys(en)).toHaveLength(950);
    for (const key of Object.keys(en) as Array<keyof typeof en>) {
      expect(en[key].trim(), key).not.toBe("");
      expect(zh[key].trim(), key).not.toBe("");
      expect(placeholders(zh[key]), key).toEqual(placeholders(en[key]));
      expect(key, key).toMatch(/^[a-z][A-Za-z]*\.[a-z][A-Za-z0-9]*$/);
    }
  });

  it("use the texts the interface quotes", () => {
    expect(dictionaries.en["crash.logged"]).toBe("Error logged to the app log (Logs → App log)");
    expect(dictionaries.zh["config.applyFailed"]).toBe("配置应用失败");
    expect([dictionaries.en["settings.langZh"], dictionaries.en["settings.langEn"]]).toEqual(["中文", "ENG"]);
    expect([dictionaries.zh["settings.langZh"], dictionaries.zh["settings.langEn"]]).toEqual(["中文", "ENG"]);
    expect(dictionaries.en["req.filterLabel"]).toBe(" · filter: {q}");
    expect(dictionaries.zh["rules.resetAllBuiltinConfirm"]).toContain("\n");
  });
});

describe("normalizeLocale", () => {
  it.each([
    ["EN", "en"],
    ["  en ", "en"],
    ["zh-CN", "zh"],
    ["fr", "zh"],
    ["", "zh"],
    [undefined, "zh"],
    [null, "zh"],
    [3, "zh"],
  ])("reads %j as %s", (stored, locale) => {
    expect(normalizeLocale(stored)).toBe(locale);
  });
});

describe("translate", () => {
  it("puts values into their placeholders in both languages", () => {
    expect(translate("en", "nodes.count", { n: 3 })).toBe("3 nodes");
    expect(translate("zh", "nodes.count", { n: 3 })).toBe("共 3 个节点");
    expect(translate("en", "rules.batchHint", { n: 2, name: "A" })).toBe("Applies to all 2 rules in “A”:");
  });

  it("leaves tokens without values, ignores values without tokens and replaces literally", () => {
    expect(translate("en", "nodes.count")).toBe("{n} nodes");
    expect(translate("en", "nodes.count", { x: 1 })).toBe("{n} nodes");
    expect(translate("en", "uiMenu.switchedCore", { name: "$& $1 .*" })).toBe("Switched to $& $1 .*");
  });

  it.each([
    ["a rule set named {n}", "rules.batchHint", { n: 2, name: "{n}" }, "Applies to all 2 rules in “{n}”:"],
    ["a group whose name holds {n}", "names.nodeGroup", { name: "Sub {n}", n: 7 }, "Sub {n}, 7 nodes"],
    ["a node whose name holds {ms}", "announce.latencyOne", { name: "node {ms}", ms: 85 }, "node {ms}: 85 ms"],
    ["a value that is a later token", "uiMenu.switchedCore", { name: "{v}", v: "Xray" }, "Switched to {v}"],
  ] as const)("fills only the text's own tokens: %s stays as written", (_what, key, values, text) => {
    expect(translate("en", key, values)).toBe(text);
  });

  it.each([
    ["nodes.count", 1, "1 node"],
    ["nodes.count", 0, "0 nodes"],
    ["nodes.count", 2, "2 nodes"],
    ["config.skippedTitle", 1, "1 node was not imported"],
    ["config.skippedTitle", 3, "3 nodes were not imported"],
    ["rules.smartMatchCount", 1, "1 node matches"],
    ["rules.rulesCount", 1, "1 rule"],
  ] as const)("counts in English: %s with %d reads %j", (key, n, text) => {
    expect(translate("en", key, { n })).toBe(text);
  });

  it("gives a count without its value the plural form, and leaves a Chinese count as it is", () => {
    expect(translate("en", "nodes.count")).toBe("{n} nodes");
    expect(translate("zh", "nodes.count", { n: 1 })).toBe("共 1 个节点");
  });

  it("falls back to English, then to the key", () => {
    expect(translate("zh", "no.suchKey")).toBe("no.suchKey");
    expect(translate("en", "no.suchKey")).toBe("no.suchKey");
  });
});
