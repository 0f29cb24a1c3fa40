// Lines a core printed, made readable: colours removed, the time shortened,
// and a level guessed from the words cores use.

export type CoreLevel = "debug" | "info" | "warn" | "error";
export const CORE_LEVELS: CoreLevel[] = ["debug", "info", "warn", "error"];

export interface CoreLogLine {
  id: number;
  ts: string;
  msg: string;
  level: CoreLevel;
}

export function detectLogLevel(text: string): CoreLevel {
  const t = text.toLowerCase();
  if (t.includes("[error]") || /\b(fatal|error)\b/.test(t)) return "error";
  if (t.includes("[warning]") || /\b(warn|warning)\b/.test(t)) return "warn";
  if (t.includes("[debug]") || /\b(debug|trace)\b/.test(t)) return "debug";
  return "info";
}

// eslint-disable-next-line no-control-regex
const COLOURS = /\u001b\[[0-9;?]*[A-Za-z]/g;
const STAMP =
  /^(?:[+-]\d{2}:?\d{2}\s+)?(\d{4})[-/](\d{2})[-/](\d{2})[T ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?(?:\s*[+-]\d{2}:?\d{2}|Z)?\s*/;

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

export function parseCoreLogLine(raw: string, id: number, now: Date = new Date()): CoreLogLine {
  const line = raw.replace(COLOURS, "").replace(/\r$/, "");
  const m = STAMP.exec(line);
  if (!m) return { id, ts: "", msg: line, level: detectLogLevel(line) };
  const [, year, month, day, hms, fraction] = m;
  const msg = line.slice(m[0].length);
  const time = fraction ? `${hms}.${fraction.slice(0, 3)}` : hms;
  const today = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
  const ts = `${year}-${month}-${day}` === today ? time : `${month}-${day} ${time.slice(0, 8)}`;
  return { id, ts, msg, level: detectLogLevel(msg) };
}

/** Newest first, at or above `min`, matching the query in the message or time. */
export function shownCoreLines(lines: string[], min: CoreLevel, query: string, now?: Date): CoreLogLine[] {
  const q = query.trim().toLowerCase();
  const rank = CORE_LEVELS.indexOf(min);
  return [...lines]
    .reverse()
    .map((line, i) => parseCoreLogLine(line, i, now))
    .filter((l) => CORE_LEVELS.indexOf(l.level) >= rank)
    .filter((l) => !q || l.msg.toLowerCase().includes(q) || l.ts.toLowerCase().includes(q));
}
