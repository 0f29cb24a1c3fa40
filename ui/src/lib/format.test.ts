import { describe, expect, it } from "vitest";
import { formatBytes, formatSpeed, formatUptime } from "./format";

const KIB = 1024;
const MIB = 1024 ** 2;
const GIB = 1024 ** 3;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1023.4, "1023 B"],
    [1023.6, "1.0 KB"],
    [1536, "1.5 KB"],
    [99.96 * KIB, "100 KB"],
    [150 * KIB, "150 KB"],
    [512_000, "500 KB"],
    [1_048_575, "1.0 MB"],
    [1_500_000, "1.4 MB"],
    [2 * MIB, "2.0 MB"],
    [5_347_738, "5.1 MB"],
    [3 * GIB, "3.0 GB"],
    [5 * GIB, "5.0 GB"],
    [2048 * 1024 ** 4, "2.0 PB"],
    [3000 * 1024 ** 5, "3000 PB"],
  ])("writes %d bytes as %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([-1, Number.NaN, Number.POSITIVE_INFINITY, null, undefined])("writes %s as no amount", (bytes) => {
    expect(formatBytes(bytes)).toBe("—");
  });
});

describe("formatSpeed", () => {
  it.each([
    [0, "0 B/s"],
    [512, "512 B/s"],
    [1023.6, "1.0 KB/s"],
    [1536, "1.5 KB/s"],
    [20 * KIB, "20.0 KB/s"],
    [1023.96 * KIB, "1.00 MB/s"],
    [3 * MIB, "3.00 MB/s"],
    [5 * GIB, "5120.00 MB/s"],
    [-5, "0 B/s"],
    [Number.NaN, "0 B/s"],
    [undefined, "0 B/s"],
  ])("writes %s bytes a second as %s", (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe("formatUptime", () => {
  it.each([
    [59, "00:00:59"],
    [600, "00:10:00"],
    [3725, "01:02:05"],
    [360_000, "100:00:00"],
    [-30, "00:00:00"],
  ])("writes %i s since the start as %s", (seconds, text) => {
    expect(formatUptime(1_700_000_000, 1_700_000_000 + seconds)).toBe(text);
  });

  it.each([null, undefined, 0, Number.NaN])("writes no uptime for a start of %s", (start) => {
    expect(formatUptime(start, 1_700_000_000)).toBe("—");
  });
});
