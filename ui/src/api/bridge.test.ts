import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, errorText, invoke, takeSecret } from "./bridge";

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
    channel.receive({ end: 4 });
    channel.receive({ index: 0, message: 10 });
    channel.receive({ index: 1, message: 99 });
    expect(seen).toEqual([10, 11, 12]);
    let ended = false;
    void channel.finished(60_000).then(() => (ended = true));
    await Promise.resolve();
    expect(ended).toBe(false);
    channel.receive({ index: 3, message: 13 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(seen).toEqual([10, 11, 12, 13]);
    expect(ended).toBe(true);
    expect(JSON.parse(JSON.stringify({ onResult: channel }))).toEqual({ onResult: channel.id });
  });
});
