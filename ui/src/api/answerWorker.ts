// Runs commands for the page away from its main thread: receiving an answer
// of megabytes would hold the page's frames up. Per command and arguments the
// worker keeps what identifies the last successful answer: the program's tag
// of it when it sends one (the request then names the tag, and an unchanged
// answer comes back without its body), else its bytes. An answer equal to it
// is reported as "same" and not handed over or parsed again; a new one is
// handed to the page's thread as bytes.
//
// One request per command and arguments is in flight at a time. It answers
// every ask made before it was sent, so that asks made together (the home
// page and the node list at start) share one answer; an ask made later waits
// for it and then shares the next request, which is sent after the ask and
// so sees every change made before it.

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
  sentAt: number;
  sharing: Waiting[];
  next: Waiting[];
}

type Outcome = { same: true } | { bytes: Uint8Array } | { raw: RawAnswer } | { failure: string };

const kept = new Map<string, Kept>();
const lines = new Map<string, Line>();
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

async function send(key: string, sharing: Waiting[]): Promise<void> {
  const line: Line = { sentAt: clockNow(), sharing, next: [] };
  lines.set(key, line);
  const { command, args, secret } = sharing[0].ask;
  const tag = kept.get(key)?.tag;
  let outcome: Outcome;
  try {
    const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: tag ? { ...requestHeaders(secret), "If-None-Match": tag } : requestHeaders(secret),
      body: JSON.stringify(args),
      cache: "no-store",
      credentials: "omit",
    });
    const bytes = await bodyBytes(response);
    outcome = outcomeOf(key, response, bytes);
  } catch (error) {
    outcome = { failure: error instanceof Error ? error.message : String(error) };
  }
  // Replies go out in the order the kept answer changed.
  line.sharing.forEach((waiting, index) => {
    waiting.post(replyOf(waiting.ask.id, outcome, index));
    waiting.settle();
  });
  lines.delete(key);
  if (line.next.length > 0) void send(key, line.next);
}

/** Runs one ask, or joins it to a request that answers it, and hands its reply to `post`. */
export function answerAsk(ask: KeptAsk, post: (reply: KeptReply) => void): Promise<void> {
  return new Promise((settle) => {
    const key = keptKey(ask.command, ask.args);
    const waiting = { ask, post, settle };
    const line = lines.get(key);
    if (!line) void send(key, [waiting]);
    else if (ask.askedAt <= line.sentAt) line.sharing.push(waiting);
    else line.next.push(waiting);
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
