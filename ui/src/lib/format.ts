// Byte sizes, speeds and uptimes: one way to write each, on every page.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

// A value that would round to 1,024 of a unit is written in the next one:
// never "1024 KB", but "1.0 MB".
const NEXT_UNIT_AT = 1023.5;

/**
 * An amount of bytes in 1,024 steps: whole bytes, then one decimal below 100
 * of a unit and whole numbers from 100 up ("1.5 KB", "150 KB", "2.0 MB").
 * "—" for what is no amount: absent, negative or not a finite number.
 */
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
  let value = bytes;
  let unit = 0;
  while (value >= NEXT_UNIT_AT && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit === 0 || value >= 99.95 ? String(Math.round(value)) : value.toFixed(1);
  return `${text} ${BYTE_UNITS[unit]}`;
}

/**
 * Bytes per second: whole "B/s", "KB/s" with one decimal, "MB/s" with two.
 * No figure (absent, negative, not finite) reads as nothing moving, "0 B/s".
 */
export function formatSpeed(bytesPerSec: number | null | undefined): string {
  const v = typeof bytesPerSec === "number" && Number.isFinite(bytesPerSec) && bytesPerSec > 0 ? bytesPerSec : 0;
  if (v < NEXT_UNIT_AT) return `${Math.round(v)} B/s`;
  if (v / 1024 < 1023.95) return `${(v / 1024).toFixed(1)} KB/s`;
  return `${(v / 1_048_576).toFixed(2)} MB/s`;
}

/**
 * The time since `startedAtSec` (seconds since the Unix epoch) as hours,
 * minutes and seconds, each at least two digits ("01:02:05", "100:00:00");
 * "—" without a start time. A start ahead of the clock counts from 0.
 */
export function formatUptime(startedAtSec: number | null | undefined, nowSec: number): string {
  if (typeof startedAtSec !== "number" || !Number.isFinite(startedAtSec) || startedAtSec <= 0) return "—";
  const total = Math.max(0, Math.floor(nowSec - startedAtSec));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}
