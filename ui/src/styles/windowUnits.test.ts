/// <reference types="node" />
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "..");

function styleSheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return styleSheets(path);
    return entry.name.endsWith(".css") ? [path] : [];
  });
}

describe("sizes taken from the window", () => {
  it("come from --win-h and --win-w, which follow the page zoom, never from vh or vw directly", () => {
    const direct = styleSheets(SRC)
      .filter((path) => !path.endsWith(join("styles", "tokens.css")))
      .flatMap((path) =>
        readFileSync(path, "utf8")
          .split("\n")
          .map((line, i) => ({ path: path.slice(SRC.length + 1), line: i + 1, text: line.trim() }))
          .filter(({ text }) => /(^|[^\w.-])\d+(\.\d+)?(vh|vw|dvh|svh|lvh|vmin|vmax)\b/.test(text)),
      );
    expect(direct).toEqual([]);
  });
});
