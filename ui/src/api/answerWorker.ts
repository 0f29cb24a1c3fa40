// Runs commands for the page away from its main thread: receiving, decoding
// and parsing an answer of megabytes would hold the page's frames up. The
// bytes of the last successful answer per command and arguments are kept; an
// answer equal to them is reported as "same" and not parsed or sent again.

import { keptKey, requestHeaders, sameBytes, type KeptAsk, type KeptReply } from "./wire";

const lastBytes = new Map<string, Uint8Array>();
const decoder = new TextDecoder();

/**
 * Compares, keeps and replies in one synchronous step: replies to asks that
 * overlap must reach the page in the order the kept bytes changed.
 */
function reply(id: number, key: string, response: Response, bytes: Uint8Array): KeptReply {
  const raw = () => ({ status: response.status, statusText: response.statusText, text: decoder.decode(bytes) });
  if (!response.ok || bytes.byteLength === 0) return { id, raw: raw() };
  const last = lastBytes.get(key);
  if (last && sameBytes(last, bytes)) return { id, same: true };
  let value: unknown;
  try {
    value = JSON.parse(decoder.decode(bytes));
  } catch {
    return { id, raw: raw() };
  }
  lastBytes.set(key, bytes);
  return { id, value };
}

/** Runs one ask and hands its reply to `post`. */
export async function answerAsk({ id, command, args, secret }: KeptAsk, post: (reply: KeptReply) => void): Promise<void> {
  let response: Response;
  let bytes: Uint8Array;
  try {
    response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: requestHeaders(secret),
      body: JSON.stringify(args),
      cache: "no-store",
      credentials: "omit",
    });
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (error) {
    post({ id, failure: error instanceof Error ? error.message : String(error) });
    return;
  }
  // Asks that came in meanwhile send their requests before this answer is
  // parsed, which holds this thread for a while.
  await new Promise((resolve) => setTimeout(resolve, 0));
  post(reply(id, keptKey(command, args), response, bytes));
}

// In a worker (there is no window there); a test imports answerAsk alone.
if (typeof window === "undefined") {
  const scope = self as unknown as {
    onmessage: ((event: MessageEvent<KeptAsk>) => void) | null;
    postMessage: (reply: KeptReply) => void;
  };
  scope.onmessage = (event) => void answerAsk(event.data, (reply) => scope.postMessage(reply));
}
