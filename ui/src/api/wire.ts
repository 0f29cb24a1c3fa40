// What the page's thread and the answer worker share: the request headers, the
// messages between them and the comparison of answers.

/** The headers of a command request: the body's type and the per-launch secret. */
export function requestHeaders(secret: string): Record<string, string> {
  return { "Content-Type": "application/json", Authorization: `Bearer ${secret}` };
}

export interface RawAnswer {
  status: number;
  statusText: string;
  text: string;
}

/**
 * What the answer worker is asked: one command, run as `invoke` runs it.
 * `askedAt` is when the page asked (`clockNow`): any request sent from then
 * on may answer it.
 */
export interface KeptAsk {
  id: number;
  command: string;
  args: Record<string, unknown>;
  secret: string;
  askedAt: number;
}

/** A time the page's thread and its workers can compare: milliseconds since the epoch. */
export function clockNow(): number {
  return performance.timeOrigin + performance.now();
}

/**
 * The worker's reply: `same` when the answer is that of the last successful
 * answer to the same command and arguments (by the program's tag of it, or
 * byte for byte), `bytes` when it differs (handed over, not copied: the page
 * parses them, which costs its thread no more than taking over a parsed copy
 * would), `raw` for a failed reply, `failure` when the program could not be
 * reached.
 */
export type KeptReply =
  | { id: number; same: true }
  | { id: number; bytes: Uint8Array }
  | { id: number; raw: RawAnswer }
  | { id: number; failure: string };

/** The key under which an answer is kept: the command and its arguments. */
export function keptKey(command: string, args: Record<string, unknown>): string {
  return `${command}\n${JSON.stringify(args)}`;
}

/** Whether two byte runs are equal, compared a word at a time where both are aligned. */
export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.byteLength !== b.byteLength) return false;
  // A word view must start on a word boundary: runs that do not go byte by byte.
  const words = a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0 ? a.byteLength >> 2 : 0;
  if (words > 0) {
    const wa = new Uint32Array(a.buffer, a.byteOffset, words);
    const wb = new Uint32Array(b.buffer, b.byteOffset, words);
    for (let i = 0; i < words; i += 1) if (wa[i] !== wb[i]) return false;
  }
  for (let i = words * 4; i < a.byteLength; i += 1) if (a[i] !== b[i]) return false;
  return true;
}
