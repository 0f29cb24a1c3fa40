import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakeBridge";
import { Channel, errorText, invoke, takeSecret } from "./bridge";
import { sameBytes } from "./wire";

const SECRET = "ab".repeat(32);

function fakeWindow(hash: string, injected?: unknown) {
  const replaced: string[] = [];
  const win = {
    __BREVANTO_SECRET__: injected,
    location: { hash, pathname: "/", search: "" },
    history: { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) },
  } as unknown as Window;
  return { win, replaced };
}

describe("takeSecret", () => {
  it("reads the secret from the fragment or the injected global and leaves no trace of it", () => {
    const fromFragment = fakeWindow(`#secret=${SECRET}&tab=2`);
    expect(takeSecret(fromFragment.win)).toEqual({ secret: SECRET, fromFragment: true });
    expect(fromFragment.replaced).toEqual(["/#tab=2"]);

    const injected = fakeWindow("", SECRET);
    expect(takeSecret(injected.win)).toEqual({ secret: SECRET, fromFragment: false });
    expect((injected.win as Window).__BREVANTO_SECRET__).toBeUndefined();

    const malformed = fakeWindow("#secret=not-hex");
    expect(takeSecret(malformed.win).secret).toBe("");
    expect(malformed.replaced).toEqual(["/"]);
  });
});

describe("errorText", () => {
  it.each([
    ["a text as it is", "内核正在切换，请稍候", "内核正在切换，请稍候"],
    ["an Error by its message", new Error("boom"), "boom"],
    ["an object as JSON", { code: 7 }, '{"code":7}'],
    ["a number", 42, "42"],
  ])("turns %s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("invoke", () => {
  afterEach(() => vi.unstubAllGlobals());

  function stubFetch(status: number, body: string) {
    const fetch = vi.fn(async () => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("posts the arguments with the secret header and answers the JSON result", async () => {
    const fetch = stubFetch(200, '{"running":true}');
    await expect(invoke("get_proxy_status", { a: 1 })).resolves.toEqual({ running: true });
    const [path, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe("/invoke/get_proxy_status");
    expect(init.body).toBe('{"a":1}');
    expect((init.headers as Record<string, string>).Authorization).toMatch(/^Bearer /);
  });

  it.each([
    ["the program's error text", 400, '"item not found: n1"', "item not found: n1"],
    ["a body that is not a JSON text", 500, "<html>oops</html>", "<html>oops</html>"],
    ["an empty body", 502, "", "502"],
  ])("rejects with %s", async (_name, status, body, text) => {
    stubFetch(status, body);
    const error = await invoke("x").catch((e: unknown) => e);
    expect(typeof error).toBe("string");
    expect(error as string).toContain(text);
  });
});

describe("Channel", () => {
  it("hands messages on in their order, holding back early ones, and ends after the last", async () => {
    const seen: number[] = [];
    const channel = new Channel<number>((message) => seen.push(message));
    channel.receive({ index: 1, message: 11 });
    channel.receive({ index: 2, message: 12 });
    expect(seen).toEqual([]);
    channel.receive({ index: 4, end: true });
    channel.receive({ index: 0, message: 10 });
    channel.receive({ index: 1, message: 99 });
    channel.receive({ message: 98 });
    expect(seen).toEqual([10, 11, 12]);
    let ended = false;
    void channel.finished(60_000).then(() => (ended = true));
    await Promise.resolve();
    expect(ended).toBe(false);
    channel.receive({ index: 3, message: 13 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual([10, 11, 12, 13]);
    expect(ended).toBe(true);
  });

  it("ends at once when the program sent no message", async () => {
    const channel = new Channel<number>();
    channel.receive({ index: 0, end: true });
    await expect(channel.finished(60_000)).resolves.toBeUndefined();
  });
});

/** A WebSocket the test drives: it records what the page sends and delivers what the test pushes. */
class FakeSocket {
  static last: FakeSocket | null = null;
  readonly sent: unknown[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.last = this;
  }

  send(text: string) {
    this.sent.push(JSON.parse(text));
  }

  push(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

describe("invoke with a result channel", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    FakeSocket.last = null;
  });

  async function freshBridge(fetchImpl: (path: string, init: RequestInit) => Promise<Response>) {
    vi.resetModules();
    vi.stubGlobal("WebSocket", FakeSocket);
    const fetch = vi.fn(fetchImpl);
    vi.stubGlobal("fetch", fetch);
    return { bridge: await import("./bridge"), fetch };
  }

  it("names the socket the bridge gave, and settles after the channel's messages and end", async () => {
    const reply = deferred<Response>();
    const { bridge, fetch } = await freshBridge(() => reply.promise);
    const seen: unknown[] = [];
    const channel = new bridge.Channel((message) => seen.push(message));
    let settled = false;
    const call = bridge.invoke("test_nodes_latency", { ids: null, onResult: channel }).then((value) => {
      settled = true;
      return value;
    });

    const socket = FakeSocket.last!;
    expect(socket.url).toMatch(/^ws:\/\/[^/]+\/events$/);
    socket.onopen?.();
    expect(socket.sent).toEqual([{ auth: expect.any(String) }]);
    await Promise.resolve();
    expect(fetch).not.toHaveBeenCalled();
    socket.push({ ready: true, socket: "s7" });
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(1));
    const [path, init] = fetch.mock.calls[0];
    expect(path).toBe("/invoke/test_nodes_latency");
    expect(JSON.parse(init.body as string)).toEqual({ ids: null, onResult: { socket: "s7", channel: channel.id } });

    socket.push({ channel: channel.id, index: 0, message: { id: "n1" } });
    socket.push({ channel: channel.id + 1, index: 0, message: { id: "other" } });
    reply.resolve(new Response('{"tested":2}', { status: 200 }));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(settled).toBe(false);
    socket.push({ channel: channel.id, index: 1, message: { id: "n2" } });
    socket.push({ channel: channel.id, index: 2, end: true });
    await expect(call).resolves.toEqual({ tested: 2 });
    expect(seen).toEqual([{ id: "n1" }, { id: "n2" }]);
  });

  it("fails without calling the program when the socket is not ready in time", async () => {
    vi.useFakeTimers();
    const { bridge, fetch } = await freshBridge(async () => new Response("null"));
    const call = bridge.invoke("ping_nodes_latency", { onResult: new bridge.Channel() });
    const outcome = call.catch((error: unknown) => error);
    FakeSocket.last!.onopen?.();
    await vi.advanceTimersByTimeAsync(1500);
    expect(await outcome).toMatch(/^bridge unreachable: /);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("windowOp", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends a size as {width, height} and a cleared limit as null", async () => {
    const fetch = vi.fn(async () => new Response("null"));
    vi.stubGlobal("fetch", fetch);
    const win = await import("./window");
    await win.setSize({ width: 420, height: 720, extra: 1 } as never);
    await win.setMinSize(null);
    await win.setMaxSize({ width: 800, height: 600 });
    const sent = fetch.mock.calls.map((c) => {
      const [path, init] = c as unknown as [string, RequestInit];
      return [path, init.body];
    });
    expect(sent).toEqual([
      ["/window/set_size", '{"width":420,"height":720}'],
      ["/window/set_min_size", "null"],
      ["/window/set_max_size", '{"width":800,"height":600}'],
    ]);
  });
});

describe("invokeKept", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("reads in the worker and answers the same value while the answer is unchanged", async () => {
    const { answerAsk } = await import("./answerWorker");
    class FakeWorker {
      onmessage: ((event: { data: unknown }) => void) | null = null;
      postMessage(ask: Parameters<typeof answerAsk>[0]) {
        void answerAsk(ask, (reply) => this.onmessage?.({ data: reply }));
      }
    }
    let reply = { status: 200, body: '[{"id":"a","name":"A"}]' };
    const fetch = vi.fn(async () => new Response(reply.body, { status: reply.status }));
    vi.stubGlobal("Worker", FakeWorker);
    vi.stubGlobal("fetch", fetch);
    vi.resetModules();
    const { invokeKept } = await import("./bridge");

    const first = await invokeKept("list_all_nodes");
    expect(first).toEqual([{ id: "a", name: "A" }]);
    expect(await invokeKept("list_all_nodes")).toBe(first);
    reply = { status: 200, body: '[{"id":"a","name":"B"}]' };
    const changed = await invokeKept("list_all_nodes");
    expect(changed).toEqual([{ id: "a", name: "B" }]);
    expect(await invokeKept("list_all_nodes")).toBe(changed);
    // A refusal is the program's text; the answer before it stays the one compared with.
    reply = { status: 400, body: '"config error: busy"' };
    await expect(invokeKept("list_all_nodes")).rejects.toBe("config error: busy");
    reply = { status: 200, body: '[{"id":"a","name":"B"}]' };
    expect(await invokeKept("list_all_nodes")).toBe(changed);
    reply = { status: 200, body: "[{" };
    await expect(invokeKept("list_all_nodes")).rejects.toBe("invalid reply: [{");

    expect(fetch).toHaveBeenCalledTimes(7);
    const [path, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe("/invoke/list_all_nodes");
    expect((init.headers as Record<string, string>).Authorization).toMatch(/^Bearer /);
  });

  it("takes new bytes in once the page's thread is idle, and a reply behind them in its turn", async () => {
    const posted: Array<{ id: number }> = [];
    const workers: Array<{ onmessage: ((event: { data: unknown }) => void) | null }> = [];
    class FakeWorker {
      onmessage: ((event: { data: unknown }) => void) | null = null;
      constructor() {
        workers.push(this);
      }
      postMessage(ask: { id: number }) {
        posted.push(ask);
      }
    }
    const idle: Array<() => void> = [];
    vi.stubGlobal("Worker", FakeWorker);
    vi.stubGlobal("requestIdleCallback", (callback: () => void) => idle.push(callback));
    vi.resetModules();
    const { invokeKept } = await import("./bridge");

    const settled: string[] = [];
    const first = invokeKept("list_all_nodes").then((value) => (settled.push("first"), value));
    const second = invokeKept("list_all_nodes").then((value) => (settled.push("second"), value));
    const reply = (data: unknown) => workers[0].onmessage?.({ data });
    reply({ id: posted[0].id, bytes: new TextEncoder().encode('[{"id":"a"}]') });
    reply({ id: posted[1].id, same: true });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(settled).toEqual([]);
    expect(idle).toHaveLength(1);
    idle[0]();
    const [a, b] = await Promise.all([first, second]);
    expect(settled).toEqual(["first", "second"]);
    expect(a).toEqual([{ id: "a" }]);
    expect(b).toBe(a);
  });

  it("shares a request among the asks made before it was sent and sends the next once the answer before has its head", async () => {
    const { answerAsk } = await import("./answerWorker");
    const { clockNow } = await import("./wire");
    const answers: Array<ReturnType<typeof deferred<Response>>> = [];
    const fetch = vi.fn(() => {
      const answer = deferred<Response>();
      answers.push(answer);
      return answer.promise;
    });
    vi.stubGlobal("fetch", fetch);
    const replies: unknown[] = [];
    const ask = (id: number, askedAt: number) =>
      answerAsk({ id, command: "list_all_nodes", args: {}, secret: SECRET, askedAt }, (reply) =>
        replies.push("bytes" in reply ? { id: reply.id, text: new TextDecoder().decode(reply.bytes) } : reply),
      );
    const tagged = (body: string | null, tag: string, status = 200) =>
      new Response(body, { status, headers: { ETag: tag } });
    const heldTag = (call: number) =>
      ((fetch.mock.calls[call] as unknown as [string, RequestInit])[1].headers as Record<string, string>)[
        "If-None-Match"
      ];

    // A body that arrives when the test says so.
    const slowBody = () => {
      let body: ReadableStreamDefaultController<Uint8Array> | null = null;
      const stream = new ReadableStream<Uint8Array>({ start: (controller) => void (body = controller) });
      const end = (text: string | null) => {
        if (text === null) return body?.error(new Error("connection reset"));
        body?.enqueue(new TextEncoder().encode(text));
        body?.close();
      };
      return { stream, end };
    };
    const turns = () => new Promise((resolve) => setTimeout(resolve, 0));

    const first = ask(1, clockNow());
    const madeBefore = ask(2, clockNow() - 1000);
    const madeAfter = [ask(3, clockNow() + 1000), ask(4, clockNow() + 1000)];
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(heldTag(0)).toBeUndefined();
    const firstBody = slowBody();
    answers[0].resolve(new Response(firstBody.stream, { headers: { ETag: '"t1"' } }));

    // The later asks share a request sent once the first answer's head has
    // come, naming its tag: the store may have changed since it was made.
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
    expect(heldTag(1)).toBe('"t1"');
    answers[1].resolve(tagged(null, '"t1"', 304));
    await turns();
    expect(replies).toEqual([]); // nothing goes out before the first answer is read
    firstBody.end('[{"id":"a"}]');
    await Promise.all([first, madeBefore, ...madeAfter]);
    expect(replies).toEqual([
      { id: 1, text: '[{"id":"a"}]' },
      { id: 2, same: true },
      { id: 3, same: true },
      { id: 4, same: true },
    ]);

    // A changed answer after the first: handed over in its turn.
    const held = ask(5, clockNow());
    const changed = ask(6, clockNow() + 1000);
    answers[2].resolve(tagged('[{"id":"a"}]', '"t1"'));
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(4));
    answers[3].resolve(tagged('[{"id":"b"}]', '"t2"'));
    await Promise.all([held, changed]);
    expect(replies.slice(4)).toEqual([
      { id: 5, same: true },
      { id: 6, text: '[{"id":"b"}]' },
    ]);
    replies.length = 0;

    // The answer before names a new tag, then fails while it is read: the
    // next one's "unchanged" is about that tag, not the kept answer, and it asks again.
    const failing = ask(7, clockNow());
    const after = ask(8, clockNow() + 1000);
    const brokenBody = slowBody();
    answers[4].resolve(new Response(brokenBody.stream, { headers: { ETag: '"t3"' } }));
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(6));
    expect(heldTag(5)).toBe('"t3"');
    answers[5].resolve(tagged(null, '"t3"', 304));
    brokenBody.end(null);
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(7));
    expect(heldTag(6)).toBe('"t2"');
    answers[6].resolve(tagged('[{"id":"c"}]', '"t3"'));
    await Promise.all([failing, after]);
    expect(replies).toEqual([
      { id: 7, failure: "connection reset" },
      { id: 8, text: '[{"id":"c"}]' },
    ]);
    replies.length = 0;
    // Unchanged: the program sends no body and the held value stands.
    const unchanged = ask(9, clockNow());
    expect(heldTag(7)).toBe('"t3"');
    answers[7].resolve(tagged(null, '"t3"', 304));
    await unchanged;
    expect(replies).toEqual([{ id: 9, same: true }]);
  });

  it.each([
    ["equal runs", "abcdefghij", "abcdefghij", 0, true],
    ["a difference in the tail after the last whole word", "abcdefghij", "abcdefghiX", 0, false],
    ["a difference in a word", "abcdefghij", "abXdefghij", 0, false],
    ["different lengths", "abcdefgh", "abcdefghi", 0, false],
    ["equal runs off word alignment", "xabcdefghij", "yabcdefghij", 1, true],
    ["a difference off word alignment", "xabcdefghij", "yabcdefghiX", 1, false],
  ])("compares bytes: %s", (_name, a, b, offset, same) => {
    const bytes = (text: string) => new TextEncoder().encode(text).subarray(offset);
    expect(sameBytes(bytes(a), bytes(b))).toBe(same);
  });
});

