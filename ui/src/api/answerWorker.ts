// Runs commands for the page away from its main thread: receiving an answer
// of megabytes would hold the page's frames up. Per command and arguments the
// worker keeps what identifies the last successful answer: the program's tag
// of it when it sends one (the request then names the tag, and an unchanged
// answer comes back without its body), else its bytes. An answer equal to it
// is reported as "same" and not handed over or parsed again; a new one is
// handed to the page's thread as bytes.
//
// A request answers every ask made before it was sent, so that asks made
// together (the home page and the node list at start) share one answer. An
// ask made later shares the next request, sent as soon as the answer before
// it has its head: it names that answer's tag, so an unchanged answer costs
// no more than a round trip while the one before is still being read, and it
// sees every change made before the ask. Replies go out in the order the
// requests were sent.

import { clockNow, keptKey, requestHeaders, sameBytes, type KeptAsk, type KeptReply, type RawAnswer } from "./wire";

interface Kept {
  tag: string | null;
  bytes: Uint8Array | null;
}

interface Waiting {
  ask: KeptAsk;
  post: (reply: KeptReply) => void;
  settle: () => void;
}

interface Line {
  /** When its request was sent; null while it waits for the head of the answer before it. */
  sentAt: number | null;
  sharing: Waiting[];
  /** The tag of its answer once the answer's head has come (null: none, or no answer). */
  heard: Promise<string | null>;
  /** Its replies have gone out. */
  done: Promise<void>;
}

type Outcome = { same: true } | { bytes: Uint8Array } | { raw: RawAnswer } | { failure: string };

const kept = new Map<string, Kept>();
// The newest request per command and arguments, sent or waiting to be.
const newest = new Map<string, Line>();
const decoder = new TextDecoder();

/**
 * The whole body. Read piece by piece as it arrives: for a body of megabytes
 * that is about twice as fast in Chromium as `arrayBuffer()`, which gathers
 * the pieces somewhere else first.
 */
async function bodyBytes(response: Response): Promise<Uint8Array> {
  if (!response.body) return new Uint8Array(await response.arrayBuffer());
  const reader = response.body.getReader();
  const pieces: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    pieces.push(value);
    length += value.byteLength;
  }
  if (pieces.length === 1) return pieces[0];
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.byteLength;
  }
  return bytes;
}

/** Compares with and keeps the last answer in one synchronous step. */
function outcomeOf(key: string, response: Response, bytes: Uint8Array): Outcome {
  const raw = () => ({ raw: { status: response.status, statusText: response.statusText, text: decoder.decode(bytes) } });
  const last = kept.get(key);
  if (response.status === 304 && last) return { same: true };
  if (!response.ok || bytes.byteLength === 0) return raw();
  const tag = response.headers.get("ETag");
  if (last && (tag ? last.tag === tag : last.bytes !== null && sameBytes(last.bytes, bytes))) return { same: true };
  // The bytes go to the page; a copy stays where there is no tag to compare.
  kept.set(key, tag ? { tag, bytes: null } : { tag: null, bytes: bytes.slice() });
  return { bytes };
}

/** The reply to the `index`th ask sharing an outcome: only the first one carries a new answer. */
function replyOf(id: number, outcome: Outcome, index: number): KeptReply {
  if ("bytes" in outcome && index > 0) return { id, same: true };
  return { id, ...outcome };
}

function request({ command, args, secret }: KeptAsk, held: string | null): Promise<Response> {
  return fetch(`/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: held ? { ...requestHeaders(secret), "If-None-Match": held } : requestHeaders(secret),
    body: JSON.stringify(args),
    cache: "no-store",
    credentials: "omit",
  });
}

async function run(key: string, line: Line, before: Line | null, hear: (tag: string | null) => void): Promise<void> {
  let held = before ? ((await before.heard) ?? kept.get(key)?.tag ?? null) : (kept.get(key)?.tag ?? null);
  let outcome: Outcome;
  for (;;) {
    line.sentAt = clockNow();
    try {
      const response = await request(line.sharing[0].ask, held);
      hear(response.ok || response.status === 304 ? response.headers.get("ETag") : null);
      const bytes = await bodyBytes(response);
      if (before) await before.done;
      // The answer before this one named a tag, then failed while it was
      // read: "unchanged" is not about the kept answer. Ask again.
      const keptTag = kept.get(key)?.tag ?? null;
      if (response.status === 304 && held !== keptTag) {
        held = keptTag;
        continue;
      }
      outcome = outcomeOf(key, response, bytes);
    } catch (error) {
      hear(null);
      if (before) await before.done;
      outcome = { failure: error instanceof Error ? error.message : String(error) };
    }
    break;
  }
  // Later asks go to a new request from here on.
  if (newest.get(key) === line) newest.delete(key);
  line.sharing.forEach((waiting, index) => {
    waiting.post(replyOf(waiting.ask.id, outcome, index));
    waiting.settle();
  });
}

function start(key: string, sharing: Waiting[]): void {
  const before = newest.get(key) ?? null;
  let hear: (tag: string | null) => void = () => {};
  let finish: () => void = () => {};
  const line: Line = {
    sentAt: null,
    sharing,
    heard: new Promise((resolve) => (hear = resolve)),
    done: new Promise((resolve) => (finish = resolve)),
  };
  newest.set(key, line);
  void run(key, line, before, hear).finally(finish);
}

/** Runs one ask, or joins it to a request that answers it, and hands its reply to `post`. */
export function answerAsk(ask: KeptAsk, post: (reply: KeptReply) => void): Promise<void> {
  return new Promise((settle) => {
    const key = keptKey(ask.command, ask.args);
    const waiting = { ask, post, settle };
    const line = newest.get(key);
    if (line && (line.sentAt === null || ask.askedAt <= line.sentAt)) line.sharing.push(waiting);
    else start(key, [waiting]);
  });
}

// In a worker (there is no window there); a test imports answerAsk alone.
if (typeof window === "undefined") {
  const scope = self as unknown as {
    onmessage: ((event: MessageEvent<KeptAsk>) => void) | null;
    postMessage: (reply: KeptReply, transfer: Transferable[]) => void;
  };
  scope.onmessage = (event) =>
    void answerAsk(event.data, (reply) =>
      scope.postMessage(reply, "bytes" in reply ? [reply.bytes.buffer as ArrayBuffer] : []),
    );
}
