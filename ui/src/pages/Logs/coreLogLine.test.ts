import { describe, expect, it } from "vitest";
import { detectLogLevel, parseCoreLogLine, shownCoreLines } from "./coreLogLine";

const now = new Date(2026, 11, 17, 12, 0, 0);

describe("core log lines", () => {
  it("strips colours and shortens the time of today and other days", () => {
    const today = parseCoreLogLine("\u001b[31m+0800 2026-12-17 14:03:09.127456 ERROR dial failed\u001b[0m\r", 0, now);
    expect(today).toEqual({ id: 0, ts: "14:03:09.127", msg: "ERROR dial failed", level: "error" });
    const earlier = parseCoreLogLine("2026/12/16T01:02:03Z warning: slow", 1, now);
    expect(earlier.ts).toBe("12-16 01:02:03");
    expect(earlier.level).toBe("warn");
    expect(parseCoreLogLine("FATAL[0000] bad config", 2, now)).toMatchObject({ ts: "", level: "error" });
  });

  it("guesses levels from whole words", () => {
    expect(detectLogLevel("[Warning] x")).toBe("warn");
    expect(detectLogLevel("errors are fine")).toBe("info");
    expect(detectLogLevel("trace route")).toBe("debug");
  });

  it("shows the newest first at the chosen level", () => {
    const lines = ["a info", "b error", "c debug"];
    expect(shownCoreLines(lines, "info", "", now).map((l) => l.msg)).toEqual(["b error", "a info"]);
    expect(shownCoreLines(lines, "debug", "C D", now).map((l) => l.msg)).toEqual(["c debug"]);
  });
});
